// The entry routine and its three phases.
#pragma once

#include <optional>

#include "core/run_record.h"
#include "engine/tf.h"
#include "runtime/runtime.h"

// run parameters of the entry routine beside the run record
struct run_parameters {
  int device_number = 0;
  unsigned tf_exponent = 1;
  int tf_bit_min = -1;
  int tf_bit_max = -1;
  bool use_worktodo = true;  // false after "-tf"
  int assignment_status = -1;
  int bench = 0;  // 1 after "-bench", 2 after "-bench quick"
};

// A phase's end: nothing when the run goes on, else the exit code.
using phase_end = std::optional<int>;
inline constexpr phase_end kGoOn = std::nullopt;

int korvex_main(int argc, char** argv);

void print_help_text(const char* program_name);
// "--version": name, version and the build (CPU device, or CUDA and its targets)
void print_version_line();
// parses the command line
phase_end parse_command_line(run_record* record, run_parameters* run, int argc, char** argv);
// banner, compile-time section, settings, CUDA versions
phase_end startup_report(run_record* record);
// device selection, buffers, sieves, start-up self-test
phase_end prepare_device(run_record* record, const run_parameters& run, rt_device_prop* deviceinfo);
void print_last_cuda_error(const run_settings* settings);
// self-test path or the assignment loop, then the release; returns the exit code
int run_assignments(run_record* record, run_parameters* run);
void release_resources(run_record* record);
// upper bit level of an assignment's first stage (Stages on or off)
int first_stage_upper_level(const assignment_stage& stage, int stages);
