// The walk over cases and kernels with a scripted trial factorer in the place
// of tf(), and the statistics and verdict texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/run_record.h"
#include "core/params.h"
#include "output/output.h"
#include "engine/kernel_choice.h"
#include "kernels/kernel_launch.h"
#include "kernels/kernel_table.h"
#include "selftest/selftest.h"
#include "short_form.h"
#include "support/process.h"

namespace {

using selftest_test::short_form_tests;
using selftest_test::table_kernels;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// One recorded call of the trial factorer. The index is not passed by the walk but found again
// from the stage fields and k, which shows that the walk filled them in for a real case.
struct tf_call {
  int index;  // the case whose exponent, levels and k were passed
  int class_hint;
  uint64_t k;
  int kernel;
  kernel_arithmetic arithmetic;  // selected for the launches at the call
};

// what the scripted tf() returns
const stage_result kPassed{};
// Both failures end as finished and differ only in the verdict, so the walk has to look at the
// verdict to tell them from a pass and from each other.
const stage_result kNoFactor{stage_outcome::finished, 0, selftest_verdict::no_factor};
const stage_result kWrongFactor{stage_outcome::finished, 0, selftest_verdict::wrong_factor};
stage_result passed_unless(bool fails) { return fails ? kNoFactor : kPassed; }

// The default result passes each call, so a test only scripts the calls that should end otherwise.
struct script {
  std::vector<tf_call> calls;
  std::function<stage_result(const tf_call&)> result = [](const tf_call&) { return kPassed; };
};
// Shared by scripted_tf and the tests, as the scripted function has no state of its own. A test
// that runs the walk twice must reset it in between, or the calls of the first run are counted
// again.
script g_script;

// Returns the first matching row or -1. The exponent alone would not do, because the table holds
// 2439 different exponents in 2867 rows.
int find_case(uint32_t p, int bit_level, uint64_t k) {
  for (int i = 0; i < (int)std::size(self_test_cases); ++i) {
    const selftest_case& t = self_test_cases[i];
    if (t.exponent == p && t.bit_level == bit_level && t.k == k) return i;
  }
  return -1;
}

// Takes the place of tf(): it checks the fields the walk has set, records the call and answers
// from the script. The checks are EXPECTs because a function that returns a value cannot use the
// ASSERT macros.
stage_result scripted_tf(const tf_parts& run, int class_hint, uint64_t k, int kernel) {
  const int index = find_case(run.stage->exponent, run.stage->bit_min, k);
  EXPECT_GE(index, 0) << "tf() called with fields of no case";
  // Each case covers a single bit level, so a case of level 67 has to arrive as the range 67 to 68
  // in both upper limits.
  EXPECT_EQ(run.stage->bit_max_current, run.stage->bit_min + 1);
  EXPECT_EQ(run.stage->bit_max_total, run.stage->bit_min + 1);
  // The call is recorded before the script is asked, so a script that reads the number of calls
  // sees the current one included. The arithmetic is read here because the walk changes the
  // selection between calls.
  g_script.calls.push_back({index, class_hint, k, kernel, selected_kernel_arithmetic()});
  return g_script.result(g_script.calls.back());
}

class SelfTestWalk : public testing::Test {
 protected:
  // Starts from a fresh record without preparing a device, so the minimum exponent for the GPU
  // sieve is set by hand. Logging is off, and the offset 4711 comes back in the text of a failed
  // run.
  void SetUp() override {
    g_script = script{};
    m_ = run_record{};
    m_.settings.logging = 0;
    m_.stage.selftest_offset = 4711;
    m_.settings.gpu_sieving = 0;
    m_.device.gpu_sieve_min_exp = 1055144;
  }
  // Type 1 is the short form and runs in the quiet mode, type 0 the full form. With cpu_fast_too
  // left false the tests run once, in the device's default arithmetic. The captured text replaces
  // what out held before.
  selftest_result run(int type, std::string* out, bool cpu_fast_too = false) {
    m_.stage.mode = type == 1 ? run_mode::quiet_selftest : run_mode::selftest;
    CaptureStdout();
    const selftest_result r = run_self_test_with(tf_parts_of(&m_), type, scripted_tf, cpu_fast_too);
    *out = GetCapturedStdout();
    EXPECT_EQ(m_.stage.mode, type == 1 ? run_mode::quiet_selftest : run_mode::selftest)
        << "the mode belongs to the caller";
    return r;
  }
  run_record m_;
};

// The whole output of a passed short form in one arithmetic. It has no lines for failures, for
// kernels or for the offset, so an extra line in the output fails the comparison.
std::string passed_text(int tests) {
  const std::string n = std::to_string(tests);
  return "Self-test statistics\n"
         "  number of tests           " +
         n +
         "\n"
         "  successful tests          " +
         n +
         "\n"
         "\n"
         "self-test PASSED!\n\n";
}

// Kernels of the short list, in the order they run (from the kernels' bit
// limits: id 1 up to 71 bits, 2/10 up to 75, 3/11 up to 95, Barrett 4..6
// and 12..14 from 64 bits, the one-level Barrett 7..9 and 15..17 from 65).
// These are the seventeen specified kernels; rows added to the table after
// them run too, in the table's self-test order.
constexpr int kSpecifiedKernels = 17;
// The lists are in running order, and the order is compared too. With the CPU sieve they add up to
// 3 * 9 + 3 * 8 + 2 + 1 + 1 = 55 tests, with the GPU sieve to 3 * 17 + 3 * 16 + 4 + 2 + 2 = 107.
struct short_case_kernels {
  int index;
  std::vector<int> cpu_sieve, with_gpu_sieve;
};
const short_case_kernels kShortKernels[] = {
    {2, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 1, 2, 3, 12, 13, 14, 15, 16, 17, 4, 5, 6, 7, 8, 9}},
    {25, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 1, 2, 3, 12, 13, 14, 15, 16, 17, 4, 5, 6, 7, 8, 9}},
    {57, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 1, 2, 3, 12, 13, 14, 15, 16, 17, 4, 5, 6, 7, 8, 9}},
    {70, {2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 2, 3, 12, 13, 14, 15, 16, 17, 4, 5, 6, 7, 8, 9}},
    {88, {2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 2, 3, 12, 13, 14, 15, 16, 17, 4, 5, 6, 7, 8, 9}},
    {106, {2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 2, 3, 12, 13, 14, 15, 16, 17, 4, 5, 6, 7, 8, 9}},
    {1547, {3, 9}, {11, 3, 17, 9}},
    {1552, {3}, {11, 3}},
    {1556, {3}, {11, 3}},
};

// The row is used without a null check, so the id must be that of a kernel in the table.
bool reads_bits(int id) { return kernel_row_of(id)->input == kernel_input::sieve_bits; }

// Compares the calls twice: against the order taken from the kernel table, which grows with it,
// and against the literal lists for the specified kernels, which do not depend on that helper.
TEST_F(SelfTestWalk, ShortFormRunsEachCaseOnItsKernels) {
  for (bool gpu_sieve : {false, true}) {
    SCOPED_TRACE(gpu_sieve ? "GPU sieve" : "CPU sieve");
    g_script = script{};
    m_.settings.gpu_sieving = gpu_sieve;
    std::string out;
    EXPECT_EQ(run(1, &out), selftest_result::passed);
    std::vector<tf_call> expected;
    for (const short_case_kernels& c : kShortKernels) {
      // The class is the remainder of k by 4620. Case 2 has k = 2822192209735 and so belongs to
      // class 3055.
      const uint64_t k = self_test_cases[c.index].k;
      for (int id : table_kernels(m_, c.index))
        expected.push_back({c.index, (int)(k % 4620), k, id, kernel_arithmetic::device_default});
    }
    // An ASSERT, because the loop below indexes both vectors with the same i.
    ASSERT_EQ(g_script.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      // An equal index means an equal k as well, since scripted_tf found the index by comparing k.
      EXPECT_EQ(g_script.calls[i].index, expected[i].index);
      EXPECT_EQ(g_script.calls[i].kernel, expected[i].kernel);
      EXPECT_EQ(g_script.calls[i].class_hint, expected[i].class_hint);
    }
    // the specified kernels run as they always have: 55 tests, 107 with the GPU sieve
    std::vector<tf_call> specified;
    for (const tf_call& c : g_script.calls)
      if (c.kernel <= kSpecifiedKernels) specified.push_back(c);
    // Runs through the specified calls across the cases. The check inside the loop prevents a read
    // past the end when calls are missing, and the size check after it catches calls left over.
    size_t at = 0;
    for (const short_case_kernels& c : kShortKernels) {
      for (int id : gpu_sieve ? c.with_gpu_sieve : c.cpu_sieve) {
        ASSERT_LT(at, specified.size());
        EXPECT_EQ(specified[at].index, c.index) << at;
        EXPECT_EQ(specified[at].kernel, id) << at;
        ++at;
      }
    }
    EXPECT_EQ(specified.size(), gpu_sieve ? 107u : 55u);
    EXPECT_EQ(out, passed_text((int)expected.size()));
  }
  // the fields hold the last case
  EXPECT_EQ(m_.stage.exponent, 3321928619u);
  EXPECT_EQ(m_.stage.bit_min, 94);
  EXPECT_EQ(m_.stage.bit_max_total, 95);
}

// On the CPU device every test runs in the GPU arithmetic and then with the
// CPU fast kernels; the statistics count both and name each, the full form's
// table adds the CPU fast kernels by input. The assignments afterwards run in
// the device's own arithmetic again.
TEST_F(SelfTestWalk, BothArithmeticsOnTheCpuDevice) {
  m_.settings.gpu_sieving = 1;
  // the CPU fast kernels miss case 57 on the sieve-bit kernels
  g_script.result = [](const tf_call& c) {
    // Only the CPU fast kernels fail here, so the two arithmetics must end with different counts
    // and a mix-up between them shows in the report.
    return passed_unless(c.index == 57 && reads_bits(c.kernel) &&
                         c.arithmetic == kernel_arithmetic::cpu_fast);
  };
  std::string out;
  EXPECT_EQ(run(1, &out, true), selftest_result::failed);
  const int n = short_form_tests(m_);
  // Must hold before the calls are read in pairs below.
  ASSERT_EQ(g_script.calls.size(), 2u * n);
  int missed = 0, specified_missed = 0;  // case 57's sieve-bit kernels
  for (int id : table_kernels(m_, 57)) {
    missed += reads_bits(id);
    specified_missed += reads_bits(id) && id <= kSpecifiedKernels;
  }
  // The two arithmetics alternate test by test: even positions hold the GPU arithmetic, odd ones
  // the CPU fast kernels with the same case and kernel.
  for (size_t i = 0; i < g_script.calls.size(); i += 2) {
    EXPECT_EQ(g_script.calls[i].arithmetic, kernel_arithmetic::gpu) << i;
    EXPECT_EQ(g_script.calls[i + 1].arithmetic, kernel_arithmetic::cpu_fast) << i;
    EXPECT_EQ(g_script.calls[i].kernel, g_script.calls[i + 1].kernel) << i;
    EXPECT_EQ(g_script.calls[i].index, g_script.calls[i + 1].index) << i;
  }
  // The selection outlives the walk, so it has to be put back even after a failed self-test.
  // Otherwise later launches would still run in the arithmetic chosen last.
  EXPECT_EQ(selected_kernel_arithmetic(), kernel_arithmetic::device_default);
  char text[400];
  // The misses lower the total and the line of the CPU fast kernels only. With n = 107 and 8
  // missed that is 214 tests, 206 successful, 107 of 107 and 99 of 107.
  std::snprintf(text, sizeof text,
                "Self-test statistics\n"
                "  number of tests           %d\n"
                "  successful tests          %d\n"
                "  no factor found           %d\n"
                "  GPU arithmetic            %d of %d successful\n"
                "  CPU fast kernels          %d of %d successful\n"
                "\n"
                "self-test FAILED!\n"
                "  random self-test offset was: 4711\n\n",
                2 * n, 2 * n - missed, missed, n, n, n - missed, n);
  EXPECT_EQ(out, text);
  EXPECT_EQ(specified_missed, 8) << "the specified sieve-bit kernels";

  // Clears the calls of the short form before the full form is run and counted.
  g_script = script{};
  g_script.result = [](const tf_call& c) {
    return passed_unless(c.index == 0 && reads_bits(c.kernel) &&
                         c.arithmetic == kernel_arithmetic::cpu_fast);
  };
  EXPECT_EQ(run(0, &out, true), selftest_result::failed);
  // Index 0 counts successes and index 1 failures. Because the script fails only kernels that read
  // sieve bits, ktab[1] stays 0.
  int ktab[2] = {}, gs[2] = {}, gpu_last = 0;  // CPU fast runs: success, fail
  for (const tf_call& c : g_script.calls) {
    // The last kernel's row counts the GPU arithmetic alone, and its failure column is 0 since the
    // script never fails that arithmetic.
    if (c.arithmetic == kernel_arithmetic::gpu) gpu_last += c.kernel == kNumKernels;
    if (c.arithmetic != kernel_arithmetic::cpu_fast) continue;
    (reads_bits(c.kernel) ? gs : ktab)[c.index == 0 && reads_bits(c.kernel)]++;
  }
  int case_0_sieve_bit_kernels = 0;
  for (int id : table_kernels(m_, 0)) case_0_sieve_bit_kernels += reads_bits(id);
  EXPECT_EQ(gs[1], case_0_sieve_bit_kernels);
  EXPECT_GE(gs[1], 8) << "case 0 runs the eight specified sieve-bit kernels";
  char rows[200];
  // The three rows are searched for as one block, which also checks that the CPU fast rows come
  // directly after the last kernel and end the table.
  std::snprintf(rows, sizeof rows,
                "  %-18s | %6d  | %6d\n"
                "  cpu_fast           | %6d  | %6d\n"
                "  cpu_fast_gs        | %6d  | %6d\n\n",
                kernel_display_name(kNumKernels), gpu_last, 0, ktab[0], ktab[1], gs[0], gs[1]);
  EXPECT_NE(out.find(rows), std::string::npos) << out.substr(out.size() - 400);
  EXPECT_EQ(selected_kernel_arithmetic(), kernel_arithmetic::device_default);
}

TEST_F(SelfTestWalk, GpuSieveNeedsTheMinimumExponent) {
  m_.settings.gpu_sieving = 1;
  // Of the nine short cases only 1547 (3321928703) and 1552 (3321931973) reach this minimum.
  m_.device.gpu_sieve_min_exp = 3321928620u;  // above the exponent of case 1556 only
  std::string out;
  run(1, &out);
  int gs_kernels = 0;
  for (const tf_call& c : g_script.calls) {
    // Kernels added after the specified ones are left out, so that the count of 3 stays fixed when
    // the table grows.
    if (!reads_bits(c.kernel) || c.kernel > kSpecifiedKernels) continue;
    ++gs_kernels;
    EXPECT_GE(self_test_cases[c.index].exponent, m_.device.gpu_sieve_min_exp);
  }
  EXPECT_EQ(gs_kernels, 3) << "case 1547: 11 and 17; case 1552: 11";
}

// Case 1552 and case 1556 each run on kernel 3 alone, so the stop requests make two tests and 55 -
// 1 - 1 - 2 = 51 succeed. A stop request is counted under the unknown return values and does not
// end the walk, as case 1556 still runs after 1552.
TEST_F(SelfTestWalk, OutcomesAreCountedAndReported) {
  // case 25 fails on kernel 3 (no factor), case 70 on kernel 9 (wrong
  // factor), cases 1552 and 1556 end with a stop request
  g_script.result = [](const tf_call& c) {
    if (c.index == 25 && c.kernel == 3) return kNoFactor;
    if (c.index == 70 && c.kernel == 9) return kWrongFactor;
    if (c.index == 1552 || c.index == 1556) return stage_result{stage_outcome::quit};
    return kPassed;
  };
  std::string out;
  EXPECT_EQ(run(1, &out), selftest_result::failed);
  EXPECT_EQ(out,
            "Self-test statistics\n"
            "  number of tests           55\n"
            "  successful tests          51\n"
            "  no factor found           1\n"
            "  wrong factor reported     1\n"
            "  unknown return value      2\n"
            "\n"
            "self-test FAILED!\n"
            "  random self-test offset was: 4711\n\n");
}

TEST_F(SelfTestWalk, AbortStopsAtOnceWithoutAReport) {
  g_script.result = [](const tf_call&) {
    // The size includes the current call, so the third call is the one that returns the error.
    return g_script.calls.size() == 3 ? stage_result{stage_outcome::error} : kPassed;
  };
  std::string out;
  EXPECT_EQ(run(1, &out), selftest_result::error);
  EXPECT_EQ(g_script.calls.size(), 3u);
  // The short form prints nothing ahead of its statistics, and an abort leaves those out too.
  EXPECT_EQ(out, "");

  g_script = script{};
  g_script.result = [](const tf_call&) {
    return g_script.calls.size() == 2 ? stage_result{stage_outcome::fatal} : kPassed;
  };
  EXPECT_EQ(run(0, &out), selftest_result::fatal);
  EXPECT_EQ(g_script.calls.size(), 2u);
  // The second call still belongs to the first case. Its header is already out, but the progress
  // line that follows a finished case is not.
  EXPECT_EQ(out, "########## testcase 1/2867 ##########\n");
}

TEST_F(SelfTestWalk, FullFormRunsEveryCaseInOrder) {
  m_.settings.gpu_sieving = 1;
  // every kernel fails the cases whose index is a multiple of 100
  g_script.result = [](const tf_call& c) { return passed_unless(c.index % 100 == 0); };
  std::string out;
  EXPECT_EQ(run(0, &out), selftest_result::failed);

  // Indexed by kernel id. Entry 0 is the row of the unknown kernel, which the report prints
  // although no call may use it.
  int success[kNumKernels + 1] = {}, fail[kNumKernels + 1] = {};
  int last_index = -1;
  for (const tf_call& c : g_script.calls) {
    ASSERT_GE(c.index, last_index) << "cases in ascending order";
    if (c.index != last_index) {
      // The calls of one case follow each other, so the index either stays or grows by exactly
      // one.
      ASSERT_EQ(c.index, last_index + 1) << "no case left out";
      last_index = c.index;
    }
    EXPECT_EQ(c.k, self_test_cases[c.index].k) << "k is passed unchanged";
    EXPECT_EQ(c.class_hint, (int)(c.k % 4620));
    (c.index % 100 == 0 ? fail : success)[c.kernel]++;
  }
  EXPECT_EQ(last_index, 2866);
  std::vector<bool> ran_kernel_3(2867);
  for (const tf_call& c : g_script.calls)
    if (c.kernel == 3) ran_kernel_3[c.index] = true;
  EXPECT_EQ(std::count(ran_kernel_3.begin(), ran_kernel_3.end(), false), 0)
      << "kernel 3 handles every bit level of the table";

  // one header per case, each before the tf() output of its case, and after
  // the case how far the self-test is: the share of the work never falls
  // every case and is all of it after the last
  size_t at = 0;
  // The output is read from the front with at as the position. As the scripted tf() prints
  // nothing, the progress line must follow its header directly.
  double share = 0;
  for (int i = 1; i <= 2867; ++i) {
    const std::string header = "########## testcase " + std::to_string(i) + "/2867 ##########\n";
    ASSERT_EQ(out.compare(at, header.size(), header), 0) << header;
    at += header.size();
    const std::string progress = "self-test: " + std::to_string(i) + "/2867 cases done, ";
    ASSERT_EQ(out.compare(at, progress.size(), progress), 0) << out.substr(at, 100);
    // The conversion stops at the percent sign. The elapsed time and the ETA behind it change from
    // run to run, so the rest of the line is skipped without a comparison.
    const double next = std::stod(out.substr(at + progress.size()));
    EXPECT_GE(next, share) << i;
    share = next;
    at = out.find('\n', at) + 1;
  }
  EXPECT_EQ(share, 100.0);
  int tests = 0, failed = 0;
  for (int id = 0; id <= kNumKernels; ++id) tests += success[id] + fail[id], failed += fail[id];
  // The expected statistics are rebuilt from the recorded calls, so they stay right when kernels
  // are added to the table.
  std::string expected = "Self-test statistics\n  number of tests           " +
                         std::to_string(tests) + "\n  successful tests          " +
                         std::to_string(tests - failed) + "\n  no factor found           " +
                         std::to_string(failed) +
                         "\n\n  kernel             | success |   fail\n"
                         "  -------------------+---------+-------\n";
  for (int id = 0; id <= kNumKernels; ++id) {
    char line[80];
    std::snprintf(line, sizeof line, "  %-18s | %6d  | %6d\n", kernel_display_name(id), success[id],
                  fail[id]);
    expected += line;
  }
  expected += "\nself-test FAILED!\n  random self-test offset was: 4711\n\n";
  EXPECT_EQ(out.substr(at), expected);
  EXPECT_EQ(success[0] + fail[0], 0);
  // A kernel added to the table needs at least one case it can take whose index is not a multiple
  // of 100, or this fails.
  for (int id = 1; id <= kNumKernels; ++id) EXPECT_GT(success[id], 0) << kernel_display_name(id);
}

TEST(SelfTestReport, ProgressLineShowsElapsedTimeAndEta) {
  // The ETA is the elapsed time scaled by the work left over the work done: 61.5 s * 0.75 / 0.25 =
  // 184.5 s. Both times are cut to whole seconds, hence 1m01s and 3m04s. The share is passed in
  // separately and does not follow from the 10 cases.
  EXPECT_EQ(selftest_progress_text(10, 0.25, 61500),
            "self-test: 10/2867 cases done, 25.0% of the work, elapsed  1m01s, ETA  3m04s\n");
  // From an hour on the seconds are dropped. Half the work is done, so the ETA equals the elapsed
  // 7200000 ms.
  EXPECT_EQ(selftest_progress_text(2000, 0.5, 7200000),
            "self-test: 2000/2867 cases done, 50.0% of the work, elapsed  2h00m, ETA  2h00m\n");
  // 90000000 ms are 25 hours, shown in days and hours. With the whole work done the ETA is zero.
  EXPECT_EQ(selftest_progress_text(2867, 1.0, 90000000),
            "self-test: 2867/2867 cases done, 100.0% of the work, elapsed  1d01h, ETA  0m00s\n");
}

TEST(SelfTestReport, Texts) {
  run_record m;
  m = run_record{};
  m.settings.logging = 0;
  // The offset is set for the passed report as well, where it must not appear. The negative value
  // checks that the failed report prints the sign.
  m.stage.selftest_offset = -3;
  selftest_counters c{};
  c.tests = 107;
  c.successful = 107;
  CaptureStdout();
  EXPECT_EQ(report_self_test(tf_parts_of(&m), c, 0), selftest_result::passed);
  EXPECT_EQ(GetCapturedStdout(),
            "Self-test statistics\n"
            "  number of tests           107\n"
            "  successful tests          107\n"
            "\n"
            "self-test PASSED!\n\n");

  // The second report uses type 1 here as the last argument, which adds the table by kernel that
  // the first one lacks. A failure kind with a count of zero gets no line, so only the unknown
  // return value is listed.
  c.tests = 1234567;
  c.successful = 1234566;
  c.other = 1;
  // Seven digits are wider than the six of the column: the row must grow and not lose a digit.
  c.kernel_success[3] = 1234566;
  c.kernel_fail[17] = 1;
  // rows added after the specified ones follow them
  std::string added;
  // Pads each name to the 18 characters of the column. With just the seventeen specified kernels
  // the loop adds nothing.
  for (int id = 18; id <= kNumKernels; ++id)
    added += "  " + std::string(kernel_display_name(id)).append(18, ' ').substr(0, 18) +
             " |      0  |      0\n";
  CaptureStdout();
  EXPECT_EQ(report_self_test(tf_parts_of(&m), c, 1), selftest_result::failed);
  EXPECT_EQ(GetCapturedStdout(), std::string("Self-test statistics\n"
                                             "  number of tests           1234567\n"
                                             "  successful tests          1234566\n"
                                             "  unknown return value      1\n"
                                             "\n"
                                             "  kernel             | success |   fail\n"
                                             "  -------------------+---------+-------\n"
                                             "  UNKNOWN kernel     |      0  |      0\n"
                                             "  71bit_mul24        |      0  |      0\n"
                                             "  75bit_mul32        |      0  |      0\n"
                                             "  95bit_mul32        | 1234566  |      0\n"
                                             "  barrett76_mul32    |      0  |      0\n"
                                             "  barrett77_mul32    |      0  |      0\n"
                                             "  barrett79_mul32    |      0  |      0\n"
                                             "  barrett87_mul32    |      0  |      0\n"
                                             "  barrett88_mul32    |      0  |      0\n"
                                             "  barrett92_mul32    |      0  |      0\n"
                                             "  75bit_mul32_gs     |      0  |      0\n"
                                             "  95bit_mul32_gs     |      0  |      0\n"
                                             "  barrett76_mul32_gs |      0  |      0\n"
                                             "  barrett77_mul32_gs |      0  |      0\n"
                                             "  barrett79_mul32_gs |      0  |      0\n"
                                             "  barrett87_mul32_gs |      0  |      0\n"
                                             "  barrett88_mul32_gs |      0  |      0\n"
                                             "  barrett92_mul32_gs |      0  |      1\n") +
                                     added +
                                     "\n"
                                     "self-test FAILED!\n"
                                     "  random self-test offset was: -3\n\n");
}

TEST(SelfTestReport, GoesToTheLogToo) {
  korvex_test::temp_dir dir;
  run_record m;
  m = run_record{};
  m.settings.logging = 1;
  std::snprintf(m.settings.logfile, sizeof m.settings.logfile, "%s",
                dir.file("korvex.log").c_str());
  // The log is opened before the capture starts, so the captured text holds the report alone.
  ASSERT_EQ(open_log_file(&m.settings), 0);
  selftest_counters c{};
  c.tests = 2;
  c.successful = 1;
  c.no_factor = 1;
  CaptureStdout();
  report_self_test(tf_parts_of(&m), c, 0);
  const std::string out = GetCapturedStdout();
  // Closed before the file is read back, so that no part of the report can still wait in a buffer.
  close_log_file(&m.settings);
  EXPECT_NE(out.find("no factor found           1\n"), std::string::npos);
  // The log must hold the same bytes as the standard output, without a prefix or an extra line.
  EXPECT_EQ(dir.read("korvex.log"), out);
}

}  // namespace
