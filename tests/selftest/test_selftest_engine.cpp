// The self-test on the real engine: tf() with its class runs and kernels on
// the CPU device.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "core/run_record.h"
#include "core/params.h"
#include "engine/tf.h"
#include "kernels/kernel_launch.h"
#include "runtime/runtime.h"
#include "selftest/selftest.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"
#include "short_form.h"
#include "support/device_record.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string statistics(int tests, int successful, const std::string& failures = "") {
  return "Self-test statistics\n"
         "  number of tests           " +
         std::to_string(tests) + "\n" + "  successful tests          " +
         std::to_string(successful) + "\n" + failures + "\n";
}

class SelfTestEngine : public testing::Test {
 protected:
  // The device as the start-up leaves it with the default settings (a
  // smaller GPU sieve).
  static void SetUpTestSuite() {
    m_ = run_record{};
    m_.settings.logging = 0;
    m_.settings.stop_after_factor = 1;
    m_.stage.selftest_offset = 1234567;
    ASSERT_TRUE(korvex_test::prepare_device_record(&m_, 1 << 16, 16 << 20));
  }
  void SetUp() override {
    m_.stage.mode = run_mode::quiet_selftest;
    m_.settings.gpu_sieving = 1;
  }
  static run_record m_;
};
run_record SelfTestEngine::m_;

TEST_F(SelfTestEngine, ShortFormPasses) {
  ASSERT_EQ(m_.device.gpu_sieve_min_exp, 1055144u) << "the default GPUSievePrimes";
  for (int gpu_sieving : {0, 1}) {
    m_.settings.gpu_sieving = gpu_sieving;
    CaptureStdout();
    const selftest_result r = run_self_test(tf_parts_of(&m_), 1);
    const std::string out = GetCapturedStdout();
    // each kernel in its GPU arithmetic and as the CPU fast kernels: the
    // specified seventeen make 55 tests, 107 with the GPU sieve
    const int tests = selftest_test::short_form_tests(m_);
    EXPECT_GE(tests, gpu_sieving ? 107 : 55);
    const std::string n = std::to_string(tests);
    EXPECT_EQ(r, selftest_result::passed);
    // a CPU device configured for one flavour runs and reports one arithmetic
    kernel_arithmetic arithmetics[2];
    const bool both = device_kernel_arithmetics(arithmetics) == 2;
    const std::string all = std::to_string((both ? 2 : 1) * tests);
    EXPECT_EQ(out, "Self-test statistics\n"
                   "  number of tests           " +
                       all + "\n" + "  successful tests          " + all + "\n" +
                       (both ? "  GPU arithmetic            " + n + " of " + n + " successful\n" +
                                   "  CPU fast kernels          " + n + " of " + n + " successful\n"
                             : "") +
                       "\nself-test PASSED!\n\n");
  }
}

// A case whose k is wrong: the window around it holds no factor.
stage_result wrong_k_on_first_call(const tf_parts& run, int class_hint, uint64_t k, int kernel) {
  static int calls = 0;
  if (calls++ > 0) return tf(run, class_hint, k, kernel);
  const uint64_t wrong = k + 4620ull * 1000000;  // same class, 4.6e9 further
  return tf(run, class_hint, wrong, kernel);
}

TEST_F(SelfTestEngine, AKernelThatFindsNothingFailsTheSelfTest) {
  m_.settings.gpu_sieving = 0;
  CaptureStdout();
  const selftest_result r = run_self_test_with(tf_parts_of(&m_), 1, wrong_k_on_first_call);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(r, selftest_result::failed);
  const int tests = selftest_test::short_form_tests(m_);
  EXPECT_EQ(out, "ERROR: self-test failed for M49635893\n  no factor found\n" +
                     statistics(tests, tests - 1, "  no factor found           1\n") +
                     "self-test FAILED!\n  random self-test offset was: 1234567\n\n");
}

// The full form's walk on the edge rows of the table, each on every kernel
// that can take it; the other cases are not run.
stage_result edge_rows_only(const tf_parts& run, int class_hint, uint64_t k, int kernel) {
  static const std::set<int> rows = {0, 210, 1328, 2597, 2613, 2866};
  for (int index : rows) {
    const selftest_case& t = self_test_cases[index];
    if (t.exponent == run.stage->exponent && t.k == k && t.bit_level == run.stage->bit_min)
      return tf(run, class_hint, k, kernel);
  }
  return stage_result{};  // counted as passed
}

TEST_F(SelfTestEngine, EdgeRowsOnEveryKernel) {
  m_.stage.mode = run_mode::selftest;
  CaptureStdout();
  const selftest_result r = run_self_test_with(tf_parts_of(&m_), 0, edge_rows_only);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(r, selftest_result::passed);
  for (const char* p : {"M50804297", "M51612269", "M3321933971", "M100043", "M100003", "M500953"})
    EXPECT_NE(out.find(std::string("self-test for ") + p + " passed!\n"), std::string::npos) << p;
  EXPECT_EQ(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("self-test PASSED!\n\n"), std::string::npos);
}

}  // namespace
