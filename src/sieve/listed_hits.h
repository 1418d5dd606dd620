// Hits of a sieve block listed before they are cleared, shared by the CPU
// sieve and the CPU form of SegSieve. A hit at bit t is listed as its byte
// and that byte's mask, (t >> 3) << 8 | (uint8_t)~(1 << (t & 7)), made for a
// vector of hits at a time, so that a clear is a load, a shift and an AND.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// a listed hit's byte takes bits 8-31: blocks up to this many bits
constexpr uint32_t LISTED_HITS_MAX_BITS = 1u << 27;

// by bytes (the block's words' bytes on a little-endian CPU): four times the
// addresses, so a clear waits less often for an earlier one to the same
inline void clear_listed_hits(uint8_t* bytes, const uint32_t* hits, uint32_t count) {
  for (uint32_t h = 0; h < count; ++h) bytes[hits[h] >> 8] &= (uint8_t)hits[h];
}

#if defined(__x86_64__)
// GCC 12 takes the undefined lanes its own AVX-512 intrinsics start from
// (__Y = __Y) for uninitialized reads where it inlines them into loops
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 8 hits' bit numbers listed: (t << 5 | 0xFF) ^ (1 << (t & 7))
inline __attribute__((always_inline, target("avx2"))) __m256i listed_hits_avx2(__m256i t) {
  return _mm256_xor_si256(
      _mm256_or_si256(_mm256_slli_epi32(t, 5), _mm256_set1_epi32(0xFF)),
      _mm256_sllv_epi32(_mm256_set1_epi32(1), _mm256_and_si256(t, _mm256_set1_epi32(7))));
}

// Lists the lanes `in` of 16 hits' bit numbers t at hits[c ...], in lane
// order; c and their number. A step with every lane in the block needs no
// compress, which costs several times the other steps' work on Zen 5 (the
// clears' time halved).
template <class Count>
inline __attribute__((always_inline, target("avx512f,popcnt"))) Count list_hits_avx512(
    uint32_t* hits, Count c, __mmask16 in, __m512i t) {
  // 0x56: (a | b) ^ c
  const __m512i hit = _mm512_ternarylogic_epi32(
      _mm512_slli_epi32(t, 5), _mm512_set1_epi32(0xFF),
      _mm512_sllv_epi32(_mm512_set1_epi32(1), _mm512_and_si512(t, _mm512_set1_epi32(7))), 0x56);
  _mm512_storeu_si512(hits + c, in == 0xFFFF ? hit : _mm512_maskz_compress_epi32(in, hit));
  return c + (Count)__builtin_popcount(in);
}
#pragma GCC diagnostic pop
#endif
