// The entry routine and its three phases.
#pragma once

#include "core/mystuff.h"
#include "runtime/runtime.h"

// run parameters of the entry routine beside mystuff
struct run_parameters {
  int device_number = 0;
  unsigned tf_exponent = 1;
  int tf_bit_min = -1;
  int tf_bit_max = -1;
  bool use_worktodo = true;  // false after "-tf"
  int assignment_status = -1;
  int bench = 0;  // 1 after "-bench", 2 after "-bench quick"
};

int korvex_main(int argc, char** argv);

void print_help_text(const char* program_name);
// parses the command line; returns -1 to go on, otherwise the exit code
int parse_command_line(mystuff_t* mystuff, run_parameters* run, int argc, char** argv);
// banner, compile-time section, settings, CUDA versions; -1 to go on, else exit code
int startup_report(mystuff_t* mystuff);
// device selection, buffers, sieves, start-up self-test; -1 to go on, else exit code
int prepare_device(mystuff_t* mystuff, const run_parameters& run, rt_device_prop* deviceinfo);
void print_last_cuda_error(mystuff_t* mystuff);
// self-test path or the assignment loop, then the release; returns the exit code
int run_assignments(mystuff_t* mystuff, run_parameters* run);
void release_resources(mystuff_t* mystuff);
// upper bit level of an assignment's first stage (reads exponent, bit_min,
// bit_max_total and stages)
int first_stage_upper_level(const mystuff_t* mystuff);
