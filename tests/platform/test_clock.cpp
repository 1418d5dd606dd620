// The microsecond clock and the millisecond sleep.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <climits>

#include "platform/clock.h"

namespace {

struct diff_case {
  clock_mark from, to;
  int64_t us;
};

TEST(Clock, DifferenceOfMarks) {
  const diff_case cases[] = {
      {{10, 999900}, {11, 100}, 200},  // across a second boundary
      {{11, 100}, {10, 999900}, -200},
      {{5, 0}, {5, 0}, 0},
      {{0, 0}, {1000, 500000}, 1000500000},
      {{7, 999999}, {8, 0}, 1},
      {{INT32_MAX, 999999}, {INT32_MIN, 0}, 1},  // the low 32 bits of the seconds wrapped
      {{0, 0}, {INT32_MAX, 999999}, (int64_t)INT32_MAX * 1000000 + 999999},
  };
  for (const diff_case& c : cases)
    EXPECT_EQ(clock_diff_us(&c.from, &c.to), c.us)
        << c.from.seconds << "." << c.from.microseconds << " -> " << c.to.seconds << "."
        << c.to.microseconds;
}

TEST(Clock, ReadsTheMonotonicClock) {
  timespec before, after;
  clock_mark mark;
  clock_gettime(CLOCK_MONOTONIC, &before);
  clock_read(&mark);
  clock_gettime(CLOCK_MONOTONIC, &after);
  const int64_t lo = (int64_t)before.tv_sec * 1000000 + before.tv_nsec / 1000;
  const int64_t hi = (int64_t)after.tv_sec * 1000000 + after.tv_nsec / 1000;
  const int64_t read = (int64_t)mark.seconds * 1000000 + mark.microseconds;
  EXPECT_GE(read, lo);
  EXPECT_LE(read, hi);
  EXPECT_GE(mark.microseconds, 0);
  EXPECT_LE(mark.microseconds, 999999);
}

TEST(Clock, ElapsedTimeFollowsARealSleep) {
  clock_mark start;
  clock_start(&start);
  const timespec pause{0, 30 * 1000000};
  nanosleep(&pause, nullptr);
  const int64_t us = clock_elapsed_us(&start);
  EXPECT_GE(us, 30000);
  EXPECT_LT(us, 2000000);
}

// Shortest of a few runs, so a busy machine does not decide the result.
// the best of several tries: a busy machine delays single wake-ups
int64_t shortest_sleep_us(unsigned long request) {
  int64_t best = INT64_MAX;
  for (int i = 0; i < 20; ++i) {
    clock_mark start;
    clock_start(&start);
    my_usleep(request);
    best = std::min(best, clock_elapsed_us(&start));
  }
  return best;
}

TEST(Sleep, WholeMillisecondsOnly) {
  EXPECT_LT(shortest_sleep_us(0), 500);
  EXPECT_LT(shortest_sleep_us(999), 500);  // 0 ms
  const int64_t one_ms = shortest_sleep_us(1500);
  EXPECT_GE(one_ms, 1000);
  EXPECT_LT(one_ms, 1500);  // 1 ms, not 1.5
  EXPECT_GE(shortest_sleep_us(20999), 20000);
}

}  // namespace
