// Layout of the GPU sieve tables, shared by the host set-up and the kernels.
//
// pinfo (32-bit words): 256 reserved words, then the rows in row order.
//   packed row  (rows 0..24): 256 position words P << 16 | first position,
//                             256 reciprocals ceil(2^32 / P)
//   plain row   (row 25) and the leader of each delta group:
//                             256 position words, 256 reciprocals, 256 primes
//   follower row of a delta group: 256 words (dr * 128 + dp) << shift | first
// rowinfo (32-bit words): row_offset, row_first, row_stride, row_mask
//   (GS_MAX_ROWS each), then one (prime, per-exponent value) pair per prime.
#pragma once

#include <cstdint>

#include "core/int_types.h"
#include "runtime/dialect.h"

constexpr uint32_t GS_ROW_SIZE = 256;  // primes per row = threads per block
constexpr uint32_t GS_THREADS = 256;
constexpr uint32_t GS_SMALL_FIRST = 5;       // P[5] = 13; P[0..4] = 2..11 are never sieved
constexpr uint32_t GS_SMALL_COUNT = 49;      // P[5..53] = 13..251
constexpr uint32_t GS_ROW_PRIME_FIRST = 54;  // P[54] = 257
constexpr uint32_t GS_MAX_ROWS = 4224;
constexpr uint32_t GS_MAX_USED_ROWS = 4202;  // GPUSievePrimes 1075000 -> 1075766
constexpr uint32_t GS_RESERVED_WORDS = 256;
// reserved words: small prime s has (P << 16 | first position) at word s and
// its reciprocal ceil(2^32 / P) at word GS_SMALL_RECIP_WORD + s
constexpr uint32_t GS_SMALL_RECIP_WORD = 64;

constexpr uint32_t GS_PACKED_ROWS = 25;
constexpr uint32_t GS_PLAIN_ROW = 25;
constexpr uint32_t GS_PLAIN_PRIME_FIRST = 6454;
constexpr uint32_t GS_PACKED_ROW_WORDS = 2 * GS_ROW_SIZE;
constexpr uint32_t GS_FULL_ROW_WORDS = 3 * GS_ROW_SIZE;
constexpr uint32_t GS_FOLLOWER_ROW_WORDS = GS_ROW_SIZE;
constexpr uint32_t GS_PACKED_MASK = 0xFFFF0000u;

// rowinfo word offsets
constexpr uint32_t GS_ROW_OFFSET_WORD = 0;
constexpr uint32_t GS_ROW_FIRST_WORD = GS_MAX_ROWS;
constexpr uint32_t GS_ROW_STRIDE_WORD = 2 * GS_MAX_ROWS;
constexpr uint32_t GS_ROW_MASK_WORD = 3 * GS_MAX_ROWS;
constexpr uint32_t GS_PAIR_WORD = 4 * GS_MAX_ROWS;  // byte offset 67584

// A delta group: its rows first_row .. min(R, row_limit) - 1; column i of a
// group with c rows holds the primes first_prime + i*c + j for row first_row + j.
struct gs_delta_group {
  uint32_t first_row;
  uint32_t row_limit;
  uint32_t first_prime;
  uint32_t shift;  // prime data above this bit, first position below it
  uint32_t chain;  // follower j is stored against follower chain * floor((j-1)/chain)
  uint32_t dr_limit;
  bool ceil_recip;  // ceil(2^32 / P) (else floor(2^32 / P - 0.5))
};

constexpr uint32_t GS_DELTA_GROUPS = 3;
KX_HD gs_delta_group gs_delta_group_of(uint32_t g) {
  if (g == 0) return {26, 48, 6710, 18, 3, 127, true};
  if (g == 1) return {48, 317, 12342, 20, 4, 31, false};
  return {317, 0xFFFFFFFFu, 81206, 24, 4, 1, false};
}

KX_HD uint32_t gs_min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// rows of a delta group for R rows in all (0 when the group is absent)
KX_HD uint32_t gs_group_rows(uint32_t first_row, uint32_t row_limit, uint32_t rows) {
  return rows > first_row ? gs_min_u32(rows, row_limit) - first_row : 0;
}

KX_HD uint32_t gs_group_words(uint32_t group_rows) {
  return group_rows ? GS_FULL_ROW_WORDS + (group_rows - 1) * GS_FOLLOWER_ROW_WORDS : 0;
}

// the plain row exists exactly when delta group 1 does
KX_HD bool gs_has_plain_row(uint32_t rows) { return rows > 26; }

// ceil(2^32 / p) for p > 1 that is not a power of two
KX_HD uint32_t gs_recip_ceil(uint32_t p) { return 0xFFFFFFFFu / p + 1; }

// x mod p for x < 2^31, p < 2^24, with recip either kind of reciprocal: the
// quotient estimate is off by at most one in either direction
KX_HD uint32_t gs_mod_recip(uint32_t x, uint32_t p, uint32_t recip) {
  int32_t r = (int32_t)(x - kx_umulhi(x, recip) * p);
  if (r < 0) r += (int32_t)p;
  if (r >= (int32_t)p) r -= (int32_t)p;
  return (uint32_t)r;
}

// a^-1 mod p for a prime p and 0 < a < p (extended Euclid; |s| stays below p).
// The CPU sieve's start offsets use it too.
KX_HD uint32_t mod_inverse_u32(uint32_t a, uint32_t p) {
  int32_t r0 = (int32_t)p, r1 = (int32_t)a, s0 = 0, s1 = 1;
  while (r1 != 0) {
    const int32_t q = r0 / r1;
    const int32_t r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    const int32_t s2 = s0 - q * s1;
    s0 = s1;
    s1 = s2;
  }
  return (uint32_t)(s0 < 0 ? s0 + (int32_t)p : s0);
}

// The first position of prime p (inverse = (2 * 4620 * exponent)^-1 mod p)
// in the segment starting at k_base: the smallest i with
// p | 2 exponent (k_base + 4620 i) + 1.
KX_HD uint32_t gs_first_position(uint32_t exponent, int96 k_base, uint32_t p, uint32_t inverse) {
  uint64_t k = k_base.d2 % p;
  k = ((k << 32) | k_base.d1) % p;
  k = ((k << 32) | k_base.d0) % p;
  const uint64_t q0 = (2 * (uint64_t)(exponent % p) * k + 1) % p;  // q of position 0, mod p
  return (uint32_t)((p - q0) % p * inverse % p);
}
