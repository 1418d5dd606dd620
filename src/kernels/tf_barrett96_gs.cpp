// korvex_barrett76_gs ... korvex_barrett92_gs: candidates from the GPU
// sieve's bit array.
#include "kernels/tf_barrett96.h"

#include "kernels/tf_cpu_fast.h"
#include "kernels/tf_kernels.h"

namespace {

// Runs the Barrett divisibility test on candidates taken from a sieve bit array; bits_per_block is
// only handed on to the walk over that array. The entry points fix N, then each candidate gets its
// own reciprocal, is squared up from the starting power and is reported when the final residue is
// 1. Apart from the reports in RES, nothing carries over from one candidate to the next.
template <int N>
KX_DEVICE void barrett_gs_kernel(uint32_t exponent, int96 k_base, const uint32_t* bit_array,
                                 uint32_t bits_per_block, int shiftcount,
                                 const int192& b_preinit, uint32_t* RES) {
  // The CPU fast path tests q below 2^96 whatever N is, so it can report factors that the lambda
  // would skip as out of range.
  test_gs_candidates<int96>(exponent, k_base, bit_array, bits_per_block, RES,
                            [&](const uint64_t* k_offsets, unsigned count) {
    // For p = 1000003 and bit_min = 64, starting_power stops at e = 122 with shiftcount = 13, so
    // each q starts from 2^122 and needs 13 squarings instead of 19.
    for (unsigned l = 0; l < count; ++l)
      test_candidate_barrett<N>(exponent, k_base, k_offsets[l], shiftcount, b_preinit, RES);
  });
}

}  // namespace

// bit_min_minus_63 is not needed: every candidate takes its Barrett window
// from its own size, which also keeps the candidates past the stage exact.
KX_GLOBAL void korvex_barrett76_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES) {
  barrett_gs_kernel<76>(exponent, k_base, bit_array, bits_per_block, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett77_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES) {
  barrett_gs_kernel<77>(exponent, k_base, bit_array, bits_per_block, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett79_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES) {
  // 79, 87 and 88 all use scheme B and accept a top word q.d2 from 1 to 2^25 - 1, so they compute
  // alike.
  barrett_gs_kernel<79>(exponent, k_base, bit_array, bits_per_block, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett87_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES, int /*bit_min_minus_63*/) {
  barrett_gs_kernel<87>(exponent, k_base, bit_array, bits_per_block, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett88_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES, int /*bit_min_minus_63*/) {
  barrett_gs_kernel<88>(exponent, k_base, bit_array, bits_per_block, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett92_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES, int /*bit_min_minus_63*/) {
  // Scheme C accepts q.d2 from 2 to 2^28 - 1 and keeps the residue below q by a conditional
  // subtraction after each reduction and each doubling step.
  barrett_gs_kernel<92>(exponent, k_base, bit_array, bits_per_block, shiftcount, b_preinit, RES);
}
