// What one squaring step of the avx512-ifma form executes, for the
// benchmark's port bound. Constants only: nothing here is compiled with the
// form's instruction set.
#pragma once

constexpr int kIfmaLimbBits = 52;  // two limbs, R = 2^104
constexpr int kIfmaRBits = 2 * kIfmaLimbBits;
constexpr int kIfmaLanes = 8;      // 64-bit lanes of a 512-bit register
constexpr int kIfmaGroupRegisters = 4;  // a group of 32 candidates

struct ifma_step_ops {
  int multiplies;  // vpmadd52luq, vpmadd52huq
  int shifts;      // vpsrlq
  int others;      // vpaddq, vpandq
  int doubling;    // vpaddq more in a step that doubles
  int copies;      // vmovdqa64 of a zero register into an accumulator (the
                   // multiply-adds overwrite theirs)
};

// Counted from step_registers in pow2_avx512.cpp, per register: the square's
// three products (low and high halves each), per REDC digit m (one low
// half) and three halves of m q; the doubled limb, per digit the carry out of
// its column (add, shift) and the add that joins two partial sums; the
// result's carry (shift, add, mask); a doubling adds the two upper columns to
// themselves; a zero for the square's four columns and each digit's m.
constexpr ifma_step_ops ifma_ops_per_step() {
  return {6 + 2 * 4, 2 + 1, 1 + 2 * 2 + 1, 2, 4 + 2};
}
