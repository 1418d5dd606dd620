// The walk over the known factors and the report. Kept apart from
// run_self_test() so that it links without the engine's class runs.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "core/run_settings.h"
#include "core/stage.h"
#include "engine/kernel_choice.h"
#include "engine/tf.h"
#include "kernels/kernel_launch.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/text.h"
#include "platform/clock.h"
#include "selftest/selftest.h"

namespace {

constexpr int kNumCases = (int)std::size(self_test_cases);

// Sets the stage to case `index`.
void enter_case(const tf_parts& run, int index) {
  const selftest_case& t = self_test_cases[index];
  assignment_stage* stage = run.stage;
  stage->exponent = t.exponent;
  stage->bit_min = t.bit_level;
  stage->bit_max_total = stage->bit_max_current = t.bit_level + 1;
}

// What a case costs, for the full form's ETA: its kernels' candidates times
// the exponent's bits (one squaring each), plus a fixed cost per class run.
// The cases differ by orders of magnitude: a low bit level holds a few k,
// a CPU-sieve kernel tests at least one whole k table, the window of -st2 is
// a hundred times that of -st.
double case_work(const tf_parts& run, int index) {
  enter_case(run, index);
  const selftest_case& t = self_test_cases[index];
  const assignment_stage* stage = run.stage;
  uint64_t k_min = k_limit_for_bits(stage->bit_min, t.exponent);
  uint64_t k_max = k_limit_for_bits(stage->bit_max_current, t.exponent);
  tf_selftest_window(t.k, stage->selftest_offset, stage->selftest_kind, &k_min, &k_max);
  k_min -= k_min % NUM_CLASSES;
  const double raw = k_max > k_min ? (double)((k_max - k_min) / NUM_CLASSES + 1) : 1.0;
  constexpr double kSurvivors = 0.2;       // of the raw k, after either sieve
  constexpr double kClassRunCost = 1.0e6;  // the set-up of a class run, in candidate bits
  const double table = std::max(run.device->threads_per_grid, 1);
  const double block = std::max(run.settings->gpu_sieve_process_size, 1);
  double candidates = 0;
  int kernels = 0;
  for (int id : kSelfTestOrder) {
    if (!kernel_is_eligible(tf_kernel_query(run), id)) continue;
    ++kernels;
    candidates += kernel_row_of(id)->input == kernel_input::sieve_bits
                      ? std::ceil(raw / block) * block * kSurvivors
                      : std::ceil(raw * kSurvivors / table) * table;
  }
  int bits = 0;
  while (bits < 32 && (t.exponent >> bits) != 0) ++bits;
  return candidates * bits + kernels * kClassRunCost;
}

// Runs every eligible kernel on one case; passed, or the error that ended it.
selftest_result run_case(const tf_parts& run, int index, bool full,
                         selftest_tf_function tf_function, selftest_counters* c) {
  const selftest_case& t = self_test_cases[index];
  if (full)
    print_and_log(run.settings, "########## testcase %d/%d ##########\n", index + 1, kNumCases);
  const int class_hint = (int)(t.k % 4620);
  enter_case(run, index);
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
      if (passed)
        c->successful++, c->arithmetic_successful[a]++;
      else if (finished && r.verdict == selftest_verdict::no_factor)
        c->no_factor++;
      else if (finished && r.verdict == selftest_verdict::wrong_factor)
        c->wrong_factor++;
      else
        c->other++;  // a stop request
      if (!full) continue;
      if (a == 0)
        (passed ? c->kernel_success : c->kernel_fail)[id]++;
      else
        (passed ? c->cpu_fast_success
                : c->cpu_fast_fail)[kernel_row_of(id)->input == kernel_input::sieve_bits]++;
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

std::string selftest_progress_text(int cases_done, double work_share, uint64_t elapsed_ms) {
  std::string text;
  append_format(text, "self-test: %d/%d cases done, %.1f%% of the work, elapsed ", cases_done,
                kNumCases, work_share * 100);
  append_duration(text, elapsed_ms / 1000);
  text += ", ETA ";
  if (work_share > 0 && cases_done > 0) {
    append_duration(text, (uint64_t)((double)elapsed_ms * (1 - work_share) / work_share) / 1000);
  } else {
    text += "  n.a.";  // nothing done yet to go by
  }
  text += "\n";
  return text;
}

selftest_result run_self_test_with(const tf_parts& run, int type, selftest_tf_function tf_function,
                                   bool cpu_fast_too) {
  selftest_counters counters{};
  counters.arithmetics = cpu_fast_too ? 2 : 1;
  const bool full = type == 0;
  const int cases = full ? kNumCases : (int)std::size(short_test_cases);
  // the full form runs for hours: after each case, how far it is and how long it has to go
  std::vector<double> work;
  double total_work = 0, work_done = 0;
  if (full) {
    for (int i = 0; i < cases; ++i) work.push_back(case_work(run, i));
    for (double w : work) total_work += w;
  }
  clock_mark start;
  clock_start(&start);
  selftest_result ended = selftest_result::passed;
  for (int i = 0; i < cases && ended == selftest_result::passed; ++i) {
    ended = run_case(run, full ? i : short_test_cases[i], full, tf_function, &counters);
    if (!full || ended != selftest_result::passed) continue;
    work_done += work[i];
    print_and_log(run.settings, "%s",
                  selftest_progress_text(i + 1, work_done / total_work,
                                         (uint64_t)clock_elapsed_us(&start) / 1000)
                      .c_str());
  }
  select_kernel_arithmetic(kernel_arithmetic::device_default);  // the assignments' own
  if (ended != selftest_result::passed) return ended;
  return report_self_test(run, counters, full);
}
