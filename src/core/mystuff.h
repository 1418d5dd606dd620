// The central state record of a korvex run. Exactly one instance lives in
// the entry routine and is passed by reference to nearly every routine.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "core/int_types.h"
#include "runtime/runtime_types.h"

struct mystuff_t {
  rt_stream stream[10];     // one per num_streams
  uint32_t* h_ktab[15];     // pinned k tables, num_streams + cpu_streams of them
  uint32_t* d_ktab[10];     // device k tables, one per stream
  uint32_t* h_RES;          // pinned result buffer, RES_WORDS words
  uint32_t* d_RES;          // device result buffer

  uint32_t exponent;
  int32_t bit_min;
  int32_t bit_max_total;
  int32_t bit_max_current;

  int32_t sieve_primes;
  uint32_t sieve_primes_adjust;
  int32_t sieve_primes_limit;
  int32_t sieve_primes_min;
  int32_t sieve_primes_max;

  char workfile[51];
  char addfile[51];
  char resultfile[51];
  char jsonresultfile[51];
  char logfile[51];
  FILE* logfile_handle;

  int32_t num_streams;
  int32_t cpu_streams;
  int32_t cc_major;
  int32_t cc_minor;
  int32_t shared_mem_per_mp;
  int32_t checkpoints;
  int32_t checkpoint_delay;
  int32_t mode;  // 0 normal, 1 quiet self-test, 2 self-test from -st/-st2
  int32_t stages;
  int32_t stop_after_factor;
  int32_t threads_per_grid_max;
  int32_t threads_per_grid;
  int32_t add_file_delay;
  int32_t add_file_state;

  int32_t gpu_sieving;
  int32_t gpu_sieve_size;          // bits
  int32_t gpu_sieve_primes;
  int32_t gpu_sieve_process_size;  // bits per trial-factoring block
  uint32_t gpu_sieve_min_exp;
  uint8_t* d_sieve_bits;
  uint8_t* d_pinfo;
  int32_t* d_rowinfo;

  int32_t print_mode;
  int32_t allow_sleep;
  int32_t timestamp_in_results;
  volatile sig_atomic_t quit;  // stop signals received; raised by the signal handler
  int32_t verbosity;
  int32_t logging;
  int32_t selftest_kind;
  int32_t selftest_offset;

  char progress_header[256];
  char progress_format[256];

  int32_t class_number;
  int32_t class_grids;
  uint64_t class_time;   // ms
  uint64_t total_time;   // ms
  float cpu_wait;        // percent; -1 not measured, -2 GPU-sieve class run
  int32_t header_countdown;
  int32_t classes_done;
  double ghz_days;
  char kernel_name[32];

  char v5_user_id[51];
  char computer_id[51];
  char assignment_key[101];
  char factors_string[501];

  // set by a class run when a factor line could not be written to the
  // results file; the class loop then stops before the class counts as done
  int32_t results_write_failed;
};

// Zero the record and store the start values.
inline void mystuff_init(mystuff_t* m) {
  *m = mystuff_t{};
  m->bit_min = -1;
  m->bit_max_total = -1;
  m->bit_max_current = -1;
  std::snprintf(m->workfile, sizeof m->workfile, "%s", "worktodo.txt");
  std::snprintf(m->addfile, sizeof m->addfile, "%s", "worktodo.add");
  std::snprintf(m->resultfile, sizeof m->resultfile, "%s", "results.txt");
  std::snprintf(m->jsonresultfile, sizeof m->jsonresultfile, "%s", "results.json.txt");
  std::snprintf(m->logfile, sizeof m->logfile, "%s", "korvex.log");
  m->add_file_state = -1;
  m->gpu_sieve_size = 2047 * 1024 * 1024;
  m->gpu_sieve_primes = 82486;
  m->gpu_sieve_process_size = 16 * 1024;
  m->verbosity = 1;
  m->logging = -1;
}
