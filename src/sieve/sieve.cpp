// The CPU sieve. A class's members k_start + 4620*s are sieved in blocks of
// SIEVE_SIZE positions; the survivors leave as a gapless ordered stream of k
// tables, the state carried from one call (and block) to the next. Helper
// threads may sieve the blocks ahead of the stream (see sieve_set_helpers);
// the tables are the same either way.
#include "sieve/sieve.h"

#include "sieve/gpusieve_layout.h"
#include "sieve/listed_hits.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/params.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int PRIME_TABLE_SIZE = SIEVE_PRIMES_UPPER + SIEVE_PRIMES_EXTRA;
constexpr int BLOCK_WORDS = (SIEVE_SIZE + 31) / 32;     // 6037
constexpr int LAST_WORD = BLOCK_WORDS - 1;              // holds only the last two positions
constexpr int FULL_WORDS_END = (SIEVE_SIZE / 32) * 32;  // 193152, start of LAST_WORD
constexpr int PATTERN_FIRST = 4, PATTERN_LAST = 7;      // 13, 17, 19, 23
constexpr int STRAND_FIRST = 7;
// below every list's prime at SIEVE_SPLIT (a list leaves primes out, never
// adds any: checked against the table in sieve_setup)
constexpr int SPLIT_PRIME_MIN = 1580;
// Past the block: words that take the clears of hits beyond it, so that the
// primes with few hits per block need no branch on where they hit. 16 of
// them, so that consecutive primes rarely wait for each other's clear.
constexpr int SCRATCH_WORDS = 16;
// primes with at most this many hits per block take a fixed number of steps
constexpr int FEW_HITS_MAX = 8;
// Strand primes below this are ANDed into a block as a word pattern.
constexpr int WORD_PATTERN_LIMIT = 128;
constexpr int WORD_PATTERN_CHUNK = 512;  // words per pass at least, a multiple of the period

static_assert(SIEVE_SIZE % (13 * 17 * 19 * 23) == 0, "pattern must repeat in every block");
static_assert(SIEVE_SPLIT <= SIEVE_PRIMES_MIN, "every list holds the strand primes");
static_assert(SIEVE_SIZE <= SIEVE_SIZE_LIMIT * 8192, "block exceeds its size limit");
static_assert(SIEVE_SIZE - FULL_WORDS_END == 2, "strand limits assume a two-bit last word");

int32_t prime_table[PRIME_TABLE_SIZE];
int32_t sieve_prime_list[SIEVE_PRIMES_UPPER];
int32_t k_init[SIEVE_PRIMES_UPPER];
uint32_t* block_bits = nullptr;
uint32_t* block_pattern = nullptr;
int sieve_pos = SIEVE_SIZE;
uint32_t bit_set_mask[32];
uint32_t bit_clear_mask[32];
// the set bit numbers of a byte (the rest 0) and their count
alignas(32) uint32_t byte_bits[256][8];
uint8_t byte_bit_count[256];

// The word patterns of the strand primes p < WORD_PATTERN_LIMIT: p clears
// the positions t = o mod p of a block, a pattern of period p words. Word u
// of `words` clears the bits with 32 u + bit = 0 mod p; since 32 v = o mod p
// for v = o / 32 mod p, word w of the block takes word w - v mod p of it, so
// one pattern serves every offset. `words` holds `chunk` words (a multiple of
// p) and p more, so that a pass of `chunk` words may start at any phase.
struct word_pattern {
  std::vector<uint32_t> words;
  int chunk = 0;
  int inverse_32 = 0;  // 1/32 mod p
};
std::vector<word_pattern> word_patterns;  // by list index, STRAND_FIRST on
int word_pattern_end = STRAND_FIRST;      // first list index without one

// 64-byte aligned, rounded up to whole cache lines; null when out of memory
uint32_t* allocate_block() {
  constexpr int bytes = (BLOCK_WORDS + SCRATCH_WORDS) * 4;
  return static_cast<uint32_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
}

// The odd primes in ascending order. An Eratosthenes sieve over the odd
// numbers gives the same table as trial division, much faster.
bool build_prime_table() {
  const int limit = 2750479 + 2;                     // the last table prime, checked below
  std::vector<uint8_t> composite(limit / 2 + 1, 0);  // index t stands for 2t + 1
  int count = 0;
  for (int t = 1; count < PRIME_TABLE_SIZE; ++t) {
    if (t > limit / 2) {  // cannot happen: the bound is the known last prime
      std::printf("ERROR: prime table bound too small\n");
      return false;
    }
    if (composite[t]) continue;
    const int p = 2 * t + 1;
    prime_table[count++] = p;
    for (long long u = (long long)p * p / 2; u <= limit / 2; u += p) composite[u] = 1;
  }
  return true;
}

void build_byte_bit_table() {
  for (int v = 0; v < 256; ++v) {
    int c = 0;
    for (int slot = 0; slot < 8; ++slot) byte_bits[v][slot] = 0;
    for (int b = 0; b < 8; ++b)
      if (v & (1 << b)) byte_bits[v][c++] = (uint32_t)b;
    byte_bit_count[v] = (uint8_t)c;
  }
}

// The sieving primes of exponent exp: the table's primes except exp itself
// and the primes that could be factors of M(exp) (1 mod 2*exp and +-1 mod 8).
bool build_prime_list(uint32_t exp, int n) {
  const uint64_t two_exp = 2ull * exp;
  int index = 0;
  for (int count = 0; count < n;) {
    if (index == PRIME_TABLE_SIZE) {
      std::printf("ERROR: SIEVE_PRIMES_EXTRA is too small, contact the author!\n");
      return false;
    }
    const int32_t p = prime_table[index++];
    if ((uint32_t)p == exp) continue;
    if ((uint64_t)p % two_exp == 1 && (p % 8 == 1 || p % 8 == 7)) continue;
    sieve_prime_list[count++] = p;
  }
  return true;
}

void compute_start_offsets(uint32_t exp, uint64_t k_start, int n) {
  for (int i = PATTERN_FIRST; i < n; ++i) {
    const uint64_t p = (uint64_t)sieve_prime_list[i];
    const uint64_t exp_mod = exp % p;
    const uint64_t ii = (2 * (k_start % p) * exp_mod) % p;
    const uint64_t jj = (2 * (NUM_CLASSES % p) * exp_mod) % p;
    const int k = mod_divide((int)jj, (int)p, (int)(p - 1 - ii));
    k_init[i] = k;
    const long long check =
        (long long)((2 * ((k_start + (uint64_t)NUM_CLASSES * (uint64_t)k) % p) * exp) % p);
    if (k < 0 || (uint64_t)k >= p || check != (long long)(p - 1)) {
      std::printf("calculation of k_init[%d] failed!\n", i);
      std::printf("  k_start= %llu\n", (unsigned long long)k_start);
      std::printf("  exp= %u\n", exp);
      std::printf("  ii= %d\n", (int)ii);
      std::printf("  jj= %d\n", (int)jj);
      std::printf("  k= %d\n", k);
      std::printf("  p= %d\n", (int)p);
      std::printf("  check= %lld\n", check);
    }
  }
}

// The block's functions are inlined into one copy per instruction set
// (sieve_form below), so each is compiled for the vectors it runs with.
#define SIEVE_INLINE inline __attribute__((always_inline))

SIEVE_INLINE void clear_position(uint32_t* bits, int t) { bits[t >> 5] &= bit_clear_mask[t & 31]; }

// The set bits of `word` as first + bit number into out, ascending; their
// number. Writes up to 8 entries past them (8 per byte, in vector stores).
SIEVE_INLINE int gather_word(uint32_t word, uint32_t first, uint32_t* out) {
  int c = 0;
  for (int j = 0; j < 4; ++j) {
    const unsigned byte = (word >> (8 * j)) & 0xFF;
    const uint32_t* e = byte_bits[byte];
    const uint32_t o = first + 8 * j;
#if defined(__SSE2__)
    const __m128i base = _mm_set1_epi32((int)o);
    const __m128i* from = reinterpret_cast<const __m128i*>(e);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c),
                     _mm_add_epi32(base, _mm_load_si128(from)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c + 4),
                     _mm_add_epi32(base, _mm_load_si128(from + 1)));
#else
    for (int slot = 0; slot < 8; ++slot) out[c + slot] = o + e[slot];
#endif
    c += byte_bit_count[byte];
  }
  return c;
}

void build_pattern(int n) {
  for (int w = 0; w < LAST_WORD; ++w) block_pattern[w] = ~0u;
  block_pattern[LAST_WORD] = bit_set_mask[0] | bit_set_mask[1];
  for (int i = PATTERN_FIRST; i <= PATTERN_LAST && i < n; ++i)
    for (int t = k_init[i]; t < SIEVE_SIZE; t += sieve_prime_list[i])
      clear_position(block_pattern, t);
}

void build_word_patterns(int n) {
  word_pattern_end = STRAND_FIRST;
  while (word_pattern_end < std::min(n, SIEVE_SPLIT) &&
         sieve_prime_list[word_pattern_end] < WORD_PATTERN_LIMIT)
    ++word_pattern_end;
  word_patterns.resize(std::max(word_pattern_end, STRAND_FIRST));
  for (int i = STRAND_FIRST; i < word_pattern_end; ++i) {
    const int p = sieve_prime_list[i];
    word_pattern& pattern = word_patterns[i];
    pattern.chunk = (WORD_PATTERN_CHUNK + p - 1) / p * p;
    pattern.words.assign(pattern.chunk + p, ~0u);
    for (int t = 0; t < 32 * (pattern.chunk + p); t += p)
      pattern.words[t >> 5] &= bit_clear_mask[t & 31];
    pattern.inverse_32 = (int)mod_inverse_u32(32 % p, p);
  }
}

// first list index below n whose prime is at least `bound`
int first_index_above(int bound, int n) {
  return (int)(std::lower_bound(sieve_prime_list, sieve_prime_list + n, bound) - sieve_prime_list);
}

// The primes with at most K hits per block (K p >= SIEVE_SIZE) below list
// index `end` and from `floor` on, and then those with K + 1 and more up to
// FEW_HITS_MAX: each steps K times without a branch, a step past the block
// clearing a scratch word and staying where it is. Returns the first index
// of the last group.
template <int K>
SIEVE_INLINE int clear_few_hits(uint32_t* bits, int32_t* offsets, int end, int floor) {
  const int begin = std::max(first_index_above((SIEVE_SIZE + K - 1) / K, end), floor);
  for (int i = begin; i < end; ++i) {
    const int p = sieve_prime_list[i];
    const int scratch = BLOCK_WORDS + (i & (SCRATCH_WORDS - 1));
    int t = offsets[i];
    for (int j = 0; j < K; ++j) {
      const int inside = (t - SIEVE_SIZE) >> 31;  // all ones while t is in the block
      bits[((t >> 5) & inside) | (scratch & ~inside)] &= bit_clear_mask[t & 31];
      t += p & inside;
    }
    offsets[i] = t - SIEVE_SIZE;
  }
  if constexpr (K < FEW_HITS_MAX)
    return clear_few_hits<K + 1>(bits, offsets, begin, floor);
  else
    return begin;
}

// The word patterns of the list's primes from STRAND_FIRST below `end`.
SIEVE_INLINE void and_word_patterns(uint32_t* bits, int32_t* offsets, int end) {
  for (int i = STRAND_FIRST; i < end; ++i) {
    const int p = sieve_prime_list[i];
    const word_pattern& pattern = word_patterns[i];
    const int o = offsets[i];
    const int phase = (p - (int)((int64_t)o * pattern.inverse_32 % p)) % p;
    const uint32_t* __restrict from = pattern.words.data() + phase;
    for (int c = 0; c < BLOCK_WORDS; c += pattern.chunk) {
      uint32_t* __restrict to = bits + c;
      const int words = std::min(pattern.chunk, BLOCK_WORDS - c);
      for (int j = 0; j < words; ++j) to[j] &= from[j];
    }
    const int next = o - SIEVE_SIZE % p;
    offsets[i] = next < 0 ? next + p : next;
  }
}

// A block's primes below SIEVE_SPLIT into `bits`: the pattern, the word
// patterns, then the other strand primes (a constant mask every p words
// along each of 32 strands). offsets[i] is the first position of the block
// that list prime i hits; on return it is the first of the next block (the
// larger primes' offsets move on where they are cleared).
SIEVE_INLINE void sieve_small_primes(uint32_t* bits, int32_t* offsets, int n) {
  std::memcpy(bits, block_pattern, BLOCK_WORDS * sizeof(uint32_t));
  const int patterns_end = std::min(word_pattern_end, n);
  and_word_patterns(bits, offsets, patterns_end);

  const int strand_end = std::min(n, SIEVE_SPLIT);
  for (int i = std::max(patterns_end, STRAND_FIRST); i < strand_end; ++i) {
    const int p = sieve_prime_list[i];
    int pos = offsets[i];
    int stop = 0;
    for (int j = 0; j < 32; ++j, pos += p) {
      const int bit = pos & 31;
      const uint32_t mask = bit_clear_mask[bit];
      const int limit = bit <= 1 ? BLOCK_WORDS : LAST_WORD;
      int w = pos >> 5;
      for (; w < limit; w += p) bits[w] &= mask;
      stop = 32 * w + bit;  // strand 31's value is kept
    }
    offsets[i] = (stop - SIEVE_SIZE) % p;
  }
}

// The primes from SIEVE_SPLIT on, one position at a time. Those from p >=
// SIEVE_SIZE / FEW_HITS_MAX on hit a block so few times that a mispredicted
// loop end would cost more than their clears: see clear_few_hits. `end`: the
// first prime of the group just done.
SIEVE_INLINE void clear_large_primes(uint32_t* bits, int32_t* offsets, int n) {
  const int end = clear_few_hits<1>(bits, offsets, n, std::min(n, SIEVE_SPLIT));
  for (int i = SIEVE_SPLIT; i < end; ++i) {
    const int p = sieve_prime_list[i];
    int t = offsets[i];
    for (; t < SIEVE_SIZE; t += p) clear_position(bits, t);
    offsets[i] = t - SIEVE_SIZE;
  }
}

// ---- one copy per instruction set ------------------------------------------
//
// What a block costs beside its clears: the word patterns' ANDs, the gather
// of its survivors and the helpers' moves of their offsets are loops over
// flat arrays, as wide as the CPU's vectors make them. The AVX-512 gathers
// turn each 16 bits into their positions with one compress, or each 64 with
// one byte compress (VBMI2); the others look a byte's positions up.

// The set positions of bits[first_word .. end_word) as base + position into
// out, ascending; their number. Each word writes in the 32 entries from its
// first (the unused ones are overwritten by the next words).
SIEVE_INLINE int gather_words_bytes(const uint32_t* bits, int first_word, int end_word,
                                    uint32_t base, uint32_t* out) {
  int c = 0;
  for (int w = first_word; w < end_word; ++w)
    c += gather_word(bits[w], base + (uint32_t)(32 * w), out + c);
  return c;
}

// Moves each offset (a first hit, in [0, p)) on by distance[i] positions, a
// distance already reduced mod p.
SIEVE_INLINE void move_offsets_body(int32_t* __restrict offsets, const int32_t* __restrict distance,
                                    int n) {
  const int32_t* __restrict primes = sieve_prime_list;
  for (int i = STRAND_FIRST; i < n; ++i) {
    const int32_t t = offsets[i] - distance[i];
    offsets[i] = t < 0 ? t + primes[i] : t;
  }
}

struct sieve_form {
  const char* name;
  void (*block)(uint32_t* bits, int32_t* offsets, int n);
  int (*gather)(const uint32_t* bits, int first_word, int end_word, uint32_t base, uint32_t* out);
  void (*move_offsets)(int32_t* offsets, const int32_t* distance, int n);
};

SIEVE_INLINE void sieve_block_body(uint32_t* bits, int32_t* offsets, int n) {
  sieve_small_primes(bits, offsets, n);
  clear_large_primes(bits, offsets, n);
}

void block_plain(uint32_t* bits, int32_t* offsets, int n) { sieve_block_body(bits, offsets, n); }
int gather_plain(const uint32_t* bits, int first_word, int end_word, uint32_t base, uint32_t* out) {
  return gather_words_bytes(bits, first_word, end_word, base, out);
}
// the offsets' move of a form, compiled for its instruction set
#define SIEVE_MOVE_OFFSETS(TARGET, FORM)                                      \
  TARGET void move_##FORM(int32_t* offsets, const int32_t* distance, int n) { \
    move_offsets_body(offsets, distance, n);                                  \
  }
SIEVE_MOVE_OFFSETS(, plain)

#if defined(__x86_64__)
// GCC 12's false uninitialized reads in its AVX-512 intrinsics (listed_hits.h)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define SIEVE_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define SIEVE_AVX512                                           \
  __attribute__((                                              \
      target("avx512f,avx512vl,avx512bw,avx2,bmi,bmi2,popcnt," \
             "prefer-vector-width=512")))

// The primes from SIEVE_SPLIT on, a vector of them at a time: their hits of
// the block listed by compresses (a group's steps end when its last prime
// leaves the block), then cleared in a loop without branches, a batch at a
// time while the list is in L1. A group of 16 adds at most
// 16 (SIEVE_SIZE / SPLIT_PRIME_MIN + 1) hits, and its last compress writes
// 16 entries.
constexpr int HITS_FLUSH = 2048;
constexpr int HITS_ROOM = HITS_FLUSH + 16 * (SIEVE_SIZE / SPLIT_PRIME_MIN + 1) + 16;
static_assert(SIEVE_SIZE <= LISTED_HITS_MAX_BITS, "a block's hits can be listed");

SIEVE_INLINE void clear_hits(uint32_t* bits, const uint32_t* hits, int count) {
  clear_listed_hits(reinterpret_cast<uint8_t*>(bits), hits, (uint32_t)count);
}

// 8 primes at a time; byte_bits[m] (the set lanes of m, ascending) is the
// compress's permutation
SIEVE_AVX2 void clear_large_avx2(uint32_t* bits, int32_t* offsets, int n) {
  alignas(32) uint32_t hits[HITS_ROOM];
  const __m256i size = _mm256_set1_epi32(SIEVE_SIZE);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int c = 0;
  for (int i = SIEVE_SPLIT; i < n; i += 8) {
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), lane);
    const __m256i p = _mm256_maskload_epi32(sieve_prime_list + i, lanes);
    // lanes past n: done from the start
    __m256i t = _mm256_blendv_epi8(size, _mm256_maskload_epi32(offsets + i, lanes), lanes);
    __m256i inside = _mm256_cmpgt_epi32(size, t);
    for (unsigned in; (in = (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(inside))) != 0;) {
      const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(byte_bits[in]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hits + c),
                          _mm256_permutevar8x32_epi32(listed_hits_avx2(t), order));
      c += __builtin_popcount(in);
      t = _mm256_add_epi32(t, _mm256_and_si256(p, inside));
      inside = _mm256_cmpgt_epi32(size, t);
    }
    _mm256_maskstore_epi32(offsets + i, lanes, _mm256_sub_epi32(t, size));
    if (c >= HITS_FLUSH) clear_hits(bits, hits, c), c = 0;
  }
  clear_hits(bits, hits, c);
}

SIEVE_AVX2 void block_avx2(uint32_t* bits, int32_t* offsets, int n) {
  sieve_small_primes(bits, offsets, n);
  clear_large_avx2(bits, offsets, n);
}

// 16 primes at a time
SIEVE_AVX512 void clear_large_avx512(uint32_t* bits, int32_t* offsets, int n) {
  alignas(64) uint32_t hits[HITS_ROOM];
  const __m512i size = _mm512_set1_epi32(SIEVE_SIZE);
  int c = 0;
  for (int i = SIEVE_SPLIT; i < n; i += 16) {
    const __mmask16 lanes = n - i >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << (n - i)) - 1);
    const __m512i p = _mm512_maskz_loadu_epi32(lanes, sieve_prime_list + i);
    __m512i t = _mm512_mask_loadu_epi32(size, lanes, offsets + i);  // lanes past n: done
    for (__mmask16 in = _mm512_cmplt_epi32_mask(t, size); in;
         in = _mm512_mask_cmplt_epi32_mask(in, t, size)) {
      c = list_hits_avx512(hits, c, in, t);
      t = _mm512_mask_add_epi32(t, in, t, p);
    }
    _mm512_mask_storeu_epi32(offsets + i, lanes, _mm512_sub_epi32(t, size));
    if (c >= HITS_FLUSH) clear_hits(bits, hits, c), c = 0;
  }
  clear_hits(bits, hits, c);
}

// a byte's 8 positions in one store
SIEVE_AVX2 int gather_avx2(const uint32_t* bits, int first_word, int end_word, uint32_t base,
                           uint32_t* out) {
  int c = 0;
  __m256i first = _mm256_set1_epi32((int)(base + 32 * (uint32_t)first_word));
  const __m256i eight = _mm256_set1_epi32(8);
  for (int w = first_word; w < end_word; ++w) {
    const uint32_t word = bits[w];
    for (int j = 0; j < 4; ++j) {
      const unsigned byte = (word >> (8 * j)) & 0xFF;
      const __m256i e = _mm256_load_si256(reinterpret_cast<const __m256i*>(byte_bits[byte]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), _mm256_add_epi32(first, e));
      c += byte_bit_count[byte];
      first = _mm256_add_epi32(first, eight);
    }
  }
  return c;
}

SIEVE_AVX512 void block_avx512(uint32_t* bits, int32_t* offsets, int n) {
  sieve_small_primes(bits, offsets, n);
  clear_large_avx512(bits, offsets, n);
}
SIEVE_AVX512 int gather_avx512(const uint32_t* bits, int first_word, int end_word, uint32_t base,
                               uint32_t* out) {
  int c = 0;
  __m512i first =
      _mm512_add_epi32(_mm512_set1_epi32((int)(base + 32 * (uint32_t)first_word)),
                       _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const __m512i sixteen = _mm512_set1_epi32(16);
  for (int w = first_word; w < end_word; ++w) {
    const uint32_t word = bits[w];
    const __mmask16 low = (__mmask16)word, high = (__mmask16)(word >> 16);
    _mm512_storeu_si512(out + c, _mm512_maskz_compress_epi32(low, first));
    c += __builtin_popcount(low);
    first = _mm512_add_epi32(first, sixteen);
    _mm512_storeu_si512(out + c, _mm512_maskz_compress_epi32(high, first));
    c += __builtin_popcount(high);
    first = _mm512_add_epi32(first, sixteen);
  }
  return c;
}
SIEVE_MOVE_OFFSETS(SIEVE_AVX2, avx2)
SIEVE_MOVE_OFFSETS(SIEVE_AVX512, avx512)

// With VBMI2 a pair of words at a time: one byte compress lists the bit
// numbers of its 64 bits, widened into the entries 16 at a time (0.19 ns per
// entry against gather_avx512's 0.54 with two 32-bit compresses per word, on
// one core of a Zen 5 VM). A pair writes 32 entries, or 64 where more than
// 32 bits are set: within the 32 per word of the range the callers leave.
#define SIEVE_AVX512_VBMI2                                     \
  __attribute__((                                              \
      target("avx512f,avx512vl,avx512bw,avx512vbmi2,avx2,bmi," \
             "bmi2,popcnt,prefer-vector-width=512")))
SIEVE_AVX512_VBMI2 int gather_avx512_vbmi2(const uint32_t* bits, int first_word, int end_word,
                                           uint32_t base, uint32_t* out) {
  const __m512i bit_numbers = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
      40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i sixty_four = _mm512_set1_epi32(64);
  __m512i first = _mm512_set1_epi32((int)(base + 32 * (uint32_t)first_word));
  int c = 0;
  for (int w = first_word; w < end_word; w += 2) {
    uint64_t pair = bits[w];
    if (w + 1 < end_word) pair |= (uint64_t)bits[w + 1] << 32;
    const __m512i set = _mm512_maskz_compress_epi8((__mmask64)pair, bit_numbers);
    _mm512_storeu_si512(out + c,
                        _mm512_add_epi32(first, _mm512_cvtepu8_epi32(_mm512_castsi512_si128(set))));
    _mm512_storeu_si512(
        out + c + 16,
        _mm512_add_epi32(first, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(set, 1))));
    const int count = __builtin_popcountll(pair);
    if (count > 32) {
      _mm512_storeu_si512(
          out + c + 32,
          _mm512_add_epi32(first, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(set, 2))));
      _mm512_storeu_si512(
          out + c + 48,
          _mm512_add_epi32(first, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(set, 3))));
    }
    c += count;
    first = _mm512_add_epi32(first, sixty_four);
  }
  return c;
}
#pragma GCC diagnostic pop
#endif

constexpr sieve_form FORMS[] = {
    {"x86-64", block_plain, gather_plain, move_plain},
#if defined(__x86_64__)
    {"avx2", block_avx2, gather_avx2, move_avx2},
    {"avx512", block_avx512, gather_avx512, move_avx512},
    {"avx512-vbmi2", block_avx512, gather_avx512_vbmi2, move_avx512},
#endif
};

bool form_supported(const sieve_form& f) {
  const std::string name = f.name;
#if defined(__x86_64__)
  if (name == "avx2") return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
  if (name == "avx512") return avx512;
  if (name == "avx512-vbmi2") return avx512 && __builtin_cpu_supports("avx512vbmi2");
#endif
  return name == "x86-64";
}

// chosen by sieve_setup (the widest the CPU runs) or sieve_use_form, which
// may run while helpers sieve: every form gives the same tables, so a helper
// may finish its run in the form it started with
std::atomic<const sieve_form*> form{&FORMS[0]};

const sieve_form& current_form() { return *form.load(std::memory_order_relaxed); }

// ---- helpers that sieve ahead ---------------------------------------------
//
// Helper h sieves runs of RUN consecutive blocks: runs h, h + H, h + 2H, ...
// of the class (H helpers), each into the next of its DEPTH run slots, at
// most DEPTH runs ahead of the stream. A slot holds the block's sieved bits,
// which the stream gathers into its tables as it does its own blocks': a
// block's bits are an eighth of its list of survivors, and what the stream
// reads of another core's cache.
// Between its runs a helper moves its offsets on by the (H - 1) * RUN blocks
// the others sieve. The stream takes the blocks in order and hands a run's
// slots back when it starts the next run. A new class waits until no helper
// is inside a run, so the class data (list, offsets, pattern) never changes
// under one.

class sieve_ahead {
 public:
  static constexpr int RUN = 4;
  // runs ahead: 2 left 15 workers waiting for tables at times (6-9 % slower);
  // 8 against 4 at 8 workers on 8 CPUs (avx512-ifma, bench/tf_share.sh):
  // 0.60 of the test alone against 0.52 (medians of three), the CPUs idle
  // 9-10 % against 13 %
  static constexpr int DEPTH = 8;

  explicit sieve_ahead(int helpers) : helpers_(helpers) {
    for (int h = 0; h < helpers; ++h) {
      auto state = std::make_unique<helper_state>();
      for (uint32_t*& slot : state->slots) slot = allocate_block();
      states_.push_back(std::move(state));
    }
    if (!allocated()) return;
    for (int h = 0; h < helpers; ++h) threads_.emplace_back([this, h] { helper_loop(h); });
  }

  ~sieve_ahead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    for (auto& state : states_)
      for (uint32_t* slot : state->slots) std::free(slot);
  }

  bool allocated() const {
    for (const auto& state : states_)
      for (const uint32_t* slot : state->slots)
        if (!slot) return false;
    return true;
  }

  // Called by sieve_start_class around its change of the class data.
  void pause() {
    std::unique_lock lock(mutex_);
    active_ = false;
    ++epoch_;
    done_.wait(lock, [&] { return busy_ == 0; });
  }

  void start(int n) {
    std::vector<int32_t> skip(std::max(n, 0));
    for (int i = STRAND_FIRST; i < n; ++i)
      skip[i] =
          (int32_t)((uint64_t)(helpers_ - 1) * RUN * SIEVE_SIZE % (uint32_t)sieve_prime_list[i]);
    std::lock_guard lock(mutex_);
    n_ = n;
    skip_ = std::move(skip);
    for (auto& state : states_) state->produced = state->released = 0;
    next_block_ = 0;
    active_ = true;
    work_.notify_all();
  }

  // The bits of the class's next block, sieved by its helper.
  const uint32_t* next_block() {
    const uint64_t b = next_block_++;
    const uint64_t run = b / RUN;
    helper_state& state = *states_[run % helpers_];
    const uint64_t j = run / helpers_;  // the helper's own run count
    std::unique_lock lock(mutex_);
    if (b % RUN == 0 && b > 0) {  // the previous run's slots are free again
      ++states_[(run - 1) % helpers_]->released;
      work_.notify_all();
    }
    ready_.wait(lock, [&] { return state.produced > j; });
    return state.slots[(j % DEPTH) * RUN + b % RUN];
  }

 private:
  struct helper_state {
    uint32_t* slots[DEPTH * RUN] = {};  // blocks of bits
    std::vector<int32_t> offsets;
    uint64_t produced = 0, released = 0;  // runs, guarded by mutex_
  };

  void helper_loop(int h) {
    helper_state& state = *states_[h];
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock,
                 [&] { return stopping_ || (active_ && state.produced < state.released + DEPTH); });
      if (stopping_) return;
      const uint64_t epoch = epoch_, j = state.produced;
      const int n = n_;
      ++busy_;
      lock.unlock();
      if (j == 0) first_offsets(h, n, state.offsets);
      uint32_t* const* slots = state.slots + (j % DEPTH) * RUN;
      const sieve_form& f = current_form();  // one form per run
      for (int r = 0; r < RUN; ++r) f.block(slots[r], state.offsets.data(), n);
      f.move_offsets(state.offsets.data(), skip_.data(), n);
      lock.lock();
      --busy_;
      if (epoch == epoch_) {
        ++state.produced;
        ready_.notify_all();
      } else {
        done_.notify_all();
      }
    }
  }

  // offsets at the first block of helper h's first run
  static void first_offsets(int h, int n, std::vector<int32_t>& offsets) {
    offsets.assign(k_init, k_init + std::max(n, 0));
    const uint64_t ahead = (uint64_t)h * RUN * SIEVE_SIZE;
    std::vector<int32_t> distance(offsets.size());
    for (int i = STRAND_FIRST; i < n; ++i)
      distance[i] = (int32_t)(ahead % (uint32_t)sieve_prime_list[i]);
    current_form().move_offsets(offsets.data(), distance.data(), n);
  }

  const int helpers_;
  std::vector<std::unique_ptr<helper_state>> states_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_;   // helpers: a slot is free, a class starts, or stop
  std::condition_variable ready_;  // stream: a run is sieved
  std::condition_variable done_;   // new class: a helper left its run
  bool stopping_ = false, active_ = false;
  uint64_t epoch_ = 0;  // counts classes: a run sieved for an earlier one is dropped
  int busy_ = 0;        // helpers inside a run
  int n_ = 0;
  std::vector<int32_t> skip_;  // per list prime: (H - 1) * RUN blocks, mod p
  uint64_t next_block_ = 0;    // the stream's next block of the class (stream thread only)
};

sieve_ahead* ahead = nullptr;  // null: the stream sieves its own blocks
// the block the stream gathers from: block_bits, or a helper's slot
const uint32_t* stream_bits = nullptr;

// the next block of the class, sieved
const uint32_t* next_block_bits(int n) {
  if (ahead) return ahead->next_block();
  current_form().block(block_bits, k_init, n);
  return block_bits;
}

}  // namespace

int sieve_setup() {
  for (int i = 0; i < 32; ++i) {
    bit_set_mask[i] = 1u << i;
    bit_clear_mask[i] = ~(1u << i);
  }
  if (block_bits == nullptr) block_bits = allocate_block();
  if (block_pattern == nullptr) block_pattern = allocate_block();
  if (block_bits == nullptr || block_pattern == nullptr) {
    std::printf("ERROR: cannot allocate the sieve's block buffers\n");
    return 1;
  }
  if (!build_prime_table()) return 1;
  if (prime_table[SIEVE_SPLIT] < SPLIT_PRIME_MIN) {  // cannot happen: the table is fixed
    std::printf("ERROR: SPLIT_PRIME_MIN above the prime at SIEVE_SPLIT\n");
    return 1;
  }
  build_byte_bit_table();
  for (const sieve_form& f : FORMS)
    if (form_supported(f)) form.store(&f, std::memory_order_relaxed);
  sieve_pos = SIEVE_SIZE;
  return 0;
}

int sieve_set_helpers(int helpers) {
  delete ahead;
  ahead = nullptr;
  sieve_pos = SIEVE_SIZE;  // stream_bits may have been a helper's
  if (helpers <= 0) return 0;
  ahead = new sieve_ahead(helpers);
  if (ahead->allocated()) return 0;
  delete ahead;
  ahead = nullptr;
  std::printf("ERROR: cannot allocate the sieve's block buffers\n");
  return 1;
}

int sieve_start_class(uint32_t exp, uint64_t k_start, int n) {
  n = std::clamp(n, 0, SIEVE_PRIMES_UPPER);
  if (ahead) ahead->pause();
  if (!build_prime_list(exp, n)) return 1;
  compute_start_offsets(exp, k_start, n);
  build_pattern(n);
  build_word_patterns(n);
  sieve_pos = SIEVE_SIZE;
  if (ahead) ahead->start(n);
  return 0;
}

void sieve_next_ktab(uint32_t* ktab, int count, int n) {
  if (count <= 0) return;
  n = std::clamp(n, 0, SIEVE_PRIMES_UPPER);
  int w = 0;
  int t;
  int64_t base;  // entry = base + local position
  if (sieve_pos < SIEVE_SIZE) {
    t = sieve_pos;
    base = -sieve_pos;
  } else {
    stream_bits = next_block_bits(n);
    t = 0;
    base = 0;
  }
  for (;;) {
    for (; (t & 31) != 0 && t < SIEVE_SIZE; ++t) {
      if (stream_bits[t >> 5] & bit_set_mask[t & 31]) {
        ktab[w++] = (uint32_t)(base + t);
        if (w == count) {
          sieve_pos = t + 1;
          return;
        }
      }
    }
    // whole words while the table has room for 32 entries per word
    for (int words; (words = std::min((count - w) / 32, (FULL_WORDS_END - t) / 32)) > 0;
         t += 32 * words)
      w += current_form().gather(stream_bits, t >> 5, (t >> 5) + words, (uint32_t)base, ktab + w);
    for (; t < SIEVE_SIZE; ++t) {
      if (stream_bits[t >> 5] & bit_set_mask[t & 31]) {
        ktab[w++] = (uint32_t)(base + t);
        if (w == count) {
          sieve_pos = t + 1;
          return;
        }
      }
    }
    base += SIEVE_SIZE;
    stream_bits = next_block_bits(n);
    t = 0;
  }
}

// c * a^-1 mod b for a prime b
int mod_divide(int a, int b, int c) {
  return (int)((uint64_t)c * mod_inverse_u32((uint32_t)a, (uint32_t)b) % (uint32_t)b);
}

void sieve_free() {
  sieve_set_helpers(0);
  std::free(block_bits);
  std::free(block_pattern);
  block_bits = nullptr;
  block_pattern = nullptr;
  sieve_pos = SIEVE_SIZE;
}

bool sieve_use_form(const char* name) {
  for (const sieve_form& f : FORMS)
    if (std::strcmp(f.name, name) == 0 && form_supported(f)) {
      form.store(&f, std::memory_order_relaxed);
      return true;
    }
  return false;
}

const char* sieve_form_name() { return current_form().name; }

const int32_t* sieve_view_prime_table() { return prime_table; }
const int32_t* sieve_view_prime_list() { return sieve_prime_list; }
