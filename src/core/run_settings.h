// Run settings: file names, the command line's verbosity and everything
// korvex.ini sets. Filled at start-up (the driver, then load_settings in
// config/); below the driver they are read only, except that the GPU sieve's
// set-up replaces gpu_sieve_primes by the count it can use.
#pragma once

#include <cstdint>
#include <cstdio>

struct run_settings {
  char workfile[51] = "worktodo.txt";
  char addfile[51] = "worktodo.add";
  char resultfile[51] = "results.txt";
  char jsonresultfile[51] = "results.json.txt";
  char logfile[51] = "korvex.log";
  FILE* logfile_handle = nullptr;  // open while logging is 1

  uint32_t sieve_primes_adjust = 0;
  int32_t sieve_primes_min = 0;
  int32_t sieve_primes_max = 0;

  int32_t num_streams = 0;
  int32_t cpu_streams = 0;
  int32_t threads_per_grid_max = 0;
  int32_t checkpoints = 0;
  int32_t checkpoint_delay = 0;  // seconds
  int32_t stages = 0;
  int32_t stop_after_factor = 0;
  int32_t add_file_delay = 0;  // seconds; 0: worktodo.add is not checked

  int32_t gpu_sieving = 0;
  int32_t gpu_sieve_size = 2047 * 1024 * 1024;  // bits
  int32_t gpu_sieve_primes = 82486;
  int32_t gpu_sieve_process_size = 16 * 1024;  // bits per trial-factoring block

  int32_t print_mode = 0;
  int32_t allow_sleep = 0;
  int32_t timestamp_in_results = 0;
  int32_t verbosity = 1;
  int32_t logging = -1;  // -1 until read

  char v5_user_id[51] = "";
  char computer_id[51] = "";
};
