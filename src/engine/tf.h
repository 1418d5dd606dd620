// The class loop: one stage of one assignment.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "core/params.h"
#include "core/run_record.h"
#include "engine/class_run.h"
#include "engine/kernel_choice.h"
#include "engine/stage_result.h"

// The parts of the run the class loop works with.
struct tf_parts {
  const run_settings* settings;
  const device_buffers* device;
  assignment_stage* stage;  // writes factors_string, add_file_state, add_file_off
  stage_progress* progress;
  const volatile sig_atomic_t* quit;  // stop signals received
};

inline tf_parts tf_parts_of(run_record* record) {
  return {&record->settings, &record->device, &record->stage, &record->progress, &record->quit};
}

// The class loop's work on the device: the real class runs, or a test's.
class class_runner {
 public:
  virtual ~class_runner() = default;
  // the CPU sieve's start of a class; 0, or non-zero after its message
  virtual int start_cpu_sieve(uint32_t exponent, uint64_t k_start, int sieve_primes) = 0;
  virtual class_run_result run_ktab_class(const tf_parts& run, uint64_t k_min, uint64_t k_max,
                                          int kernel) = 0;
  virtual class_run_result run_gpu_sieve_class(const tf_parts& run, uint64_t k_min, uint64_t k_max,
                                               int kernel) = 0;
};

// sieve_start_class, tf_class and tf_class_gs
class_runner& device_class_runner();

// One stage: normal work finishes with its factor count, the self-test
// modes with the verdict on their single class.
stage_result tf(const tf_parts& run, int class_hint, uint64_t k_hint, int kernel);
stage_result tf(const tf_parts& run, int class_hint, uint64_t k_hint, int kernel,
                class_runner& runner);

kernel_query tf_kernel_query(const tf_parts& run);
uint64_t k_limit_for_bits(int bits, uint32_t p);
bool class_is_candidate(int c, uint32_t p, uint64_t k_base);

// Pieces of tf() with their own tests.
// Self-test modes: narrows [*k_min, *k_max] to the window around k_hint.
void tf_selftest_window(uint64_t k_hint, int32_t selftest_offset, int selftest_kind,
                        uint64_t* k_min, uint64_t* k_max);
// The time report: elapsed_ms since the start of tf(), classes_before_restart
// the candidate classes a resumed checkpoint already covered (0 without one).
// Writes at most size - 1 characters; 256 bytes always suffice.
void tf_time_report_text(char* out, size_t size, uint64_t elapsed_ms, int classes_before_restart);
