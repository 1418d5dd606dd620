// Entry points of the Barrett kernels (barrett96.h), k table and sieve
// bits, one candidate at a time.
#include "kernels/barrett/barrett96.h"

#include "kernels/kernel_entry.h"

namespace {

// bit_min_minus_63 is not needed: every candidate takes its Barrett window
// from its own size, which also keeps the candidates past the stage exact.
template <int N>
struct barrett_test {
  typedef int96 k_type;
  typedef int192 b_type;
  static constexpr int lanes = KX_CANDIDATE_LANES;
  KX_DEVICE static void test(uint32_t exponent, int96 k_base, const uint64_t* k_offsets,
                             unsigned count, int shiftcount, const int192& b_preinit, uint32_t* RES,
                             int) {
    for (unsigned l = 0; l < count; ++l)
      test_candidate_barrett<N>(exponent, k_base, k_offsets[l], shiftcount, b_preinit, RES);
  }
};

// the rows of this family state the arithmetic's exact range
template <int N>
constexpr bool rows_match_arithmetic() {
  return kernel_rows_state(kernel_family::barrett, N, barrett_flavour<N>::min_bits,
                           barrett_flavour<N>::max_bits, 32);
}
static_assert(rows_match_arithmetic<76>() && rows_match_arithmetic<77>() &&
                  rows_match_arithmetic<79>() && rows_match_arithmetic<87>() &&
                  rows_match_arithmetic<88>() && rows_match_arithmetic<92>(),
              "kernel table rows do not match the Barrett arithmetic");

}  // namespace

template <int N, kernel_input I>
rt_error launch_barrett_kernel(const kernel_launch_args& args) {
  return launch_test_kernel<barrett_test<N>, I>(args);
}

// both input forms of each width
#define BARRETT_KERNELS(N)                                                                      \
  template rt_error launch_barrett_kernel<N, kernel_input::k_table>(const kernel_launch_args&); \
  template rt_error launch_barrett_kernel<N, kernel_input::sieve_bits>(const kernel_launch_args&)
BARRETT_KERNELS(76);
BARRETT_KERNELS(77);
BARRETT_KERNELS(79);
BARRETT_KERNELS(87);
BARRETT_KERNELS(88);
BARRETT_KERNELS(92);
#undef BARRETT_KERNELS
