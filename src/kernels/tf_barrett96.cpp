// korvex_barrett76 ... korvex_barrett92: candidates from a CPU-sieved k table.
#include "kernels/tf_barrett96.h"

#include "kernels/tf_cpu_fast.h"
#include "kernels/tf_kernels.h"

namespace {

// Walks a k table and checks each candidate q = 2kp + 1 by Barrett reduction, one q at a time. N
// picks the scheme and the exact range of q at compile time, and the work of the entry points
// differs only in N. shiftcount and b_preinit must come from the same starting power: b_preinit =
// 2^(exponent >> shiftcount) is the start value, and each of the remaining shiftcount bits of the
// exponent costs one squaring.
template <int N>
KX_DEVICE void barrett_ktab_kernel(uint32_t exponent, int96 k_base, const uint32_t* k_tab,
                                   int shiftcount, const int192& b_preinit, uint32_t* RES) {
  test_ktab_candidates<int96>(exponent, k_base, k_tab, RES, [&](const uint64_t* k_offsets,
                                                                unsigned count) {
    // A q outside the range for N makes the call return without a report, so such a candidate does
    // not end the group.
    for (unsigned l = 0; l < count; ++l)
      test_candidate_barrett<N>(exponent, k_base, k_offsets[l], shiftcount, b_preinit, RES);
  });
}

}  // namespace

// bit_min_minus_63 is not needed: every candidate takes its Barrett window
// from its own size, which also keeps the candidates past the stage exact.
KX_GLOBAL void korvex_barrett76(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES) {
  barrett_ktab_kernel<76>(exponent, k_base, k_tab, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett77(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES) {
  // 76 and 77 share scheme A and the range 2^64 to 2^77, so both give the same result for the same
  // input.
  barrett_ktab_kernel<77>(exponent, k_base, k_tab, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett79(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES) {
  barrett_ktab_kernel<79>(exponent, k_base, k_tab, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett87(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES, int /*bit_min_minus_63*/) {
  barrett_ktab_kernel<87>(exponent, k_base, k_tab, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett88(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES, int /*bit_min_minus_63*/) {
  barrett_ktab_kernel<88>(exponent, k_base, k_tab, shiftcount, b_preinit, RES);
}
KX_GLOBAL void korvex_barrett92(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES, int /*bit_min_minus_63*/) {
  barrett_ktab_kernel<92>(exponent, k_base, k_tab, shiftcount, b_preinit, RES);
}
