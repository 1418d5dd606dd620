// Microsecond clock and millisecond sleep on the monotonic clock.
#pragma once

#include <cstdint>

struct clock_mark {
  int32_t seconds;
  int32_t microseconds;  // 0..999999
};

void clock_read(clock_mark* mark);
void clock_start(clock_mark* mark);
int64_t clock_elapsed_us(const clock_mark* mark);  // callers treat it as unsigned
// sleeps microseconds / 1000 whole milliseconds
void my_usleep(unsigned long microseconds);
// elapsed microseconds between two marks (signed differences, 64-bit)
int64_t clock_diff_us(const clock_mark* from, const clock_mark* to);
