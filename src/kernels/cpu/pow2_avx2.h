// The limb layouts of the AVX2 forms, and what one squaring step of each
// executes, for the benchmark's port bound.
#pragma once

// L limbs of `bits` bits (R = 2^(L bits)) for q below `top`; cut_every_m:
// every REDC digit's m cut to `bits` bits, else only the last digit's
// (pow2_avx2.cpp says why each holds)
struct avx2_layout {
  int limbs, bits;
  bool cut_every_m;
  unsigned __int128 top;
};

// the layouts by increasing top: 30-bit limbs x3, 31-bit x3, 28-bit x4
constexpr int kAvx2Layouts = 3;
constexpr avx2_layout kAvx2Layout[kAvx2Layouts] = {
    {3, 30, false, ((unsigned __int128)1 << 86) - ((unsigned __int128)1 << 60)},
    {3, 31, true, (unsigned __int128)1 << 89},
    {4, 28, false, (unsigned __int128)1 << 96},
};

struct avx2_step_ops {
  int multiplies;  // vpmuludq
  int shifts;      // vpsrlq, vpsllq
  int others;      // vpaddq, vpand
  int doubling;    // vpaddq more in a step that doubles
  int values;      // vmovdqa loads, and as many stores: the value between steps
  int moduli;      // of the multiplies, the REDC's: by q's limbs and n
};

// Counted from square, redc_digits and carry_upper in pow2_avx2.cpp (the
// parts of group_step execute the same, with the square's upper columns'
// products and adds in the digits that first add to them): the
// square's L(L+1)/2 products, L - 1 doublings of limbs and the adds of its
// columns beyond their first product; per digit L + 1 products, L + 1 adds
// and a shift, the masks of m (the last digit's, or every digit's); the
// carries of the upper half (shift, add, mask each; the top column, zero
// before, takes no add); a step that doubles adds L - 1 more (the upper
// columns but the top one, still zero, before their carries).
constexpr avx2_step_ops avx2_ops_per_step(const avx2_layout& layout) {
  const int L = layout.limbs, masks_of_m = layout.cut_every_m ? L : 1;
  const int square_adds = (L - 1) + (L * (L + 1) / 2 - (2 * L - 1));
  return {L * (L + 1) / 2 + L * (L + 1),
          L + (L - 1),
          square_adds + (L * (L + 1) - 1) + masks_of_m + 2 * (L - 1),
          L - 1,
          L,
          L * (L + 1)};
}

// candidates of a full group of 32 that the avx2-adx form steps in 64-bit
// registers beside the vector registers, at every layout: the fastest
// measured (bench_cpu_pow2 on a Zen 5 core, alternated runs: 4 gained about
// 5 % at three and four limbs; 8 lost at four limbs, 12 at both)
constexpr int avx2_adx_scalar_lanes(const avx2_layout&) { return 4; }

// a group of 32 candidates: 8 registers of 4, or fewer beside scalar lanes
constexpr int kAvx2GroupRegisters = 8;
constexpr int avx2_registers_beside(int scalar_lanes) {
  return kAvx2GroupRegisters - scalar_lanes / 4;
}
