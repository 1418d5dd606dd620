// korvex -bench [quick]
#pragma once

#include "driver/driver.h"

// Prepares the device and runs the benchmark of sieve settings at the -tf
// stage (default M66362159 from 2^70 to 2^71); returns the exit code.
int run_bench_mode(run_record* record, const run_parameters& run, rt_device_prop* deviceinfo);
