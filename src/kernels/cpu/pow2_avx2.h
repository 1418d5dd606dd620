// What one squaring step of the AVX2 form executes per register of four
// candidates, for the benchmark's port bound.
#pragma once

constexpr int kAvx2LimbBits = 28;

struct avx2_step_ops {
  int multiplies;  // vpmuludq
  int shifts;      // vpsrlq, vpsllq
  int others;      // vpaddq, vpand
  int doubling;    // vpaddq more in a step that doubles
};

// Counted from square, redc_digits and carry_upper in pow2_avx2.cpp: the
// square's L(L+1)/2 products, L - 1 doublings of limbs and the adds of its
// columns beyond their first product; per digit L + 1 products, L + 1 adds
// and a shift (the top column's first product needs no add), one mask; the
// carries of the upper half (shift, add, mask each); a step that doubles adds
// L more.
constexpr avx2_step_ops avx2_ops_per_step(int limbs) {
  const int L = limbs;
  const int square_adds = (L - 1) + (L * (L + 1) / 2 - (2 * L - 1));
  return {L * (L + 1) / 2 + L * (L + 1), L + (L - 1),
          square_adds + (L * (L + 1) - 1) + 1 + 2 * (L - 1), L};
}
