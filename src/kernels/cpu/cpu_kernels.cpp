// The CPU device's own kernels: the candidates of a k table or of sieve bits,
// tested by cpu_mersenne_divides_k() straight from the table entries or the
// survivors' bit indices (both are k's index in its class).
#include "kernels/cpu/cpu_kernels.h"

#include "kernels/cpu/cpu_pow2.h"
#include "kernels/kernel_common.h"
#include "runtime/runtime.h"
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

// Reports the factors among k = k_base + k_index[i] NUM_CLASSES, i < n <= 64,
// in slots of the row's result words (24: int72 slots, only q < 2^72).
void test_and_report(uint32_t exponent, uint64_t k_base, const uint32_t* k_index, unsigned n,
                     int result_word_bits, uint32_t* RES) {
  for (uint64_t found = cpu_mersenne_divides_k(exponent, k_base, k_index, n); found;
       found &= found - 1) {
    const unsigned __int128 k =
        (unsigned __int128)k_base + (uint64_t)k_index[__builtin_ctzll(found)] * NUM_CLASSES;
    const unsigned __int128 q = 2 * k * exponent + 1;  // below 2^96
    int96 f{(uint32_t)q, (uint32_t)(q >> 32), (uint32_t)(q >> 64)};
    if (rt_cpu_device_corrupt_result()) f = corrupted_factor(f, exponent);
    if (result_word_bits == 24) {
      if ((f.d2 >> 8) == 0) report_factor(RES, split_int96(f));
    } else {
      report_factor(RES, f);
    }
  }
}

}  // namespace

rt_error launch_cpu_fast_kernel(const kernel_row& row, const kernel_launch_args& a) {
  const uint32_t exponent = a.exponent, *input = a.input, *res = a.res;
  const uint64_t k_base = a.k_base;
  const int words = row.result_word_bits;
  if (row.input == kernel_input::sieve_bits) {
    // the survivors' segment bit indices are the table's indices: 32-bit
    const uint32_t bits_per_block = a.bits_per_block;
    if (words == 24 || (uint64_t)a.blocks * bits_per_block > (uint64_t)UINT32_MAX + 1)
      return RT_ERROR_INVALID_VALUE;
    return rt_launch_blocks(
        [=]() {
          for_each_gs_survivor_bits<kCpuPow2MaxCandidates, uint32_t>(
              input, bits_per_block, [&](const uint32_t* k_index, unsigned count) {
                test_and_report(exponent, k_base, k_index, count, 32, const_cast<uint32_t*>(res));
              });
        },
        rt_dim{a.blocks}, rt_dim{THREADS_PER_BLOCK}, 0, a.stream);
  }
  // k table: each block's entries straight to the test, 64 at a time
  return rt_launch_blocks(
      [=]() {
        constexpr unsigned kGroup = kCpuPow2MaxCandidates;
        const uint32_t* tab = input + (size_t)KX_BLOCK_IDX * KX_BLOCK_DIM;
        for (unsigned t = 0; t < KX_BLOCK_DIM; t += kGroup)
          test_and_report(exponent, k_base, tab + t,
                          KX_BLOCK_DIM - t < kGroup ? KX_BLOCK_DIM - t : kGroup, words,
                          const_cast<uint32_t*>(res));
      },
      rt_dim{a.blocks}, rt_dim{THREADS_PER_BLOCK}, 0, a.stream);
}
