// Test double: see class_run_double.h.
#include "class_run_double.h"

#include "core/device_buffers.h"
#include "core/stage_progress.h"

namespace engine_test {

// The instance is built on the first call and is the same object from then on, so a reference
// taken before reset_doubles() stays valid.
class_run_double& doubles() {
  static class_run_double instance;
  return instance;
}

// Assigning a fresh object drops the recorded calls and the on_class script and restores the
// defaults.
void reset_doubles() { doubles() = class_run_double{}; }

int class_run_double::start_cpu_sieve(uint32_t exponent, uint64_t k_start, int sieve_primes) {
  sieve_starts.push_back({exponent, k_start, sieve_primes});
  return sieve_start_status;
}

class_run_result class_run_double::run_ktab_class(const tf_parts& run, uint64_t k_min,
                                                  uint64_t k_max, int kernel) {
  return scripted(run, k_min, k_max, kernel, false);
}

class_run_result class_run_double::run_gpu_sieve_class(const tf_parts& run, uint64_t k_min,
                                                       uint64_t k_max, int kernel) {
  return scripted(run, k_min, k_max, kernel, true);
}

class_run_result class_run_double::scripted(const tf_parts& run, uint64_t k_min, uint64_t k_max,
                                            int kernel, bool gpu_sieve) {
  const class_call call{run.progress->class_number, k_min, k_max, kernel, gpu_sieve};
  calls.push_back(call);
  // Cleared before on_class runs, so that a count the script stores survives until it is read
  // below; without a script the class reports 0 factors.
  run.device->h_RES[0] = 0;
  if (on_class) on_class(run, call);
  run.progress->total_time += ms_per_class;
  class_run_result result;
  result.factors = (int)run.device->h_RES[0];
  result.error = error;
  result.results_write_failed = results_write_failed;
  result.fatal = fatal;
  // Cleared only after being copied into the result, so a scripted failure hits one class and the
  // next succeeds again.
  error = 0;
  results_write_failed = fatal = false;
  return result;
}

}  // namespace engine_test
