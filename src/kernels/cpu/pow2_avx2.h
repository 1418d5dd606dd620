// What one squaring step of the AVX2 forms executes, for the benchmark's
// port bound.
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

// candidates of a full group of 32 that the avx2-adx form steps in 64-bit
// registers beside the vector registers, at 3 and 4 limbs: the fastest
// measured (bench_cpu_pow2 on a Zen 5 core, alternated runs: 4 gained about
// 5 % at both limb counts; 8 lost at four limbs, 12 at both)
constexpr int avx2_adx_scalar_lanes(int /*limbs*/) { return 4; }
