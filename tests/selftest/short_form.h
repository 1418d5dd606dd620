// The kernels the self-test runs on a case, from the kernel table: its
// eligible rows in the table's self-test order.
#pragma once

#include <vector>

#include "core/run_record.h"
#include "engine/kernel_choice.h"
#include "kernels/kernel_table.h"
#include "selftest/selftest.h"

namespace selftest_test {

inline std::vector<int> table_kernels(const run_record& m, int index) {
  const selftest_case& t = self_test_cases[index];
  const kernel_query q{t.exponent,
                       t.bit_level,
                       t.bit_level + 1,
                       m.settings.gpu_sieving,
                       m.device.gpu_sieve_min_exp,
                       m.device.cc_major};
  std::vector<int> ids;
  for (int id : kSelfTestOrder)
    if (kernel_is_eligible(q, id)) ids.push_back(id);
  return ids;
}

// tests of the short form in one arithmetic
inline int short_form_tests(const run_record& m) {
  int tests = 0;
  for (int index : short_test_cases) tests += (int)table_kernels(m, index).size();
  return tests;
}

}  // namespace selftest_test
