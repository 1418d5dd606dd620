// The scalar forms of cpu_mersenne_divides: 2^-p mod q (pow2_plan.h) by
// Montgomery arithmetic with R = 2^128 over two 64-bit words
// (montgomery64.h), G candidates interleaved so that a core overlaps their
// multiplications. Included by one file per instruction set, whose target
// attributes decide the instructions.
//
// Values a < 4q are kept between steps: a^2 < 16 q^2 < q R (q < 2^96), so
// REDC(a^2) < 2q, and a doubling leaves a < 4q: no comparison and no
// subtraction inside the loop. The start 2^e (e < 64 for q above 2^62) is
// below 4q; the end REDC(a) is at most q and is 1 exactly when q divides
// 2^p - 1.
#pragma once

#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/montgomery64.h"
#include "kernels/cpu/pow2_plan.h"

constexpr int kScalarLeadBits = 7;  // 2^7 <= log2 R

// 2^e mod q, kept as 2^e where that is below 4q
CPU_INLINE u128 scalar_start(int e, u128 q) {
  const int q_bits =
      q >> 64 ? 128 - __builtin_clzll((uint64_t)(q >> 64)) : 64 - __builtin_clzll((uint64_t)q);
  return e <= q_bits + 1 ? (u128)1 << e : ((u128)1 << e) % q;
}

// S candidates' words of q, -q^-1 mod 2^64 and values
template <int S>
struct scalar_lanes {
  u128 a[S];
  uint64_t q0[S], q1[S], n[S];
  CPU_INLINE void set(int l, u128 q, int start_exponent) {
    q0[l] = (uint64_t)q;
    q1[l] = (uint64_t)(q >> 64);
    n[l] = mont_neg_inverse(q0[l]);
    a[l] = scalar_start(start_exponent, q);
  }
  // at the end: REDC(a) <= q is 1 exactly when q divides 2^p - 1
  CPU_INLINE bool divides(int l) const {
    return mont_redc((uint64_t)a[l], (uint64_t)(a[l] >> 64), 0, q0[l], q1[l], n[l]) == 1;
  }
};
template <>
struct scalar_lanes<0> {};

// Square: the REDC(a^2) of the instruction set, as mont_square
template <int G, typename Square>
CPU_INLINE uint32_t scalar_divides_group(const pow2_plan& plan, const u128* q) {
  scalar_lanes<G> s;
  for (int l = 0; l < G; ++l) s.set(l, q[l], plan.start_exponent);
  for (int bit = plan.squarings - 1; bit >= 0; --bit) {
    const u128 doubling = 0 - (u128)((plan.doublings >> bit) & 1);  // all ones or zero
    for (int l = 0; l < G; ++l) {
      const u128 x = Square::square(s.a[l], s.q0[l], s.q1[l], s.n[l]);
      s.a[l] = x + (x & doubling);
    }
  }
  uint32_t found = 0;
  for (int l = 0; l < G; ++l) found |= (uint32_t)s.divides(l) << l;
  return found;
}

template <int G, typename Square>
CPU_INLINE uint64_t scalar_divides(uint32_t exponent, const u128* q, unsigned n) {
  const pow2_plan plan = plan_inverse_pow2(exponent, kScalarLeadBits, 128);
  return mask_of_groups<G>(n, [&](unsigned first, unsigned left) {
    u128 lanes[G];
    for (unsigned l = 0; l < G; ++l) lanes[l] = q[first + (l < left ? l : 0)];
    return scalar_divides_group<G, Square>(plan, lanes);
  });
}
