// The assignment being worked on, its current stage and what the stage has
// found; written by the assignment loop and the self-test, the factors list
// by the class loop.
#pragma once

#include <cstdint>

// 0 normal run; 1 quiet self-test (the start-up one); 2 self-test from -st/-st2
enum class run_mode : int32_t { normal = 0, quiet_selftest = 1, selftest = 2 };

struct assignment_stage {
  uint32_t exponent = 0;
  int32_t bit_min = -1;
  int32_t bit_max_total = -1;
  int32_t bit_max_current = -1;
  char assignment_key[101] = "";
  char factors_string[501] = "";

  run_mode mode = run_mode::normal;
  int32_t selftest_kind = 0;    // 1 after -st, 2 after -st2
  int32_t selftest_offset = 0;  // random offset of the self-test k window

  // worktodo.add: consecutive checks that found it; -1 before the first class loop
  int32_t add_file_state = -1;
  bool add_file_off = false;  // checks stopped: -tf, or a merge that failed
};
