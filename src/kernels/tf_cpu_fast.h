// The CPU device's own arithmetic for every trial-factoring kernel, and the
// choice between it and the kernel's shared (GPU) arithmetic.
//
// 2^p mod q for odd 1 < q < 2^96 by Montgomery multiplication with
// R = 2^128 over two 64-bit words (unsigned __int128 products, reduction a
// word at a time), G candidates interleaved so that a core overlaps their
// multiplications.
//
// Bounds. REDC(T) = (T + m q) / R with m = -T q^-1 mod R is
// an integer congruent to T / R and below T / R + q. Values a < 4q are kept
// between steps: a^2 < 16 q^2 < q R (q < 2^96), so REDC(a^2) < 16 q^2 / R + q
// < 2q, and a doubling leaves 2 REDC(a^2) < 4q < 2^98: no comparison and no
// subtraction inside the loop. The start M(2^f) = 2^f R mod q comes from two
// exact 128-bit remainders; the end REDC(a) of a < 4q is at most q and is
// congruent to 2^p, so it equals 1 exactly when q divides 2^p - 1.
#pragma once

#include <cstdint>

#include "kernels/int_types.h"
#include "runtime/dialect.h"
#include "kernels/tf_common.h"

#if !defined(__CUDACC__)
#include "runtime/cpu_device.h"

// lanes of the fast path
#define CPU_FAST_LANES 4

typedef unsigned __int128 cpu_u128;

#define CF_INLINE inline __attribute__((always_inline))

// -q^-1 mod 2^64 for odd q (Newton steps; 3q ^ 2 is right to 5 bits)
CF_INLINE uint64_t mont_neg_inverse(uint64_t q0) {
  uint64_t x = (3 * q0) ^ 2;
  for (int i = 0; i < 4; ++i) x *= 2 - q0 * x;  // 10, 20, 40, 80 bits
  return 0 - x;
}

// REDC(T) for T = t0 + t1 2^64 + t23 2^128 < q R, one 64-bit word at a time
// (m = m0 + m1 2^64 with m0 = t0 n0, m1 from the word left by the first
// round); every partial sum fits its 128 bits, and the result is exactly
// (T + m q) / R.
CF_INLINE cpu_u128 mont_redc(uint64_t t0, uint64_t t1, cpu_u128 t23, uint64_t q0, uint64_t q1,
                             uint64_t n0) {
  const uint64_t m0 = t0 * n0;
  cpu_u128 x = (cpu_u128)m0 * q0 + t0;  // low word 0
  x = (x >> 64) + (cpu_u128)m0 * q1 + t1;
  const uint64_t u1 = (uint64_t)x;
  const cpu_u128 hi = t23 + (x >> 64);
  const uint64_t m1 = u1 * n0;
  cpu_u128 y = (cpu_u128)m1 * q0 + u1;  // low word 0
  y = (y >> 64) + (cpu_u128)m1 * q1;
  return hi + y;
}

// REDC(a^2) for a < 4q
CF_INLINE cpu_u128 mont_square(cpu_u128 a, uint64_t q0, uint64_t q1, uint64_t n0) {
  const uint64_t a0 = (uint64_t)a, a1 = (uint64_t)(a >> 64);
  const cpu_u128 p00 = (cpu_u128)a0 * a0, mid = ((cpu_u128)a0 * a1) << 1;  // mid < 2^99
  const cpu_u128 lo = p00 + (mid << 64);
  const cpu_u128 hi = (cpu_u128)a1 * a1 + (mid >> 64) + (lo < p00);
  return mont_redc((uint64_t)lo, (uint64_t)(lo >> 64), hi, q0, q1, n0);
}

// r[l] = 2^exponent mod q[l] for odd 1 < q[l] < 2^96, exponent >= 1; r[l] is
// fully reduced except that it may equal q[l] (residue 0).
template <int G>
CF_INLINE void cpu_fast_pow2_mod(uint32_t exponent, const cpu_u128* q, cpu_u128* r) {
  // f: the leading five bits of the exponent (all of it when shorter), the
  // remaining `bits` bits are squarings
  int bits = 31 - __builtin_clz(exponent);
  bits = bits > 4 ? bits - 4 : 0;
  const uint32_t f = exponent >> bits;
  uint64_t q0[G], q1[G], n[G];
  cpu_u128 a[G];
  KX_UNROLL for (int l = 0; l < G; ++l) {
    q0[l] = (uint64_t)q[l];
    q1[l] = (uint64_t)(q[l] >> 64);
    n[l] = mont_neg_inverse(q0[l]);
    const cpu_u128 r_mod_q = (0 - q[l]) % q[l];  // 2^128 mod q, below 2^96
    a[l] = (r_mod_q << f) % q[l];                // M(2^f), f <= 31
  }
  for (int bit = bits - 1; bit >= 0; --bit) {
    const cpu_u128 doubling = 0 - (cpu_u128)((exponent >> bit) & 1);  // all ones or zero
    KX_UNROLL for (int l = 0; l < G; ++l) {
      const cpu_u128 s = mont_square(a[l], q0[l], q1[l], n[l]);
      a[l] = s + (s & doubling);
    }
  }
  KX_UNROLL for (int l = 0; l < G; ++l)
    r[l] = mont_redc((uint64_t)a[l], (uint64_t)(a[l] >> 64), 0, q0[l], q1[l], n[l]);
}

// Test of the candidates k = k_base + k_offsets[l], l < count: reports every
// q = 2kp + 1 < 2^96 that divides 2^p - 1, as a Q (int96, or int72 when it
// fits in one).
KX_HD void report_cpu_fast(uint32_t* RES, int96 q, int96) { report_factor(RES, q); }
KX_HD void report_cpu_fast(uint32_t* RES, int96 q, int72) {
  if ((q.d2 >> 8) == 0) report_factor(RES, split_int96(q));
}

template <int G, typename Q>
void cpu_fast_test_candidates(uint32_t exponent, int96 k_base, const uint64_t* k_offsets,
                              unsigned count, uint32_t* RES) {
  int96 q96[G];
  bool fits[G];
  cpu_u128 q[G], r[G];
  KX_UNROLL for (int l = 0; l < G; ++l) {
    fits[l] = candidate_q(k_base, k_offsets[l], exponent, q96[l]);
    q[l] = fits[l] ? ((cpu_u128)q96[l].d2 << 64) | ((uint64_t)q96[l].d1 << 32) | q96[l].d0 : 3;
  }
  cpu_fast_pow2_mod<G>(exponent, q, r);
  for (unsigned l = 0; l < count; ++l)
    if (fits[l] && r[l] == 1 && q[l] != 1) report_cpu_fast(RES, q96[l], Q{});
}
#endif  // !__CUDACC__

// ---- the kernels' bodies -----------------------------------------------------
//
// A kernel hands its candidates to `shared(k_offsets, count)`, its own test of
// KX_CANDIDATE_LANES lanes, on GPUs and on the CPU device with flavour=shared;
// the CPU device's default flavour tests them with the arithmetic above.
// Q is the type the kernel reports factors in.

template <typename Q, typename SharedTest>
KX_DEVICE void test_ktab_candidates(uint32_t exponent, int96 k_base, const uint32_t* k_tab,
                                    uint32_t* RES, SharedTest&& shared) {
#if !defined(__CUDACC__)
  if (rt_cpu_device_fast_path()) {
    for_each_ktab_group<CPU_FAST_LANES>(k_tab, [&](const uint64_t* k_offsets, unsigned count) {
      cpu_fast_test_candidates<CPU_FAST_LANES, Q>(exponent, k_base, k_offsets, count, RES);
    });
    return;
  }
#else
  (void)exponent, (void)k_base, (void)RES;
#endif
  for_each_ktab_group<KX_CANDIDATE_LANES>(k_tab, shared);
}

template <typename Q, typename SharedTest>
KX_DEVICE void test_gs_candidates(uint32_t exponent, int96 k_base, const uint32_t* bit_array,
                                  uint32_t bits_per_block, uint32_t* RES, SharedTest&& shared) {
#if !defined(__CUDACC__)
  if (rt_cpu_device_fast_path()) {
    for_each_gs_group<CPU_FAST_LANES>(
        bit_array, bits_per_block, [&](const uint64_t* k_offsets, unsigned count) {
          cpu_fast_test_candidates<CPU_FAST_LANES, Q>(exponent, k_base, k_offsets, count, RES);
        });
    return;
  }
#else
  (void)exponent, (void)k_base, (void)RES;
#endif
  for_each_gs_group<KX_CANDIDATE_LANES>(bit_array, bits_per_block, shared);
}
