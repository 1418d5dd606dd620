// Test double for the class loop's work on the device: it records how tf()
// drives a stage and lets a test script what each class run finds.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/tf.h"

namespace engine_test {

struct class_call {
  int class_number;  // progress->class_number at the call
  uint64_t k_min, k_max;
  int kernel;
  bool gpu_sieve;  // a GPU-sieve class run rather than a k-table one
};

struct sieve_call {
  uint32_t exponent;
  uint64_t k_start;
  int sieve_primes;
};

class class_run_double final : public class_runner {
 public:
  std::vector<class_call> calls;
  std::vector<sieve_call> sieve_starts;
  // Called for every class run after h_RES[0] was cleared; may fill h_RES,
  // raise the stop flag or set error. The run returns h_RES[0] factors.
  std::function<void(const tf_parts&, const class_call&)> on_class;
  // handed back by the next class run (set them in on_class for one class)
  rt_error error = 0;
  bool fatal = false;
  int sieve_start_status = 0;  // returned by every CPU sieve class start
  uint64_t ms_per_class = 3;   // added to total_time like a real class run

  int start_cpu_sieve(uint32_t exponent, uint64_t k_start, int sieve_primes) override;
  class_run_result run_ktab_class(const tf_parts& run, uint64_t k_min, uint64_t k_max,
                                  int kernel) override;
  class_run_result run_gpu_sieve_class(const tf_parts& run, uint64_t k_min, uint64_t k_max,
                                       int kernel) override;

 private:
  class_run_result scripted(const tf_parts& run, uint64_t k_min, uint64_t k_max, int kernel,
                            bool gpu_sieve);
};

// the tests' instance, reset at the start of every test
class_run_double& doubles();
void reset_doubles();

}  // namespace engine_test
