// Entry points of the float-estimate kernels (tf_71.h: 24-bit words, q < 2^71;
// tf_96bit.h: 32-bit words, q < 2^75 or 2^95).
#include "kernels/tf_71.h"
#include "kernels/tf_96bit.h"
#include "kernels/tf_kernels.h"

namespace {

// q < 2^N, 32-bit words
template <int N>
struct float_test {
  // k_type and b_type must change together: launch_test_kernel looks only at b_type, and anything
  // but int144 gets k_base from k_to_int96 and the starting power from pow2_int192.
  typedef int96 k_type;
  typedef int192 b_type;
  static constexpr int lanes = KX_CANDIDATE_LANES;
  KX_DEVICE static void test(uint32_t exponent, int96 k_base, const uint64_t* k_offsets,
                             unsigned count, int shiftcount, const int192& b_preinit,
                             uint32_t* RES, int) {
    // The unnamed last parameter, bit_min - 63, is not needed: the float estimates do not depend
    // on the stage's lower bound. N limits q here; a lane whose q reaches 2^N comes back with ok
    // false and is not reported.
    test_candidates_mul32<TF_96BIT_WORD_BITS, N, lanes>(exponent, k_base, k_offsets, count,
                                                        shiftcount, b_preinit, RES);
  }
};

// q < 2^71, 24-bit words
template <>
struct float_test<71> {
  typedef int72 k_type;
  // int144 is what makes launch_test_kernel build k_base with k_to_int72 and the power with
  // pow2_int144.
  typedef int144 b_type;
  static constexpr int lanes = KX_CANDIDATE_LANES;
  KX_DEVICE static void test(uint32_t exponent, int72 k_base, const uint64_t* k_offsets,
                             unsigned count, int shiftcount, const int144& b_preinit,
                             uint32_t* RES, int) {
    test_candidates_mul24<TF_71BIT_WORD_BITS, lanes>(exponent, k_base, k_offsets, count,
                                                     shiftcount, b_preinit, RES);
  }
};

// the rows of this family: exact for 1 <= q < 2^N
template <int N>
constexpr bool rows_match_arithmetic() {
  // The word width follows from k_type, so a test moved to other number types is checked against
  // its rows again.
  constexpr int words = std::is_same_v<typename float_test<N>::k_type, int72> ? 24 : 32;
  // N serves both as the row's parameter and as its upper exact bound. For N = 75 the rows
  // 75bit_mul32 and 75bit_mul32_gs must both state 0, 75 and 32.
  return kernel_rows_state(kernel_family::float_estimate, N, 0, N, words);
}
static_assert(rows_match_arithmetic<71>() && rows_match_arithmetic<75>() &&
                  rows_match_arithmetic<95>(),
              "kernel table rows do not match the float-estimate arithmetic");

}  // namespace

template <int N, kernel_input I>
rt_error launch_float_kernel(const kernel_launch_args& args) {
  return launch_test_kernel<float_test<N>, I>(args);
}

// kernel_table.h only declares the template, so each N and input that a float row names needs its
// instantiation here, or the address taken in kernel_launch.cpp stays unresolved at link time. 71
// has no sieve_bits line because the table allows 24-bit result words only with a k table.
template rt_error launch_float_kernel<71, kernel_input::k_table>(const kernel_launch_args&);
template rt_error launch_float_kernel<75, kernel_input::k_table>(const kernel_launch_args&);
template rt_error launch_float_kernel<95, kernel_input::k_table>(const kernel_launch_args&);
template rt_error launch_float_kernel<75, kernel_input::sieve_bits>(const kernel_launch_args&);
template rt_error launch_float_kernel<95, kernel_input::sieve_bits>(const kernel_launch_args&);
