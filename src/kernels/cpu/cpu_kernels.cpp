// The CPU device's own kernels: the candidates of a k table or of sieve bits,
// tested by cpu_mersenne_divides().
#include "kernels/cpu/cpu_kernels.h"

#include <type_traits>

#include "kernels/cpu/cpu_pow2.h"
#include "kernels/tf_kernels.h"
#include "runtime/cpu_device.h"

namespace {

// What a faulty device reports instead of the factor q (fail_result): the q
// of the neighbouring k in the same class, of the right form and size but
// not a factor.
int96 corrupted_factor(int96 q, uint32_t exponent) {
  unsigned __int128 v = ((unsigned __int128)q.d2 << 64) | ((uint64_t)q.d1 << 32) | q.d0;
  const unsigned __int128 step = (unsigned __int128)2 * exponent * NUM_CLASSES;
  v = v > step ? v - step : v + step;
  return int96{(uint32_t)v, (uint32_t)(v >> 32), (uint32_t)(v >> 64)};
}

// WORDS: the result words of the row it stands in for (24: int72 slots)
template <int WORDS>
struct cpu_fast_test {
  typedef std::conditional_t<WORDS == 24, int72, int96> k_type;
  typedef std::conditional_t<WORDS == 24, int144, int192> b_type;  // not used
  static constexpr int lanes = 32;

  static void test(uint32_t exponent, k_type k_base, const uint64_t* k_offsets, unsigned count,
                   int, const b_type&, uint32_t* RES, int) {
    int96 k96;
    if constexpr (WORDS == 24)
      k96 = repack_int72(k_base);
    else
      k96 = k_base;
    // the launch's k_base has 64 bits (launch_cpu_fast_kernel)
    const uint64_t k64 = (uint64_t)k96.d1 << 32 | k96.d0;
    for (uint32_t found = cpu_mersenne_divides_k(exponent, k64, k_offsets, count); found;
         found &= found - 1) {
      int96 f;
      candidate_q(k96, k_offsets[__builtin_ctz(found)], exponent, f);
      if (rt_cpu_device_corrupt_result()) f = corrupted_factor(f, exponent);
      if constexpr (WORDS == 24) {
        if ((f.d2 >> 8) == 0) report_factor(RES, split_int96(f));
      } else {
        report_factor(RES, f);
      }
    }
  }
};

}  // namespace

rt_error launch_cpu_fast_kernel(const kernel_row& row, const kernel_launch_args& a) {
  constexpr kernel_input K = kernel_input::k_table, S = kernel_input::sieve_bits;
  const int96 k96{(uint32_t)a.k_base, (uint32_t)(a.k_base >> 32), 0};
  if (row.result_word_bits == 24)
    return row.input == K ? launch_test_kernel<cpu_fast_test<24>, K>(a, split_int96(k96), {})
                          : RT_ERROR_INVALID_VALUE;
  return row.input == K ? launch_test_kernel<cpu_fast_test<32>, K>(a, k96, {})
                        : launch_test_kernel<cpu_fast_test<32>, S>(a, k96, {});
}
