// The CPU device's form of SegSieve (gpusieve_cpu.h). Output words are 64
// bits: on a little-endian CPU that is the same byte layout as SegSieve's
// 32-bit words.
#if !defined(KORVEX_CUDA)
#include "sieve/gpusieve_cpu.h"

#include <immintrin.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/cpu_device.h"
#include "runtime/dialect.h"
#include "sieve/gpusieve_kernels.h"
#include "sieve/gpusieve_layout.h"
#include "sieve/listed_hits.h"

namespace {

constexpr uint32_t BLOCK_WORDS = GS_BLOCK_BITS / 64;
constexpr uint32_t CHUNK = 512;  // primes per pass of first positions

// The wheels: 13..73, the primes that hit a 64-bit word most often. Their
// bit patterns take 12, 4, 10, 23 and 43 KiB; larger products cost more
// cache than the clears they save.
constexpr int WHEELS = 5;
constexpr uint32_t WHEEL_PRIMES[WHEELS][4] = {
    {13, 17, 19, 23}, {29, 31, 37, 0}, {41, 43, 47, 0}, {53, 59, 61, 0}, {67, 71, 73, 0}};
constexpr uint32_t FIRST_UNWHEELED = 16;  // entry of 79: 13..79 are entries 0..16

// A wheel: bit i of `bits` is clear when one of its primes divides i, for
// every i below modulus + 128, so that the 64 bits from any position below
// the modulus are read without wrapping.
struct wheel {
  uint32_t modulus = 1;
  int count = 0;
  uint32_t entry[4] = {};  // gs_cpu_primes entries of the primes
  uint32_t crt[4] = {};    // 1 mod the j-th prime, 0 mod the others
  std::vector<uint64_t> bits;

  uint64_t read(uint32_t pos) const {
    const uint32_t w = pos >> 6;
    const unsigned __int128 two = (unsigned __int128)bits[w + 1] << 64 | bits[w];
    return (uint64_t)(two >> (pos & 63));
  }
};

// entries 0..15 of gs_cpu_primes are the consecutive primes 13..73
uint32_t small_entry(uint32_t p) {
  constexpr uint32_t small[] = {13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73};
  return (uint32_t)(std::find(std::begin(small), std::end(small), p) - std::begin(small));
}

const std::vector<wheel>& wheels() {
  static const std::vector<wheel> built = [] {
    std::vector<wheel> ws(WHEELS);
    for (int g = 0; g < WHEELS; ++g) {
      wheel& w = ws[g];
      for (uint32_t p : WHEEL_PRIMES[g])
        if (p) w.modulus *= p, ++w.count;
      w.bits.assign((w.modulus + 128) / 64 + 2, ~0ull);
      for (int j = 0; j < w.count; ++j) {
        const uint32_t p = WHEEL_PRIMES[g][j];
        for (uint64_t i = 0; i < 64 * w.bits.size(); i += p) w.bits[i >> 6] &= ~(1ull << (i & 63));
        const uint32_t rest = w.modulus / p;
        w.entry[j] = small_entry(p);
        w.crt[j] = rest * mod_inverse_u32(rest % p, p);
      }
    }
    return ws;
  }();
  return built;
}

inline void clear_bit(uint64_t* words, uint32_t l) { words[l >> 6] &= ~(1ull << (l & 63)); }

// The first position in the block starting at `start` of primes i .. i + n - 1
// into off[0 .. n - 1]; a loop the compiler vectorizes (start is the same
// for every prime), in AVX2 where the CPU has it.
inline __attribute__((always_inline)) void block_offsets_loop(const gs_cpu_primes& t, uint32_t i,
                                                              uint32_t n, uint32_t start,
                                                              uint32_t* off) {
  const uint32_t* prime = t.prime + i;
  const uint32_t* recip = t.recip + i;
  const uint32_t* first = t.first + i;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t p = prime[k];
    const uint32_t q = (uint32_t)(((uint64_t)start * recip[k]) >> 32);
    int32_t r = (int32_t)(start - q * p);  // start mod p, off by at most one p
    r += r < 0 ? (int32_t)p : 0;
    r -= r >= (int32_t)p ? (int32_t)p : 0;
    int32_t l = (int32_t)first[k] - r;
    l += l < 0 ? (int32_t)p : 0;
    off[k] = (uint32_t)l;
  }
}

__attribute__((target("avx2"))) void block_offsets_avx2(const gs_cpu_primes& t, uint32_t i,
                                                        uint32_t n, uint32_t start, uint32_t* off) {
  block_offsets_loop(t, i, n, start, off);
}

void block_offsets_plain(const gs_cpu_primes& t, uint32_t i, uint32_t n, uint32_t start,
                         uint32_t* off) {
  block_offsets_loop(t, i, n, start, off);
}

// Chosen at the first call rather than by an ifunc (target_clones): an ifunc's
// resolver runs while the program is loaded, before a sanitizer's runtime is.
void block_offsets(const gs_cpu_primes& t, uint32_t i, uint32_t n, uint32_t start, uint32_t* off) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  (avx2 ? block_offsets_avx2 : block_offsets_plain)(t, i, n, start, off);
}

// The several-hit primes from entry `first` below `end`, 16 at a time where
// the CPU has AVX-512: their hits in the block listed by compresses (a
// group's steps end when its last prime leaves the block), then cleared by
// bytes in a loop without branches, a batch at a time while the list is in
// L1 (listed_hits.h). The primes below VECTOR_HITS_FROM hit so often that
// their own loops cost less.
constexpr uint32_t VECTOR_HITS_FROM = 1024;
constexpr uint32_t HITS_FLUSH = 2048;
constexpr uint32_t HITS_ROOM = HITS_FLUSH + 16 * (GS_BLOCK_BITS / VECTOR_HITS_FROM + 1) + 16;
static_assert(GS_BLOCK_BITS <= LISTED_HITS_MAX_BITS, "a block's hits can be listed");

__attribute__((target("avx512f,avx512vl,popcnt"))) void clear_several_avx512(
    const gs_cpu_primes& t, uint32_t first, uint32_t end, uint32_t start, uint64_t* out) {
  alignas(64) uint32_t off[CHUNK];
  alignas(64) uint32_t hits[HITS_ROOM];
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(out);
  uint32_t c = 0;
  auto clear_hits = [&] {
    clear_listed_hits(bytes, hits, c);
    c = 0;
  };
  const __m512i size = _mm512_set1_epi32((int)GS_BLOCK_BITS);
  for (uint32_t i = first; i < end; i += CHUNK) {
    const uint32_t n = std::min(CHUNK, end - i);
    block_offsets_avx2(t, i, n, start, off);
    for (uint32_t k = 0; k < n; k += 16) {
      const __mmask16 lanes = n - k >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (n - k)) - 1);
      const __m512i p = _mm512_maskz_loadu_epi32(lanes, t.prime + i + k);
      __m512i l = _mm512_mask_loadu_epi32(size, lanes, off + k);  // lanes past n: done
      for (__mmask16 in = _mm512_cmplt_epu32_mask(l, size); in;
           in = _mm512_mask_cmplt_epu32_mask(in, l, size)) {
        c = list_hits_avx512(hits, c, in, l);
        l = _mm512_mask_add_epi32(l, in, l, p);
      }
      if (c >= HITS_FLUSH) clear_hits();
    }
  }
  clear_hits();
}

}  // namespace

uint32_t gs_cpu_primes_words(uint32_t count) { return 3 * count; }

gs_cpu_primes gs_cpu_primes_build(uint32_t* words, const uint32_t* primes, uint32_t count) {
  const std::string isa = rt_cpu_device_sieve_isa();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx2");
  const bool vector_hits = avx512 && (isa.empty() || isa == "avx512");
  gs_cpu_primes t{words, words + count, words + 2 * count, count, count, vector_hits};
  for (uint32_t i = 0; i < count; ++i) {
    t.prime[i] = primes[GS_SMALL_FIRST + i];
    t.recip[i] = gs_recip_ceil(t.prime[i]);
    t.first[i] = 0;
    if (t.single == count && t.prime[i] > GS_BLOCK_BITS) t.single = i;
  }
  wheels();  // built before any worker needs them
  return t;
}

void CpuSieveFirstPositions(uint32_t exponent, int96 k_base, const int32_t* rowinfo,
                            gs_cpu_primes t) {
  const uint32_t* pairs = reinterpret_cast<const uint32_t*>(rowinfo) + GS_PAIR_WORD;
  const uint32_t end = std::min(t.count, (KX_BLOCK_IDX + 1) * KX_BLOCK_DIM);
  for (uint32_t i = KX_BLOCK_IDX * KX_BLOCK_DIM; i < end; ++i) {
    const uint32_t j = GS_SMALL_FIRST + i;
    t.first[i] = gs_first_position(exponent, k_base, pairs[2 * j], pairs[2 * j + 1]);
  }
}

void CpuSegSieve(uint8_t* bit_array, gs_cpu_primes t) {
  const uint32_t start = KX_BLOCK_IDX * GS_BLOCK_BITS;
  uint64_t* const out = reinterpret_cast<uint64_t*>(bit_array) + (size_t)KX_BLOCK_IDX * BLOCK_WORDS;

  // the wheels: position o of a wheel with o = start - first mod each of its
  // primes lines its multiples up with the block's hits
  const std::vector<wheel>& ws = wheels();
  uint32_t pos[WHEELS], modulus[WHEELS];
  for (int g = 0; g < WHEELS; ++g) {
    const wheel& w = ws[g];
    uint64_t o = 0;
    for (int j = 0; j < w.count; ++j) {
      const uint32_t p = t.prime[w.entry[j]];
      o += (uint64_t)((start % p + p - t.first[w.entry[j]]) % p) * w.crt[j];
    }
    pos[g] = (uint32_t)(o % w.modulus);
    modulus[g] = w.modulus;
  }
  for (uint32_t i = 0; i < BLOCK_WORDS; ++i) {
    uint64_t v = ~0ull;
    for (int g = 0; g < WHEELS; ++g) {
      v &= ws[g].read(pos[g]);
      pos[g] += 64;
      pos[g] -= pos[g] >= modulus[g] ? modulus[g] : 0;
    }
    out[i] = v;
  }

  uint32_t off[CHUNK];
  // several hits per block: every multiple
  uint32_t several_end = t.single;
  if (t.vector_hits && t.single > FIRST_UNWHEELED) {
    several_end = (uint32_t)(std::lower_bound(t.prime + FIRST_UNWHEELED, t.prime + t.single,
                                              VECTOR_HITS_FROM) -
                             t.prime);
    clear_several_avx512(t, several_end, t.single, start, out);
  }
  for (uint32_t i = FIRST_UNWHEELED; i < several_end; i += CHUNK) {
    const uint32_t n = std::min(CHUNK, several_end - i);
    block_offsets(t, i, n, start, off);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t p = t.prime[i + k];
      uint32_t l = off[k];
      // four multiples per round: a quarter of the loop's branches
      for (; l + 3 * p < GS_BLOCK_BITS; l += 4 * p) {
        clear_bit(out, l);
        clear_bit(out, l + p);
        clear_bit(out, l + 2 * p);
        clear_bit(out, l + 3 * p);
      }
      for (; l < GS_BLOCK_BITS; l += p) clear_bit(out, l);
    }
  }
  // at most one hit: gather the hits first, then clear them
  for (uint32_t i = t.single; i < t.count; i += CHUNK) {
    const uint32_t n = std::min(CHUNK, t.count - i);
    block_offsets(t, i, n, start, off);
    uint32_t hits = 0;
    for (uint32_t k = 0; k < n; ++k) {
      off[hits] = off[k];
      hits += off[k] < GS_BLOCK_BITS;
    }
    for (uint32_t k = 0; k < hits; ++k) clear_bit(out, off[k]);
  }
}

#endif
