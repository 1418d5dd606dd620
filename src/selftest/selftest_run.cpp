// The walk over the known factors and the report. Kept apart from
// run_self_test() so that it links without the engine's class runs.
#include <iterator>

#include "core/run_settings.h"
#include "core/stage.h"
#include "engine/kernel_choice.h"
#include "engine/tf.h"
#include "kernels/kernel_launch.h"
#include "output/output.h"
#include "selftest/selftest.h"

namespace {

constexpr int kNumCases = (int)std::size(self_test_cases);

// Runs every eligible kernel on one case; passed, or the error that ended it.
selftest_result run_case(const tf_parts& run, int index, bool full, selftest_tf_function tf_function,
             selftest_counters* c) {
  const selftest_case& t = self_test_cases[index];
  if (full)
    print_and_log(run.settings, "########## testcase %d/%d ##########\n", index + 1, kNumCases);
  assignment_stage* stage = run.stage;
  stage->exponent = t.exponent;
  stage->bit_min = t.bit_level;
  stage->bit_max_total = stage->bit_max_current = t.bit_level + 1;
  const int class_hint = (int)(t.k % 4620);

  const kernel_arithmetic both[] = {kernel_arithmetic::gpu, kernel_arithmetic::cpu_fast};
  for (int id : kSelfTestOrder) {
    if (!kernel_is_eligible(tf_kernel_query(run), id)) continue;
    for (int a = 0; a < c->arithmetics; ++a) {
      if (c->arithmetics == 2) select_kernel_arithmetic(both[a]);
      c->tests++;
      c->arithmetic_tests[a]++;
      const stage_result r = tf_function(run, class_hint, t.k, id);
      if (r.outcome == stage_outcome::error) return selftest_result::error;
      if (r.outcome == stage_outcome::fatal) return selftest_result::fatal;
      const bool finished = r.outcome == stage_outcome::finished;
      const bool passed = finished && r.verdict == selftest_verdict::passed;
      if (passed) c->successful++, c->arithmetic_successful[a]++;
      else if (finished && r.verdict == selftest_verdict::no_factor) c->no_factor++;
      else if (finished && r.verdict == selftest_verdict::wrong_factor) c->wrong_factor++;
      else c->other++;  // a stop request
      if (!full) continue;
      if (a == 0)
        (passed ? c->kernel_success : c->kernel_fail)[id]++;
      else
        (passed ? c->cpu_fast_success : c->cpu_fast_fail)[kernel_row_of(id)->input ==
                                                          kernel_input::sieve_bits]++;
    }
  }
  return selftest_result::passed;
}

}  // namespace

selftest_result report_self_test(const tf_parts& run, const selftest_counters& c, int full) {
  const run_settings* m = run.settings;
  print_and_log(m, "Self-test statistics\n");
  print_and_log(m, "  number of tests           %d\n", c.tests);
  print_and_log(m, "  successful tests          %d\n", c.successful);
  if (c.no_factor > 0) print_and_log(m, "  no factor found           %d\n", c.no_factor);
  if (c.wrong_factor > 0) print_and_log(m, "  wrong factor reported     %d\n", c.wrong_factor);
  if (c.other > 0) print_and_log(m, "  unknown return value      %d\n", c.other);
  if (c.arithmetics == 2) {
    print_and_log(m, "  GPU arithmetic            %d of %d successful\n",
                  c.arithmetic_successful[0], c.arithmetic_tests[0]);
    print_and_log(m, "  CPU fast kernels          %d of %d successful\n",
                  c.arithmetic_successful[1], c.arithmetic_tests[1]);
  }
  if (full) {
    print_and_log(m, "\n");
    print_and_log(m, "  kernel             | success |   fail\n");
    print_and_log(m, "  -------------------+---------+-------\n");
    for (int id = 0; id <= kNumKernels; ++id)
      print_and_log(m, "  %-18s | %6d  | %6d\n", kernel_display_name(id), c.kernel_success[id],
                    c.kernel_fail[id]);
    if (c.arithmetics == 2) {
      for (kernel_input input : {kernel_input::k_table, kernel_input::sieve_bits}) {
        const int i = input == kernel_input::sieve_bits;
        print_and_log(m, "  %-18s | %6d  | %6d\n", cpu_fast_kernel_display_name(input),
                      c.cpu_fast_success[i], c.cpu_fast_fail[i]);
      }
    }
  }
  print_and_log(m, "\n");
  if (c.tests == c.successful) {
    print_and_log(m, "self-test PASSED!\n\n");
    return selftest_result::passed;
  }
  print_and_log(m, "self-test FAILED!\n");
  print_and_log(m, "  random self-test offset was: %d\n\n", run.stage->selftest_offset);
  return selftest_result::failed;
}

selftest_result run_self_test_with(const tf_parts& run, int type,
                                   selftest_tf_function tf_function, bool cpu_fast_too) {
  selftest_counters counters{};
  counters.arithmetics = cpu_fast_too ? 2 : 1;
  const bool full = type == 0;
  const int cases = full ? kNumCases : (int)std::size(short_test_cases);
  selftest_result ended = selftest_result::passed;
  for (int i = 0; i < cases && ended == selftest_result::passed; ++i)
    ended = run_case(run, full ? i : short_test_cases[i], full, tf_function, &counters);
  select_kernel_arithmetic(kernel_arithmetic::device_default);  // the assignments' own
  if (ended != selftest_result::passed) return ended;
  return report_self_test(run, counters, full);
}
