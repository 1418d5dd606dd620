#pragma once

#include <cstdint>

struct mystuff_t;

struct selftest_case {
  uint32_t exponent;
  int32_t bit_level;
  uint64_t k;
};

extern const selftest_case self_test_cases[2867];
extern const int short_test_cases[9];

// type 1 short form, 0 full form
int run_self_test(mystuff_t* mystuff, int type);
