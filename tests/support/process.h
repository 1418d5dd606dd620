// Running the real korvex binary in a scratch directory, for whole-output tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvex_test {

// A signal sent when stdout first contains `pattern` (an empty pattern
// matches at once), after the previous action. Actions fire in order.
struct signal_action {
  std::string pattern;
  int signal;
};

struct run_options {
  std::vector<std::string> args;           // without the program name
  std::string cwd;                         // working directory
  std::map<std::string, std::string> env;  // added to the environment
  std::vector<signal_action> signals;
  double timeout_seconds = 300;  // then SIGKILL (times KORVEX_TEST_TIME_SCALE)
  std::string program;           // default: the korvex binary
  // The CPU device's start-up self-test runs each kernel in the GPU arithmetic
  // too, which costs seconds per start; runs that are not about the self-test
  // name flavour=fast (unless they name a flavour) and test that one only.
  bool selftest_both_arithmetics = false;
};

struct run_result {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

run_result run_program(const run_options& options);

// the path of the korvex binary under test
std::string korvex_binary();

}  // namespace korvex_test
