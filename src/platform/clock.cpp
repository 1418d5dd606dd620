// Microsecond clock on CLOCK_MONOTONIC and a millisecond sleep.
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

void clock_read(clock_mark* mark) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  mark->seconds = (int32_t)(uint32_t)now.tv_sec;  // the low 32 bits are enough for differences
  mark->microseconds = (int32_t)(now.tv_nsec / 1000);
}

void clock_start(clock_mark* mark) { clock_read(mark); }

int64_t clock_diff_us(const clock_mark* from, const clock_mark* to) {
  // the seconds difference taken modulo 2^32 stays right across a wrap of the low 32 bits
  const int32_t seconds = (int32_t)((uint32_t)to->seconds - (uint32_t)from->seconds);
  return (int64_t)seconds * 1000000 + ((int64_t)to->microseconds - from->microseconds);
}

int64_t clock_elapsed_us(const clock_mark* mark) {
  clock_mark now;
  clock_read(&now);
  return clock_diff_us(mark, &now);
}

void my_usleep(unsigned long microseconds) {
  const unsigned long ms = microseconds / 1000;
  if (ms == 0) {
    sched_yield();  // a sleep of 0 ms only gives up the time slice
    return;
  }
  timespec left{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
