// The self-test on the real engine: tf() with its class runs and kernels on
// the CPU device.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "core/mystuff.h"
#include "core/params.h"
#include "engine/tf.h"
#include "runtime/runtime.h"
#include "selftest/selftest.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string statistics(int tests, int successful, const std::string& failures = "") {
  return "Self-test statistics\n"
         "  number of tests           " + std::to_string(tests) + "\n" +
         "  successful tests          " + std::to_string(successful) + "\n" + failures + "\n";
}

class SelfTestEngine : public testing::Test {
 protected:
  // The device as the start-up leaves it with the default settings (a
  // smaller GPU sieve).
  static void SetUpTestSuite() {
    mystuff_init(&m_);
    m_.verbosity = 0;
    m_.logging = 0;
    m_.num_streams = 3;
    m_.cpu_streams = 3;
    m_.threads_per_grid = 1 << 16;
    m_.sieve_primes = 25000;
    m_.sieve_primes_adjust = 1;
    m_.sieve_primes_min = 2000;
    m_.sieve_primes_max = m_.sieve_primes_limit = 200000;
    m_.shared_mem_per_mp = 65536;
    m_.gpu_sieving = 1;
    m_.gpu_sieve_size = 16 << 20;
    m_.stop_after_factor = 1;
    m_.selftest_offset = 1234567;
    ASSERT_EQ(rt_set_device(0), RT_SUCCESS);
    for (int i = 0; i < m_.num_streams; ++i) ASSERT_EQ(rt_stream_create(&m_.stream[i]), 0);
    const size_t bytes = (size_t)m_.threads_per_grid * sizeof(uint32_t);
    for (int i = 0; i < m_.num_streams + m_.cpu_streams; ++i)
      ASSERT_EQ(rt_host_alloc((void**)&m_.h_ktab[i], bytes), 0);
    for (int i = 0; i < m_.num_streams; ++i) ASSERT_EQ(rt_malloc((void**)&m_.d_ktab[i], bytes), 0);
    ASSERT_EQ(rt_host_alloc((void**)&m_.h_RES, RES_WORDS * sizeof(uint32_t)), 0);
    ASSERT_EQ(rt_malloc((void**)&m_.d_RES, RES_WORDS * sizeof(uint32_t)), 0);
    sieve_setup();
    gpusieve_setup(&m_);
  }
  void SetUp() override {
    m_.mode = 1;
    m_.gpu_sieving = 1;
  }
  static mystuff_t m_;
};
mystuff_t SelfTestEngine::m_;

TEST_F(SelfTestEngine, ShortFormPasses) {
  ASSERT_EQ(m_.gpu_sieve_min_exp, 1055144u) << "the default GPUSievePrimes";
  for (int gpu_sieving : {0, 1}) {
    m_.gpu_sieving = gpu_sieving;
    CaptureStdout();
    const int r = run_self_test(&m_, 1);
    const std::string out = GetCapturedStdout();
    const int tests = gpu_sieving ? 107 : 55;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, statistics(tests, tests) + "self-test PASSED!\n\n");
  }
}

// A case whose k is wrong: the window around it holds no factor.
int wrong_k_on_first_call(mystuff_t* m, int class_hint, uint64_t k, int kernel) {
  static int calls = 0;
  if (calls++ > 0) return tf(m, class_hint, k, kernel);
  const uint64_t wrong = k + 4620ull * 1000000;  // same class, 4.6e9 further
  return tf(m, class_hint, wrong, kernel);
}

TEST_F(SelfTestEngine, AKernelThatFindsNothingFailsTheSelfTest) {
  m_.gpu_sieving = 0;
  CaptureStdout();
  const int r = run_self_test_with(&m_, 1, wrong_k_on_first_call);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(out, "ERROR: self-test failed for M49635893\n  no factor found\n" +
                     statistics(55, 54, "  no factor found           1\n") +
                     "self-test FAILED!\n  random self-test offset was: 1234567\n\n");
}

// The full form's walk on the edge rows of the table, each on every kernel
// that can take it; the other cases are not run.
int edge_rows_only(mystuff_t* m, int class_hint, uint64_t k, int kernel) {
  static const std::set<int> rows = {0, 210, 1328, 2597, 2613, 2866};
  for (int index : rows) {
    const selftest_case& t = self_test_cases[index];
    if (t.exponent == m->exponent && t.k == k && t.bit_level == m->bit_min)
      return tf(m, class_hint, k, kernel);
  }
  return 0;
}

TEST_F(SelfTestEngine, EdgeRowsOnEveryKernel) {
  m_.mode = 2;
  CaptureStdout();
  const int r = run_self_test_with(&m_, 0, edge_rows_only);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(r, 0);
  for (const char* p : {"M50804297", "M51612269", "M3321933971", "M100043", "M100003", "M500953"})
    EXPECT_NE(out.find(std::string("self-test for ") + p + " passed!\n"), std::string::npos) << p;
  EXPECT_EQ(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("self-test PASSED!\n\n"), std::string::npos);
}

}  // namespace
