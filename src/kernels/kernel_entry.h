// The two entry points every trial-factoring kernel is built from, and their
// launch. A kernel is an entry point (k table or sieve bits) around a Test:
//
//   struct Test {
//     typedef ... k_type, b_type;  // int72/int144 for 24-bit words, else int96/int192
//     static constexpr int lanes;  // candidates per call of test()
//     static KX_DEVICE void test(uint32_t exponent, k_type k_base, const uint64_t* k_offsets,
//                                unsigned count, int shiftcount, const b_type& b_preinit,
//                                uint32_t* RES, int bit_min_minus_63);
//   };
//
// test() checks k = k_base + k_offsets[l] for l < count (the lanes beyond
// count repeat the first offset) and reports the factors it finds.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/int_types.h"
#include "kernels/kernel_table.h"
#include "kernels/starting_power.h"
#include "kernels/kernel_common.h"
#include "runtime/dialect.h"
#include "runtime/runtime.h"

// Launch bounds from ptxas's report: the k-table kernels fit 32 registers
// (8 blocks of 256 threads per multiprocessor where 2048 threads fit), the
// sieve-bit kernels 40 (6 blocks, all 48 warps of sm_86/89/120), both
// without spills; sm_100's code needs 48 for the sieve-bit kernels.
// A bound above what a multiprocessor holds (1024 threads on sm_75, 1536 on
// sm_86/89/120) would be ignored by ptxas with a warning: it is capped there.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ == 750
#define KX_THREADS_PER_MP 1024
#elif defined(__CUDA_ARCH__) && (__CUDA_ARCH__ == 860 || __CUDA_ARCH__ == 870 || \
                                 __CUDA_ARCH__ == 890 || __CUDA_ARCH__ >= 1200)
#define KX_THREADS_PER_MP 1536
#else
#define KX_THREADS_PER_MP 2048
#endif
#define KX_MIN_BLOCKS(n) \
  ((n)*THREADS_PER_BLOCK <= KX_THREADS_PER_MP ? (n) : KX_THREADS_PER_MP / THREADS_PER_BLOCK)
#define KX_KTAB_MIN_BLOCKS KX_MIN_BLOCKS(8)
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ == 1000
#define KX_GS_MIN_BLOCKS KX_MIN_BLOCKS(5)
#else
#define KX_GS_MIN_BLOCKS KX_MIN_BLOCKS(6)
#endif

// thread t of the grid tests k = k_base + k_tab[t] * NUM_CLASSES
template <typename Test>
KX_GLOBAL KX_LAUNCH_BOUNDS(THREADS_PER_BLOCK, KX_KTAB_MIN_BLOCKS) void ktab_kernel(
    uint32_t exponent, typename Test::k_type k_base, uint32_t* k_tab, int shiftcount,
    typename Test::b_type b_preinit, uint32_t* RES, int bit_min_minus_63) {
  for_each_ktab_group<Test::lanes>(k_tab, [&](const uint64_t* k_offsets, unsigned count) {
    Test::test(exponent, k_base, k_offsets, count, shiftcount, b_preinit, RES, bit_min_minus_63);
  });
}

// bit i of bit_array stands for k = k_base + i * NUM_CLASSES; block b tests
// the surviving bits b * bits_per_block ... (b + 1) * bits_per_block - 1
// (on the CPU device in one pass over the bits; for_each_gs_group, the
// GPU's walk, is tested on its own)
template <typename Test>
KX_GLOBAL KX_LAUNCH_BOUNDS(THREADS_PER_BLOCK, KX_GS_MIN_BLOCKS) void gs_kernel(
    uint32_t exponent, typename Test::k_type k_base, uint32_t* bit_array, uint32_t bits_per_block,
    int shiftcount, typename Test::b_type b_preinit, uint32_t* RES, int bit_min_minus_63) {
  auto test = [&](const uint64_t* k_offsets, unsigned count) {
    Test::test(exponent, k_base, k_offsets, count, shiftcount, b_preinit, RES, bit_min_minus_63);
  };
#if defined(__CUDACC__)
  for_each_gs_group<Test::lanes>(bit_array, bits_per_block, test);
#else
  for_each_gs_survivor_group<Test::lanes>(bit_array, bits_per_block, test);
#endif
}

#if defined(__CUDACC__) || !defined(KORVEX_CUDA)
// One launch of Test's entry point for input I; k_base and b_preinit are
// already in the kernel's number types.
template <typename Test, kernel_input I>
rt_error launch_test_kernel(const kernel_launch_args& a, typename Test::k_type k_base,
                            const typename Test::b_type& b_preinit) {
  const rt_dim grid{a.blocks}, block{THREADS_PER_BLOCK};
  if constexpr (I == kernel_input::k_table)
    return rt_launch(ktab_kernel<Test>, grid, block, 0, a.stream, a.exponent, k_base, a.input,
                     a.shiftcount, b_preinit, a.res, a.bit_min - 63);
  else
    return rt_launch(gs_kernel<Test>, grid, block, a.shared_bytes, a.stream, a.exponent, k_base,
                     a.input, a.bits_per_block, a.shiftcount, b_preinit, a.res, a.bit_min - 63);
}

// The same with k_base and 2^e built from the host values.
template <typename Test, kernel_input I>
rt_error launch_test_kernel(const kernel_launch_args& a) {
  if constexpr (std::is_same_v<typename Test::b_type, int144>)
    return launch_test_kernel<Test, I>(a, k_to_int72(a.k_base), pow2_int144(a.e));
  else
    return launch_test_kernel<Test, I>(a, k_to_int96(a.k_base), pow2_int192(a.e));
}
#endif
