#pragma once

#include <cstdint>
#include <string>

#include "engine/tf.h"
#include "kernels/kernel_table.h"

struct selftest_case {
  uint32_t exponent;
  int32_t bit_level;
  uint64_t k;
};

extern const selftest_case self_test_cases[2867];
extern const int short_test_cases[9];

// The self-test's end: every test passed, one failed, or a class loop ended
// it with an error (error, fatal: no statistics are printed).
enum class selftest_result { passed, failed, error, fatal };

// type 1 short form, 0 full form; the stage's exponent and bit levels are
// set for every case.
selftest_result run_self_test(const tf_parts& run, int type);

// Outcomes of one self-test run; the per-kernel counts (ids 0..kNumKernels) are
// kept by the full form only. On the CPU device every test runs twice: the
// kernel in its GPU arithmetic, then the CPU fast kernel that stands in for
// it; the per-id counts are those of the GPU arithmetic.
struct selftest_counters {
  int32_t tests;
  int32_t successful;
  int32_t no_factor;
  int32_t wrong_factor;
  int32_t other;
  int32_t kernel_success[kNumKernels + 1];
  int32_t kernel_fail[kNumKernels + 1];
  // how many arithmetics ran (1, or 2 on the CPU device); tests and successes
  // of each: [0] GPU arithmetic, [1] CPU fast kernels
  int32_t arithmetics;
  int32_t arithmetic_tests[2];
  int32_t arithmetic_successful[2];
  // full form: CPU fast kernels by input, [0] k table, [1] sieve bits
  int32_t cpu_fast_success[2];
  int32_t cpu_fast_fail[2];
};

// The statistics and the verdict after the last case; full selects the
// per-kernel table. Returns passed or failed.
selftest_result report_self_test(const tf_parts& run, const selftest_counters& counters, int full);

// run_self_test with `tf_function` in the place of tf() (same arguments and
// results), so that the walk over cases and kernels can be checked alone.
// `cpu_fast_too`: each test runs in the GPU arithmetic and again with the CPU
// fast kernels (what run_self_test does on the CPU device); otherwise once,
// in the device's own arithmetic.
using selftest_tf_function = stage_result (*)(const tf_parts& run, int class_hint, uint64_t k_hint,
                                              int kernel);
selftest_result run_self_test_with(const tf_parts& run, int type, selftest_tf_function tf_function,
                                   bool cpu_fast_too = false);

// The full form's line after each case: cases done, the share of the work
// (cases weighted by their candidates), the time elapsed and an ETA.
std::string selftest_progress_text(int cases_done, double work_share, uint64_t elapsed_ms);
