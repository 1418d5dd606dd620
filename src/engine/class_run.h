// Class runs: one residue class of k on the device.
#pragma once

#include <cstdint>

#include "runtime/runtime_types.h"

struct run_settings;
struct device_buffers;
struct assignment_stage;
struct stage_progress;

// What a class run hands back to the class loop.
struct class_run_result {
  int factors = 0;     // h_RES[0]; the factors are in h_RES
  rt_error error = 0;  // first failed launch, copy, wait or query; class not done
  bool fatal = false;  // the run cannot go on; its message is printed
  // numbers the host found not to be factors, taken out of h_RES; in normal
  // work none of the class's factors are reported then and it must run again
  int false_factors = 0;
};

// Both fill the class statistics of `progress` and print the progress line.
// k-table kernels: k tables from the CPU sieve, several streams; also adjusts
// progress->sieve_primes
class_run_result tf_class(const run_settings& settings, const device_buffers& device,
                          const assignment_stage& stage, stage_progress* progress, uint64_t k_min,
                          uint64_t k_max, int kernel);
// sieve-bit kernels, GPU sieve
class_run_result tf_class_gs(const run_settings& settings, const device_buffers& device,
                             const assignment_stage& stage, stage_progress* progress,
                             uint64_t k_min, uint64_t k_max, int kernel);
// SievePrimes for the next class from the share of the last class the host
// waited for a stream (cpu_wait, percent): lower when the host's sieve holds
// the device up, higher when the host waits; within [minimum, limit].
int adjusted_sieve_primes(int primes, float cpu_wait, int minimum, int limit);
// dynamic shared memory per block of the _gs kernels, in bytes
uint32_t gs_dynamic_shared_bytes(int gpu_sieve_primes, uint32_t process_size);
