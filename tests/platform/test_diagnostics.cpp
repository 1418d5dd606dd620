// "--timertest" and "--sleeptest" output (about ten seconds, both run at once).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "platform/child.h"
#include "platform/diagnostics.h"

namespace {

using korvex_test::child;

// Runs the timer report and the sleep report in two forked children at the same time, so the wait
// is that of the slower one, then parses what each printed. The timer report must match one
// pattern as a whole and its counts must add up; the sleep report is checked line by line.
TEST(Diagnostics, TimerAndSleepTestReports) {
  child timer([] { timer_test(); });
  child sleep([] { sleep_test(); });
  // finish reads to the end of the output, so out() is complete only after it.
  ASSERT_EQ(timer.finish(60), 0);
  ASSERT_EQ(sleep.finish(60), 0);

  // The match keeps iterators into the searched string; out() returns a reference to the child's
  // own buffer, so they stay valid while timer lives.
  std::smatch t;
  ASSERT_TRUE(std::regex_match(timer.out(), t,
                               std::regex("checking timer functions\n"
                                          "  (\\d+) time measurements within ten seconds\n"
                                          "  negative steps: (\\d+)\n"
                                          "  zero steps:     (\\d+)\n"
                                          "  positive steps: (\\d+)\n"
                                          "  smallest \\(non-zero\\) time step: (\\d+)usec\n"
                                          "  biggest time step:             (\\d+)usec\n")))
      << timer.out();
  const auto value = [&](int i) { return std::stoull(t[i].str()); };
  EXPECT_EQ(value(1), value(2) + value(3) + value(4));
  EXPECT_EQ(value(2), 0u);  // a monotonic clock never steps back
  EXPECT_GE(value(4), 1u);
  EXPECT_LE(value(5), value(6));

  std::istringstream lines(sleep.out());
  const std::regex layout(
      "my_usleep\\(([ \\d]{6})\\): t_min = ([ \\d]{6,})us, t_max = ([ \\d]{6,})us, t_avg = "
      "([ \\d]{6,})us");
  unsigned expected_us = 1000;
  // Starts at 1000 and doubles per line, so eight lines leave 1000 * 2^8 = 256000.
  for (std::string line; std::getline(lines, line); expected_us *= 2) {
    std::smatch s;
    ASSERT_TRUE(std::regex_match(line, s, layout)) << line;
    const unsigned long long us = std::stoull(s[1].str()), lo = std::stoull(s[2].str()),
                             hi = std::stoull(s[3].str()), avg = std::stoull(s[4].str());
    EXPECT_EQ(us, expected_us);
    EXPECT_GE(lo, us);
    EXPECT_LE(lo, avg);
    EXPECT_LE(avg, hi);
  }
  EXPECT_EQ(expected_us, 256000u) << "eight durations, 1 ms to 128 ms";
}

}  // namespace
