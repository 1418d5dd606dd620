// What one squaring step of the AVX2 forms executes, for the benchmark's
// port bound.
#pragma once

// the limb width at 3 and 4 limbs (pow2_avx2.cpp says why), and the q below
// which three limbs (R = 2^90) serve
constexpr int avx2_limb_bits(int limbs) { return limbs == 3 ? 30 : 28; }
constexpr unsigned __int128 kAvx2ThreeLimbTop =
    ((unsigned __int128)1 << 86) - ((unsigned __int128)1 << 60);

struct avx2_step_ops {
  int multiplies;  // vpmuludq
  int shifts;      // vpsrlq, vpsllq
  int others;      // vpaddq, vpand
  int doubling;    // vpaddq more in a step that doubles
  int values;      // vmovdqa loads, and as many stores: the value between steps
};

// Counted from square, redc_digits and carry_upper in pow2_avx2.cpp: the
// square's L(L+1)/2 products, L - 1 doublings of limbs and the adds of its
// columns beyond their first product; per digit L + 1 products, L + 1 adds
// and a shift, one mask; the carries of the upper half (shift, add, mask
// each; the top column, zero before, takes no add); a step that doubles adds
// L - 1 more (the upper columns but the top one, still zero, before their
// carries).
constexpr avx2_step_ops avx2_ops_per_step(int limbs) {
  const int L = limbs;
  const int square_adds = (L - 1) + (L * (L + 1) / 2 - (2 * L - 1));
  return {L * (L + 1) / 2 + L * (L + 1), L + (L - 1),
          square_adds + (L * (L + 1) - 1) + 1 + 2 * (L - 1), L - 1, L};
}

// candidates of a full group of 32 that the avx2-adx form steps in 64-bit
// registers beside the vector registers, at 3 and 4 limbs: the fastest
// measured (bench_cpu_pow2 on a Zen 5 core, alternated runs: 4 gained about
// 5 % at both limb counts; 8 lost at four limbs, 12 at both)
constexpr int avx2_adx_scalar_lanes(int /*limbs*/) { return 4; }

// a group of 32 candidates: 8 registers of 4, or fewer beside scalar lanes
constexpr int kAvx2GroupRegisters = 8;
constexpr int avx2_registers_beside(int scalar_lanes) {
  return kAvx2GroupRegisters - scalar_lanes / 4;
}
