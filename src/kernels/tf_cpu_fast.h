// The choice between the CPU device's own test of the candidates
// (kernels/cpu/cpu_pow2.h) and the kernel's shared (GPU) arithmetic.
#pragma once

#include <cstdint>

#include "core/int_types.h"
#include "runtime/dialect.h"
#include "kernels/tf_common.h"

#if !defined(__CUDACC__)
#include "kernels/cpu/cpu_pow2.h"
#include "runtime/cpu_device.h"

// candidates per call of the fast test
#define CPU_FAST_LANES 32

// Test of the candidates k = k_base + k_offsets[l], l < count: reports every
// q = 2kp + 1 < 2^96 that divides 2^p - 1, as a Q (int96, or int72 when it
// fits in one).
KX_HD void report_cpu_fast(uint32_t* RES, int96 q, int96) { report_factor(RES, q); }
KX_HD void report_cpu_fast(uint32_t* RES, int96 q, int72) {
  if ((q.d2 >> 8) == 0) report_factor(RES, split_int96(q));
}

// What a faulty device reports instead of the factor q (fail_result): the q
// of the neighbouring k in the same class, of the right form and size but
// not a factor.
inline int96 corrupted_factor(int96 q, uint32_t exponent) {
  unsigned __int128 v = ((unsigned __int128)q.d2 << 64) | ((uint64_t)q.d1 << 32) | q.d0;
  const unsigned __int128 step = (unsigned __int128)2 * exponent * NUM_CLASSES;
  v = v > step ? v - step : v + step;
  return int96{(uint32_t)v, (uint32_t)(v >> 32), (uint32_t)(v >> 64)};
}

template <int G, typename Q>
void cpu_fast_test_candidates(uint32_t exponent, int96 k_base, const uint64_t* k_offsets,
                              unsigned count, uint32_t* RES) {
  int96 q96[G];
  unsigned __int128 q[G];
  unsigned lanes[G], n = 0;  // lanes whose q fits below 2^96
  for (unsigned l = 0; l < count; ++l) {
    if (!candidate_q(k_base, k_offsets[l], exponent, q96[l])) continue;
    q[n] = ((unsigned __int128)q96[l].d2 << 64) | ((uint64_t)q96[l].d1 << 32) | q96[l].d0;
    if (q[n] != 1) lanes[n++] = l;
  }
  for (uint32_t found = cpu_mersenne_divides(exponent, q, n); found; found &= found - 1) {
    const unsigned l = lanes[__builtin_ctz(found)];
    if (rt_cpu_device_corrupt_result()) q96[l] = corrupted_factor(q96[l], exponent);
    report_cpu_fast(RES, q96[l], Q{});
  }
}
#endif  // !__CUDACC__

// ---- the kernels' bodies -----------------------------------------------------
//
// A kernel hands its candidates to `shared(k_offsets, count)`, its own test of
// KX_CANDIDATE_LANES lanes, on GPUs and on the CPU device with flavour=shared;
// the CPU device's default flavour tests them with the arithmetic above.
// Q is the type the kernel reports factors in.

template <typename Q, typename SharedTest>
KX_DEVICE void test_ktab_candidates(uint32_t exponent, int96 k_base, const uint32_t* k_tab,
                                    uint32_t* RES, SharedTest&& shared) {
#if !defined(__CUDACC__)
  if (rt_cpu_device_fast_path()) {
    for_each_ktab_group<CPU_FAST_LANES>(k_tab, [&](const uint64_t* k_offsets, unsigned count) {
      cpu_fast_test_candidates<CPU_FAST_LANES, Q>(exponent, k_base, k_offsets, count, RES);
    });
    return;
  }
#else
  (void)exponent, (void)k_base, (void)RES;
#endif
  for_each_ktab_group<KX_CANDIDATE_LANES>(k_tab, shared);
}

template <typename Q, typename SharedTest>
KX_DEVICE void test_gs_candidates(uint32_t exponent, int96 k_base, const uint32_t* bit_array,
                                  uint32_t bits_per_block, uint32_t* RES, SharedTest&& shared) {
#if !defined(__CUDACC__)
  if (rt_cpu_device_fast_path()) {
    for_each_gs_group<CPU_FAST_LANES>(
        bit_array, bits_per_block, [&](const uint64_t* k_offsets, unsigned count) {
          cpu_fast_test_candidates<CPU_FAST_LANES, Q>(exponent, k_base, k_offsets, count, RES);
        });
    return;
  }
#else
  (void)exponent, (void)k_base, (void)RES;
#endif
  for_each_gs_group<KX_CANDIDATE_LANES>(bit_array, bits_per_block, shared);
}
