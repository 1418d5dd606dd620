// Test double for the class runs, the CPU sieve's class start and the
// runtime's last error, linked into the engine tests only: it records how
// tf() drives a stage and lets a test script what each class run finds.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/runtime_types.h"

struct mystuff_t;

namespace engine_test {

struct class_call {
  int class_number;  // mystuff->class_number at the call
  uint64_t k_min, k_max;
  int kernel;
  bool gpu_sieve;  // tf_class_gs rather than tf_class
};

struct sieve_call {
  uint32_t exponent;
  uint64_t k_start;
  int sieve_primes;
};

struct class_run_double {
  std::vector<class_call> calls;
  std::vector<sieve_call> sieve_starts;
  // Called for every class run after h_RES[0] was cleared; may fill h_RES,
  // raise quit, or set pending_error. The run returns h_RES[0].
  std::function<void(mystuff_t*, const class_call&)> on_class;
  rt_error pending_error = 0;  // handed out once by the last-error query
  uint64_t ms_per_class = 3;   // added to total_time like a real class run
};

// reset at the start of every test
class_run_double& doubles();
void reset_doubles();

}  // namespace engine_test
