// Montgomery arithmetic with R = 2^128 over two 64-bit words for odd q < 2^96,
// shared by the scalar forms of cpu_mersenne_divides. Always inlined, so each
// form's own target attributes decide the instructions.
#pragma once

#include <cstdint>

typedef unsigned __int128 u128;

#define CPU_INLINE inline __attribute__((always_inline))

// -q^-1 mod 2^64 for odd q (Newton steps; 3q ^ 2 is right to 5 bits)
CPU_INLINE uint64_t mont_neg_inverse(uint64_t q0) {
  uint64_t x = (3 * q0) ^ 2;
  for (int i = 0; i < 4; ++i) x *= 2 - q0 * x;  // 10, 20, 40, 80 bits
  return 0 - x;
}

// REDC(T) for T = t0 + t1 2^64 + t23 2^128 < q R, one 64-bit word at a time
// (m = m0 + m1 2^64 with m0 = t0 n0, m1 from the word left by the first
// round); every partial sum fits its 128 bits, and the result is exactly
// (T + m q) / R.
CPU_INLINE u128 mont_redc(uint64_t t0, uint64_t t1, u128 t23, uint64_t q0, uint64_t q1,
                          uint64_t n0) {
  const uint64_t m0 = t0 * n0;
  u128 x = (u128)m0 * q0 + t0;  // low word 0
  x = (x >> 64) + (u128)m0 * q1 + t1;
  const uint64_t u1 = (uint64_t)x;
  const u128 hi = t23 + (x >> 64);
  const uint64_t m1 = u1 * n0;
  u128 y = (u128)m1 * q0 + u1;  // low word 0
  y = (y >> 64) + (u128)m1 * q1;
  return hi + y;
}

// REDC(a^2) for a < 4q
CPU_INLINE u128 mont_square(u128 a, uint64_t q0, uint64_t q1, uint64_t n0) {
  const uint64_t a0 = (uint64_t)a, a1 = (uint64_t)(a >> 64);
  const u128 p00 = (u128)a0 * a0, mid = ((u128)a0 * a1) << 1;  // mid < 2^99
  const u128 lo = p00 + (mid << 64);
  const u128 hi = (u128)a1 * a1 + (mid >> 64) + (lo < p00);
  return mont_redc((uint64_t)lo, (uint64_t)(lo >> 64), hi, q0, q1, n0);
}
