// Stop signals as a real process receives them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/child.h"
#include "platform/signals.h"

namespace {

using korvex_test::child;

// Forks a worker that installs the stop handlers, sends it one or two real signals, and compares
// its whole output and exit code with a table of cases. The two sides keep in step through the
// pipe: the first signal goes out only after "ready" was read, the second only after "quit=1". The
// worker prints with write, not stdio, so no text is left in a buffer when _exit ends it.
void say(const char* text) { (void)!write(STDOUT_FILENO, text, strlen(text)); }

// Installs the handlers, then waits for quit to reach 1 and, when
// `wait_again`, for the second signal (which must end the process).
void stoppable_worker(int print_mode, bool wait_again) {
  // Volatile because a handler changes it while the loops below poll it; static so that its
  // address outlives this call.
  static volatile sig_atomic_t quit = 0;
  install_signal_handlers(&quit, print_mode);
  say("ready\n");
  // Bounded at 10000 sleeps of 1 ms, so a signal that never arrives ends in exit code 2, not in a
  // hang.
  for (int i = 0; i < 10000 && quit == 0; ++i) usleep(1000);
  if (quit != 1) _exit(2);
  say("quit=1\n");
  if (!wait_again) _exit(0);
  for (int i = 0; i < 10000 && quit == 1; ++i) usleep(1000);
  _exit(3);  // the second signal should have ended the process
}

const std::string kFirst =
    "korvex will exit once the current class is finished.\n"
    "press ^C again to exit immediately\n";

struct signal_case {
  const char* name;
  int print_mode;
  std::vector<int> signals;
  int exit_code;
  std::string out;  // after "ready\n"
  // GoogleTest finds this by argument-dependent lookup and prints the case by its name.
  friend void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }
};

class StopSignal : public ::testing::TestWithParam<signal_case> {};

TEST_P(StopSignal, CountsAndReports) {
  const signal_case& c = GetParam();
  child worker([&] { stoppable_worker(c.print_mode, c.signals.size() > 1); });
  ASSERT_TRUE(worker.wait_for("ready\n", 10));
  worker.signal(c.signals[0]);
  if (c.signals.size() > 1) {
    // Sent any earlier, the second signal could end the worker before it prints "quit=1".
    ASSERT_TRUE(worker.wait_for("quit=1\n", 10)) << worker.out();
    worker.signal(c.signals[1]);
  }
  // No path of the worker itself exits with 1, so that code shows that the second signal ended it.
  EXPECT_EQ(worker.finish(10), c.exit_code);
  EXPECT_EQ(worker.out(), "ready\n" + c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopSignal,
    ::testing::Values(
        signal_case{"sigint", 0, {SIGINT}, 0, "received signal \"SIGINT\"\n" + kFirst + "quit=1\n"},
        signal_case{
            "sigterm", 0, {SIGTERM}, 0, "received signal \"SIGTERM\"\n" + kFirst + "quit=1\n"},
        signal_case{"compact_sigint",
                    1,
                    {SIGINT},
                    0,
                    "\nreceived signal \"SIGINT\"\n" + kFirst + "quit=1\n"},
        signal_case{"sigint_twice",
                    0,
                    {SIGINT, SIGINT},
                    1,
                    "received signal \"SIGINT\"\n" + kFirst + "quit=1\nkorvex will exit NOW!\n"},
        signal_case{"sigterm_then_sigint",
                    0,
                    {SIGTERM, SIGINT},
                    1,
                    "received signal \"SIGTERM\"\n" + kFirst + "quit=1\nkorvex will exit NOW!\n"},
        signal_case{"sigint_then_sigterm",
                    0,
                    {SIGINT, SIGTERM},
                    1,
                    "received signal \"SIGINT\"\n" + kFirst + "quit=1\nkorvex will exit NOW!\n"},
        signal_case{
            "compact_twice",
            1,
            {SIGINT, SIGINT},
            1,
            "\nreceived signal \"SIGINT\"\n" + kFirst + "quit=1\n\nkorvex will exit NOW!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
