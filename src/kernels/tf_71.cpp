// korvex_71: the k-table kernel of 71bit_mul24.
#include "kernels/tf_71.h"

#include "kernels/tf_cpu_fast.h"
#include "kernels/tf_kernels.h"

// Tests k-table candidates with a mul24 power test that takes k_base as it comes, as an int72.
KX_GLOBAL void korvex_71(uint32_t exponent, int72 k_base, uint32_t* k_tab, int shiftcount,
                         int144 b_preinit, uint32_t* RES) {
  constexpr int G = KX_CANDIDATE_LANES, W = TF_71BIT_WORD_BITS;
  // The CPU fast path needs k_base as int96 and drops factors of 2^72 or more.
  test_ktab_candidates<int72>(exponent, repack_int72(k_base), k_tab, RES,
                              [&](const uint64_t* k_offsets, unsigned count) {
    test_candidates_mul24<W, G>(exponent, k_base, k_offsets, count, shiftcount, b_preinit, RES);
  });
}
