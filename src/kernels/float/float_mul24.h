// Kernel 71bit_mul24: int72/int144 values, float quotient estimates
// (float_mod.h, N = 71), computed with 24-bit words and 24-bit
// multiplications. The CPU device runs the same code with flavour=shared;
// its default flavour tests the candidates with its own arithmetic.
#pragma once

#include <cstdint>

#include "core/int_types.h"
#include "kernels/kernel_common.h"
#include "kernels/float/float_mod.h"

#define TF_71BIT_WORD_BITS 24

// r = 2^exponent mod q, for b_preinit = 2^(exponent >> shiftcount), computed
// with words of W bits. Exact for 1 <= q < 2^71; returns false (r untouched)
// for larger q.
template <int W>
KX_HD bool mul24_pow2_mod(uint32_t exponent, int72 q, int shiftcount, const int144& b_preinit,
                          int72* r) {
  typedef float_modulus<W, 71, 1> M;
  const uint32_t q24[3] = {q.d0, q.d1, q.d2};
  const uint32_t b24[6] = {b_preinit.d0, b_preinit.d1, b_preinit.d2,
                           b_preinit.d3, b_preinit.d4, b_preinit.d5};
  typename M::limb qw[M::L][1], b[M::XL], rw[M::L][1];
  repack_words<W, 24, M::L, 3>(q24, &qw[0][0]);
  repack_words<W, 24, M::XL, 6>(b24, b);
  bool ok[1];
  pow2_mod_float<W, 71, 1, 144>(exponent, qw, shiftcount, b, rw, ok);
  if (!ok[0]) return false;
  uint32_t r24[3];
  repack_words<24, W, 3, M::L>(&rw[0][0], r24);
  *r = int72{r24[0], r24[1], r24[2]};
  return true;
}

// Test of the candidates k = k_base + k_offsets[l], l < count (G lanes at
// once); reports q as an int72. q >= 2^71 (outside the exact range, only
// ever past the end of a stage) is not reported.
template <int W, int G>
KX_DEVICE void test_candidates_mul24(uint32_t exponent, int72 k_base, const uint64_t* k_offsets,
                                     unsigned count, int shiftcount, const int144& b_preinit,
                                     uint32_t* RES) {
  typedef float_modulus<W, 71, G> M;
  typedef typename M::limb limb;
  int72 q[G];
  bool fits[G], ok[G];
  limb qw[M::L][G], r[M::L][G], b[M::XL];
  const uint32_t b24[6] = {b_preinit.d0, b_preinit.d1, b_preinit.d2,
                           b_preinit.d3, b_preinit.d4, b_preinit.d5};
  repack_words<W, 24, M::XL, 6>(b24, b);
  const int96 k_base96 = repack_int72(k_base);
  for (int l = 0; l < G; ++l) {
    int96 q96;
    fits[l] = candidate_q(k_base96, k_offsets[l], exponent, q96) && (q96.d2 >> (71 - 64)) == 0;
    q[l] = split_int96(q96);
    const uint32_t q24[3] = {q[l].d0, q[l].d1, q[l].d2};
    limb w[M::L];
    repack_words<W, 24, M::L, 3>(q24, w);
    for (int i = 0; i < M::L; ++i) qw[i][l] = w[i];
  }
  pow2_mod_float<W, 71, G, 144>(exponent, qw, shiftcount, b, r, ok);
  for (unsigned l = 0; l < count; ++l) {
    bool one = r[0][l] == 1;
    for (int i = 1; i < M::L; ++i) one = one && r[i][l] == 0;
    if (fits[l] && ok[l] && one) report_factor(RES, q[l]);
  }
}
