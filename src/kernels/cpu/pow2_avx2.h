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

avx2_step_ops avx2_ops_per_step(int limbs);
