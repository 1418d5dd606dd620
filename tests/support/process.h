// Running the real korvex binary in a scratch directory, for whole-output tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvex_test {

// A fresh directory under /tmp, removed with its contents at destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;  // empty when missing
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// A signal sent when stdout first contains `pattern` (an empty pattern
// matches at once), after the previous action. Actions fire in order.
struct signal_action {
  std::string pattern;
  int signal;
};

struct run_options {
  std::vector<std::string> args;          // without the program name
  std::string cwd;                         // working directory
  std::map<std::string, std::string> env;  // added to the environment
  std::vector<signal_action> signals;
  double timeout_seconds = 300;            // then SIGKILL (times KORVEX_TEST_TIME_SCALE)
  std::string program;                     // default: the korvex binary
  // The CPU device's start-up self-test runs each kernel in the GPU arithmetic
  // too, which costs seconds per start; runs that are not about the self-test
  // name flavour=fast (unless they name a flavour) and test that one only.
  bool selftest_both_arithmetics = false;
};

struct run_result {
  int exit_code = -1;    // -1 when ended by a signal
  int term_signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

run_result run_program(const run_options& options);

// the path of the korvex binary under test
std::string korvex_binary();

}  // namespace korvex_test
