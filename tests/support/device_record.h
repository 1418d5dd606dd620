// A run record with the device prepared as the start-up leaves it, for tests
// that run real class runs: three streams and three CPU streams, both sieves
// set up, the CPU sieve's default prime counts.
#pragma once

#include "core/run_record.h"

namespace korvex_test {

// false when the device refused a step
bool prepare_device_record(run_record* m, int threads_per_grid, int gpu_sieve_size_bits);

}  // namespace korvex_test
