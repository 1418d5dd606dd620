// Kernels 75bit_mul32 and 95bit_mul32 (k table and GPU-sieve flavours):
// int96 candidates, float quotient estimates (float_mod.h). One
// arithmetic, instantiated for N = 75 and N = 95, computed with 32-bit words
// (the CPU device runs the same code with flavour=shared).
#pragma once

#include <cstdint>

#include "core/int_types.h"
#include "kernels/kernel_common.h"
#include "kernels/float/float_mod.h"

#define TF_96BIT_WORD_BITS 32

// r = 2^exponent mod q, for b_preinit = 2^(exponent >> shiftcount), computed
// with words of W bits. Exact for 1 <= q < 2^N; returns false (r untouched)
// for larger q.
template <int W, int N>
KX_HD bool mul32_pow2_mod(uint32_t exponent, int96 q, int shiftcount, const int192& b_preinit,
                          int96* r) {
  typedef float_modulus<W, N, 1> M;
  const uint32_t q32[3] = {q.d0, q.d1, q.d2};
  const uint32_t b32[6] = {b_preinit.d0, b_preinit.d1, b_preinit.d2,
                           b_preinit.d3, b_preinit.d4, b_preinit.d5};
  typename M::limb qw[M::L][1], b[M::XL], rw[M::L][1];
  repack_words<W, 32, M::L, 3>(q32, &qw[0][0]);
  repack_words<W, 32, M::XL, 6>(b32, b);
  bool ok[1];
  pow2_mod_float<W, N, 1, 192>(exponent, qw, shiftcount, b, rw, ok);
  if (!ok[0]) return false;
  uint32_t r32[3];
  repack_words<32, W, 3, M::L>(&rw[0][0], r32);
  *r = int96{r32[0], r32[1], r32[2]};
  return true;
}

// Test of the candidates k = k_base + k_offsets[l], l < count (G lanes at
// once): reports every q = 2kp + 1 that divides 2^p - 1. Candidates beyond
// the exact range (q >= 2^N, only ever past the end of a stage) are not
// reported.
template <int W, int N, int G>
KX_DEVICE void test_candidates_mul32(uint32_t exponent, int96 k_base, const uint64_t* k_offsets,
                                     unsigned count, int shiftcount, const int192& b_preinit,
                                     uint32_t* RES) {
  typedef float_modulus<W, N, G> M;
  typedef typename M::limb limb;
  int96 q[G];
  bool fits[G], ok[G];
  limb qw[M::L][G], r[M::L][G], b[M::XL];
  const uint32_t b32[6] = {b_preinit.d0, b_preinit.d1, b_preinit.d2,
                           b_preinit.d3, b_preinit.d4, b_preinit.d5};
  repack_words<W, 32, M::XL, 6>(b32, b);
  for (int l = 0; l < G; ++l) {
    fits[l] = candidate_q(k_base, k_offsets[l], exponent, q[l]);
    const uint32_t q32[3] = {q[l].d0, q[l].d1, q[l].d2};
    limb w[M::L];
    repack_words<W, 32, M::L, 3>(q32, w);
    for (int i = 0; i < M::L; ++i) qw[i][l] = w[i];
  }
  pow2_mod_float<W, N, G, 192>(exponent, qw, shiftcount, b, r, ok);
  for (unsigned l = 0; l < count; ++l) {
    bool one = r[0][l] == 1;
    for (int i = 1; i < M::L; ++i) one = one && r[i][l] == 0;
    if (fits[l] && ok[l] && one) report_factor(RES, q[l]);
  }
}
