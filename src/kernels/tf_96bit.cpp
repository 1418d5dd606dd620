// korvex_75, korvex_95 (k table) and korvex_75_gs, korvex_95_gs (sieve bits).
#include "kernels/tf_96bit.h"

#include "kernels/tf_cpu_fast.h"
#include "kernels/tf_kernels.h"

namespace {

// Finds which candidates q = 2kp + 1 divide 2^p - 1, taking k from a table or from a sieve bit
// array. The entry points only fix N at 75 or 95 and call ktab_kernel or gs_kernel, which give a
// walker a lambda that tests one group of offsets. G equals the group size the walkers use on the
// shared path, so the two must change together.
constexpr int G = KX_CANDIDATE_LANES;
constexpr int W = TF_96BIT_WORD_BITS;

template <int N>
KX_DEVICE void ktab_kernel(uint32_t exponent, int96 k_base, const uint32_t* k_tab,
                           int shiftcount, const int192& b_preinit, uint32_t* RES) {
  // On the shared path the walker passes on only offsets and a count, so the lambda has to capture
  // exponent, k_base and the starting power itself.
  test_ktab_candidates<int96>(exponent, k_base, k_tab, RES, [&](const uint64_t* k_offsets,
                                                                unsigned count) {
    test_candidates_mul32<W, N, G>(exponent, k_base, k_offsets, count, shiftcount, b_preinit, RES);
  });
}

template <int N>
KX_DEVICE void gs_kernel(uint32_t exponent, int96 k_base, const uint32_t* bit_array,
                         uint32_t bits_per_block, int shiftcount, const int192& b_preinit,
                         uint32_t* RES) {
  // On the CPU fast path the lambda is not called and N has no effect: groups of up to 32 go to
  // the CPU's own test.
  test_gs_candidates<int96>(exponent, k_base, bit_array, bits_per_block, RES,
                            [&](const uint64_t* k_offsets, unsigned count) {
    test_candidates_mul32<W, N, G>(exponent, k_base, k_offsets, count, shiftcount, b_preinit, RES);
  });
}

}  // namespace

KX_GLOBAL void korvex_75(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                         int192 b_preinit, uint32_t* RES) {
  ktab_kernel<75>(exponent, k_base, k_tab, shiftcount, b_preinit, RES);
}

KX_GLOBAL void korvex_95(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                         int192 b_preinit, uint32_t* RES) {
  ktab_kernel<95>(exponent, k_base, k_tab, shiftcount, b_preinit, RES);
}

KX_GLOBAL void korvex_75_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                            uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                            uint32_t* RES) {
  gs_kernel<75>(exponent, k_base, bit_array, bits_per_block, shiftcount, b_preinit, RES);
}

KX_GLOBAL void korvex_95_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                            uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                            uint32_t* RES) {
  gs_kernel<95>(exponent, k_base, bit_array, bits_per_block, shiftcount, b_preinit, RES);
}
