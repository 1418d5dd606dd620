// "--timertest" and "--sleeptest": console-only checks of the clock and the sleep.
#include "platform/diagnostics.h"

#include <cstdint>
#include <cstdio>

#include "platform/clock.h"

// Takes readings back to back for ten seconds and sorts each by its difference from the one
// before; the first is compared with 0, the start mark itself.
void timer_test() {
  std::printf("checking timer functions\n");
  clock_mark start;
  clock_start(&start);
  unsigned long long measurements = 0, negative = 0, zero = 0, positive = 0;
  // Starts at one second, so 1000000 is printed if no positive step was shorter.
  unsigned long long smallest = 1000000, biggest = 0;
  int64_t previous = 0, t = 0;
  do {
    ++measurements;
    t = clock_elapsed_us(&start);
    if (t == previous) {
      ++zero;
    } else if (t < previous) {
      ++negative;
    } else {
      ++positive;
      const unsigned long long step = (unsigned long long)(t - previous);
      if (step < smallest) smallest = step;
      if (step > biggest) biggest = step;
    }
    // Also taken over after a backward step, so the clock's return to its former value then counts
    // as a positive step.
    previous = t;
  } while (t < 10000000);
  std::printf("  %llu time measurements within ten seconds\n", measurements);
  std::printf("  negative steps: %llu\n", negative);
  std::printf("  zero steps:     %llu\n", zero);
  std::printf("  positive steps: %llu\n", positive);
  std::printf("  smallest (non-zero) time step: %lluusec\n", smallest);
  std::printf("  biggest time step:             %lluusec\n", biggest);
}

void sleep_test() {
  // Doubles from 1000 to 128000, eight durations, all whole milliseconds, so my_usleep drops no
  // remainder.
  for (unsigned us = 1000; us < 256000; us *= 2) {
    // 1000 rounds at 1000 us, but 7 at 128000 (0.9 s); n never reaches 0, which the average
    // divides by.
    const unsigned n = 1000000 / us;  // about one second per duration
    unsigned long long t_min = UINT64_MAX, t_max = 0, sum = 0;
    for (unsigned i = 0; i < n; ++i) {
      clock_mark mark;
      clock_start(&mark);
      my_usleep(us);
      const unsigned long long t = (unsigned long long)clock_elapsed_us(&mark);
      if (t < t_min) t_min = t;
      if (t > t_max) t_max = t;
      sum += t;
    }
    std::printf("my_usleep(%6u): t_min = %6lluus, t_max = %6lluus, t_avg = %6lluus\n", us, t_min,
                t_max, sum / n);
  }
}
