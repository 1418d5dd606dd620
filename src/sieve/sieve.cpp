// The CPU sieve. A class's members k_start + 4620*s are sieved in blocks of
// SIEVE_SIZE positions; the survivors leave as a gapless ordered stream of k
// tables, the state carried from one call (and block) to the next.
#include "sieve/sieve.h"

#include "sieve/gpusieve_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/params.h"

namespace {

constexpr int PRIME_TABLE_SIZE = SIEVE_PRIMES_UPPER + SIEVE_PRIMES_EXTRA;
constexpr int BLOCK_WORDS = (SIEVE_SIZE + 31) / 32;      // 6037
constexpr int LAST_WORD = BLOCK_WORDS - 1;               // holds only the last two positions
constexpr int FULL_WORDS_END = (SIEVE_SIZE / 32) * 32;   // 193152, start of LAST_WORD
constexpr int PATTERN_FIRST = 4, PATTERN_LAST = 7;       // 13, 17, 19, 23
constexpr int STRAND_FIRST = 7;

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
int32_t byte_bit_table[256][9];  // set bit numbers of a byte, slot 8 = their count

// 64-byte aligned, rounded up to whole cache lines; null when out of memory
uint32_t* allocate_block() {
  return static_cast<uint32_t*>(std::aligned_alloc(64, (BLOCK_WORDS * 4 + 63) / 64 * 64));
}

// The odd primes in ascending order. An Eratosthenes sieve over the odd
// numbers gives the same table as trial division, much faster.
bool build_prime_table() {
  const int limit = 2750479 + 2;  // the last table prime, checked below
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
    for (int slot = 0; slot < 9; ++slot) byte_bit_table[v][slot] = 0;
    for (int b = 0; b < 8; ++b)
      if (v & (1 << b)) byte_bit_table[v][c++] = b;
    byte_bit_table[v][8] = c;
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
    const long long check = (long long)((2 * ((k_start + (uint64_t)NUM_CLASSES * (uint64_t)k) % p) * exp) % p);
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

inline void clear_position(uint32_t* bits, int t) { bits[t >> 5] &= bit_clear_mask[t & 31]; }

void build_pattern(int n) {
  for (int w = 0; w < LAST_WORD; ++w) block_pattern[w] = ~0u;
  block_pattern[LAST_WORD] = bit_set_mask[0] | bit_set_mask[1];
  for (int i = PATTERN_FIRST; i <= PATTERN_LAST && i < n; ++i)
    for (int t = k_init[i]; t < SIEVE_SIZE; t += sieve_prime_list[i]) clear_position(block_pattern, t);
}

// first list index below n whose prime is at least `bound`
int first_index_above(int bound, int n) {
  return (int)(std::lower_bound(sieve_prime_list, sieve_prime_list + n, bound) - sieve_prime_list);
}

// One block: the pattern, then the strand primes (a constant mask every p
// words along each of 32 strands), then the rest one position at a time.
void sieve_block(int n) {
  std::memcpy(block_bits, block_pattern, BLOCK_WORDS * sizeof(uint32_t));

  const int strand_end = std::min(n, SIEVE_SPLIT);
  for (int i = STRAND_FIRST; i < strand_end; ++i) {
    const int p = sieve_prime_list[i];
    int pos = k_init[i];
    int stop = 0;
    for (int j = 0; j < 32; ++j, pos += p) {
      const int bit = pos & 31;
      const uint32_t mask = bit_clear_mask[bit];
      const int limit = bit <= 1 ? BLOCK_WORDS : LAST_WORD;
      int w = pos >> 5;
      for (; w < limit; w += p) block_bits[w] &= mask;
      stop = 32 * w + bit;  // strand 31's value is kept
    }
    k_init[i] = (stop - SIEVE_SIZE) % p;
  }

  // the list ascends: from `single` on a prime hits a block at most once
  const int single = std::max(first_index_above(SIEVE_SIZE, n), SIEVE_SPLIT);
  for (int i = SIEVE_SPLIT; i < single; ++i) {
    const int p = sieve_prime_list[i];
    int t = k_init[i];
    for (; t < SIEVE_SIZE; t += p) clear_position(block_bits, t);
    k_init[i] = t - SIEVE_SIZE;
  }
  for (int i = single; i < n; ++i) {
    int t = k_init[i];
    if (t < SIEVE_SIZE) {
      clear_position(block_bits, t);
      t += sieve_prime_list[i];
    }
    k_init[i] = t - SIEVE_SIZE;
  }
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
  build_byte_bit_table();
  sieve_pos = SIEVE_SIZE;
  return 0;
}

int sieve_start_class(uint32_t exp, uint64_t k_start, int n) {
  n = std::clamp(n, 0, SIEVE_PRIMES_UPPER);
  if (!build_prime_list(exp, n)) return 1;
  compute_start_offsets(exp, k_start, n);
  build_pattern(n);
  sieve_pos = SIEVE_SIZE;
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
    sieve_block(n);
    t = 0;
    base = 0;
  }
  const uint32_t* bits = block_bits;
  for (;;) {
    for (; (t & 31) != 0 && t < SIEVE_SIZE; ++t) {
      if (bits[t >> 5] & bit_set_mask[t & 31]) {
        ktab[w++] = (uint32_t)(base + t);
        if (w == count) {
          sieve_pos = t + 1;
          return;
        }
      }
    }
    // a word at a time while 34 entries are free (a byte may store 8 before w moves)
    for (; t < FULL_WORDS_END && w < count - 33; t += 32) {
      const uint32_t word = bits[t >> 5];
      for (int j = 0; j < 4; ++j) {
        const int32_t* e = byte_bit_table[(word >> (8 * j)) & 0xFF];
        const uint32_t o = (uint32_t)(base + t + 8 * j);
        ktab[w] = o + e[0];
        ktab[w + 1] = o + e[1];
        ktab[w + 2] = o + e[2];
        ktab[w + 3] = o + e[3];
        if (e[8] > 4) {
          ktab[w + 4] = o + e[4];
          ktab[w + 5] = o + e[5];
          ktab[w + 6] = o + e[6];
          ktab[w + 7] = o + e[7];
        }
        w += e[8];
      }
    }
    for (; t < SIEVE_SIZE; ++t) {
      if (bits[t >> 5] & bit_set_mask[t & 31]) {
        ktab[w++] = (uint32_t)(base + t);
        if (w == count) {
          sieve_pos = t + 1;
          return;
        }
      }
    }
    base += SIEVE_SIZE;
    sieve_block(n);
    t = 0;
  }
}

// c * a^-1 mod b for a prime b
int mod_divide(int a, int b, int c) {
  return (int)((uint64_t)c * mod_inverse_u32((uint32_t)a, (uint32_t)b) % (uint32_t)b);
}

void sieve_free() {
  std::free(block_bits);
  std::free(block_pattern);
  block_bits = nullptr;
  block_pattern = nullptr;
  sieve_pos = SIEVE_SIZE;
}

const int32_t* sieve_view_prime_table() { return prime_table; }
const int32_t* sieve_view_prime_list() { return sieve_prime_list; }
