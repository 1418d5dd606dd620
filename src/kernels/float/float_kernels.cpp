// Entry points of the float-estimate kernels (float_mul24.h: 24-bit words, q < 2^71;
// float_mul32.h: 32-bit words, q < 2^75 or 2^95).
#include <type_traits>

#include "kernels/float/float_mul24.h"
#include "kernels/float/float_mul32.h"
#include "kernels/kernel_entry.h"

namespace {

// q < 2^N: 24-bit words (int72/int144) for N = 71, else 32-bit words
template <int N>
struct float_test {
  // Residues stay below 2Q < 2^(N+1), so N = 71 exactly fills three 24-bit words (72 bits) and N =
  // 95 three 32-bit words (96 bits).
  static constexpr bool words24 = N == 71;
  typedef std::conditional_t<words24, int72, int96> k_type;
  // Twice the width of k_type, because b_preinit is a power of two not yet reduced mod q.
  typedef std::conditional_t<words24, int144, int192> b_type;
  static constexpr int lanes = KX_CANDIDATE_LANES;
  KX_DEVICE static void test(uint32_t exponent, k_type k_base, const uint64_t* k_offsets,
                             unsigned count, int shiftcount, const b_type& b_preinit, uint32_t* RES,
                             int) {
    // The branch not taken is discarded at compile time, so k_base and b_preinit need to fit only
    // the call for their own word size.
    if constexpr (words24)
      test_candidates_mul24<24, lanes>(exponent, k_base, k_offsets, count, shiftcount, b_preinit,
                                       RES);
    else
      test_candidates_mul32<TF_96BIT_WORD_BITS, N, lanes>(exponent, k_base, k_offsets, count,
                                                          shiftcount, b_preinit, RES);
  }
};

// the rows of this family: exact for 1 <= q < 2^N
template <int N>
constexpr bool rows_match_arithmetic() {
  // Taken from float_test, so the table is compared with the word size the launch really uses.
  constexpr int words = float_test<N>::words24 ? 24 : 32;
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

// The template body is visible only here, so a new pair of N and input needs its own line; N = 71
// has no sieve_bits form.
template rt_error launch_float_kernel<71, kernel_input::k_table>(const kernel_launch_args&);
template rt_error launch_float_kernel<75, kernel_input::k_table>(const kernel_launch_args&);
template rt_error launch_float_kernel<95, kernel_input::k_table>(const kernel_launch_args&);
template rt_error launch_float_kernel<75, kernel_input::sieve_bits>(const kernel_launch_args&);
template rt_error launch_float_kernel<95, kernel_input::sieve_bits>(const kernel_launch_args&);
