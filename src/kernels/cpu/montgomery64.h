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

// mont_square for CPUs with BMI2 and ADX (the caller checks): mulx leaves the
// flags alone, so the two carry chains of each reduction round interleave on
// CF (adcx) and OF (adox). a < 4q, q < 2^96: a^2 = t0 + t1 2^64 + t2 2^128 + t3 2^192; round i adds
// m_i q = lo(m q0) + 2^64 (hi(m q0) + lo(m q1)) + 2^128 hi(m q1) at word i,
// the first and last parts on CF, the middle one on OF. The low word of
// each round's sum is zero, so t0 serves as the zero of the later adds.
CPU_INLINE u128 mont_square_adx(u128 a, uint64_t q0, uint64_t q1, uint64_t n0) {
  uint64_t a0 = (uint64_t)a, a1 = (uint64_t)(a >> 64);
  uint64_t t0, t1, t2, t3, x, y, d;
  asm("movq %[a0], %%rdx\n\t"
      "mulxq %[a0], %[t0], %[t1]\n\t"  // a0^2
      "mulxq %[a1], %[x], %[y]\n\t"    // a0 a1 < 2^98
      "movq %[a1], %%rdx\n\t"
      "mulxq %[a1], %[t2], %[t3]\n\t"  // a1^2
      "addq %[x], %[x]\n\t"
      "adcq %[y], %[y]\n\t"
      "addq %[x], %[t1]\n\t"
      "adcq %[y], %[t2]\n\t"
      "adcq $0, %[t3]\n\t"
      // round 1: m = t0 n0
      "movq %[t0], %%rdx\n\t"
      "imulq %[n0], %%rdx\n\t"
      "mulxq %[q0], %[x], %[y]\n\t"
      "mulxq %[q1], %[a0], %[a1]\n\t"
      "testq %%rdx, %%rdx\n\t"  // CF = OF = 0
      "adcxq %[x], %[t0]\n\t"   // t0 = 0
      "adoxq %[a0], %[t1]\n\t"
      "adcxq %[y], %[t1]\n\t"
      "adoxq %[t0], %[t2]\n\t"
      "adcxq %[a1], %[t2]\n\t"
      "adoxq %[t0], %[t3]\n\t"
      "adcxq %[t0], %[t3]\n\t"
      // round 2: m = t1 n0
      "movq %[t1], %%rdx\n\t"
      "imulq %[n0], %%rdx\n\t"
      "mulxq %[q0], %[x], %[y]\n\t"
      "mulxq %[q1], %[a0], %[a1]\n\t"
      "testq %%rdx, %%rdx\n\t"
      "adcxq %[x], %[t1]\n\t"
      "adoxq %[a0], %[t2]\n\t"
      "adcxq %[y], %[t2]\n\t"
      "adoxq %[t0], %[t3]\n\t"
      "adcxq %[a1], %[t3]\n\t"
      : [a0] "+&r"(a0), [a1] "+&r"(a1), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2),
        [t3] "=&r"(t3), [x] "=&r"(x), [y] "=&r"(y), "=&d"(d)
      : [q0] "rm"(q0), [q1] "rm"(q1), [n0] "rm"(n0)
      : "cc");
  return ((u128)t3 << 64) | t2;
}
