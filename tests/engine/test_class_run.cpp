// Class runs end to end on the CPU device: sieve, stream pipeline or GPU
// sieve segments, kernel and result buffer, checked against GMP over the
// same class members.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "core/run_record.h"
#include "core/params.h"
#include "engine/class_run.h"
#include "engine/kernel_choice.h"
#include "runtime/cpu_device.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"
#include "output/output.h"
#include "support/device_record.h"
#include "support/process.h"
#include "support/kernel_launch_fixture.h"

namespace {

using kernel_testing::known;
using kernel_testing::known_factor;

// the short self-test list and the table's edge rows
const known_factor kKnown[] = {known(0),    known(2),    known(25),   known(57),   known(70),
                               known(88),   known(106),  known(210),  known(1328), known(1547),
                               known(1552), known(1556), known(2597), known(2613), known(2866)};

bool eligible(int id, int b) {
  return kernel_is_eligible(kernel_query{.exponent = 0,
                                         .bit_min = b,
                                         .bit_max_current = b + 1,
                                         .gpu_sieving = 1,
                                         .gpu_sieve_min_exp = 0,
                                         .cc_major = 2},
                            id) != 0;
}

bool reads_bits(int id) { return kernel_row_of(id)->input == kernel_input::sieve_bits; }

mpz_class q_of(uint32_t p, uint64_t k) {
  mpz_class q = mpz_class(std::to_string(k));
  q *= 2;
  q *= p;
  q += 1;
  return q;
}

bool divides_mersenne(uint32_t p, const mpz_class& q) {
  mpz_class r, two = 2, e = p;
  mpz_powm(r.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), q.get_mpz_t());
  return r == 1;
}

class ClassRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    m_.stage.mode = run_mode::quiet_selftest;  // quiet: no progress lines, no results files
    ASSERT_TRUE(korvex_test::prepare_device_record(&m_, 4096, 4 << 20));
  }

  // Runs one class over [k_start, k_max] and returns the reported factors.
  std::set<mpz_class> run_class(int kernel, uint32_t p, int bit_min, uint64_t k_start,
                                uint64_t k_max, int* count) {
    m_.stage.exponent = p;
    m_.stage.bit_min = bit_min;
    m_.stage.bit_max_current = bit_min + 1;
    if (!reads_bits(kernel)) {
      EXPECT_EQ(sieve_start_class(p, k_start, m_.progress.sieve_primes), 0);
    }
    const class_run_result r =
        !reads_bits(kernel)
            ? tf_class(m_.settings, m_.device, m_.stage, &m_.progress, k_start, k_max, kernel)
            : tf_class_gs(m_.settings, m_.device, m_.stage, &m_.progress, k_start, k_max, kernel);
    EXPECT_EQ(r.error, RT_SUCCESS);
    EXPECT_FALSE(r.fatal);
    EXPECT_EQ(rt_get_last_error(), RT_SUCCESS);
    *count = r.factors;
    std::set<mpz_class> found;
    for (int j = 0; j < std::min(*count, RES_MAX_FACTORS); ++j) {
      mpz_class q = 0;
      for (int w = 1; w <= 3; ++w) {
        q <<= kernel_result_word_bits(kernel);
        q += m_.device.h_RES[w + 3 * j];
      }
      found.insert(q);
    }
    return found;
  }

  static run_record m_;
};
run_record ClassRun::m_;

}  // namespace

// Every eligible kernel finds each known factor in a window of its class,
// reports nothing that is not a factor, and misses no factor of the window.
TEST_F(ClassRun, EveryKernelMatchesTheOracleAroundKnownFactors) {
  const uint64_t members = 6000;  // class members on each side of the known k
  for (const auto& f : kKnown) {
    const uint64_t cls = f.k % NUM_CLASSES;
    const uint64_t below = std::min<uint64_t>(f.k / NUM_CLASSES, members);
    const uint64_t k_start = f.k - below * NUM_CLASSES;
    const uint64_t k_max = f.k + members * NUM_CLASSES;
    ASSERT_EQ(k_start % NUM_CLASSES, cls);

    std::set<mpz_class> expected;
    for (uint64_t k = k_start; k <= k_max; k += NUM_CLASSES)
      if (divides_mersenne(f.p, q_of(f.p, k))) expected.insert(q_of(f.p, k));
    ASSERT_TRUE(expected.count(q_of(f.p, f.k))) << f.p;

    for (const kernel_row& row : kKernelTable) {
      const int kernel = row.id;
      if (!eligible(kernel, f.level)) continue;
      if (reads_bits(kernel) && f.p < m_.device.gpu_sieve_min_exp) continue;
      int count = 0;
      const auto found = run_class(kernel, f.p, f.level, k_start, k_max, &count);
      SCOPED_TRACE("kernel " + std::to_string(kernel) + " p " + std::to_string(f.p));
      ASSERT_LE(count, RES_MAX_FACTORS);
      EXPECT_EQ((size_t)count, found.size());
      for (const auto& q : expected) EXPECT_TRUE(found.count(q)) << "missed " << q;
      // the last table or block may reach beyond k_max: those must be true factors
      for (const auto& q : found) {
        EXPECT_TRUE(divides_mersenne(f.p, q)) << "false factor " << q;
        EXPECT_EQ(mpz_class((q - 1) / (2 * mpz_class(f.p)) % NUM_CLASSES), cls);
      }
    }
  }
}

TEST_F(ClassRun, EmptyClassTestsNothing) {
  int count = -1;
  run_class(KERNEL_BARRETT76_MUL32, 66362159, 64, 100 * NUM_CLASSES + 7, 99 * NUM_CLASSES, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(m_.progress.class_grids, 0);
  EXPECT_EQ(m_.progress.cpu_wait, -1.0f);
  run_class(KERNEL_BARRETT76_MUL32_GS, 66362159, 64, 100 * NUM_CLASSES + 7, 99 * NUM_CLASSES,
            &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(m_.progress.class_grids, 0);
  EXPECT_EQ(m_.progress.cpu_wait, -2.0f);
}

// A factor in the second GPU-sieve segment of a class: the sieve's start
// positions for a later segment must be right.
TEST_F(ClassRun, GpuSieveFindsFactorsInLaterSegments) {
  const auto& f = kKnown[1];  // p 49635893, level 67
  const uint64_t segment = (uint64_t)m_.settings.gpu_sieve_size * NUM_CLASSES;
  for (uint64_t offset :
       {segment + 12 * NUM_CLASSES, 2 * segment - NUM_CLASSES, 3 * segment + 999 * NUM_CLASSES}) {
    const uint64_t k_start = f.k - offset;
    int count = 0;
    const auto found =
        run_class(KERNEL_BARRETT76_MUL32_GS, f.p, f.level, k_start, f.k + 10 * NUM_CLASSES, &count);
    EXPECT_TRUE(found.count(q_of(f.p, f.k))) << "offset " << offset;
    EXPECT_GE(m_.progress.class_grids, 2);
  }
}

TEST_F(ClassRun, SharedMemoryNeedFollowsTheSurvivorShare) {
  EXPECT_EQ(gs_dynamic_shared_bytes(82486, 16384), 14417u);
  EXPECT_EQ(gs_dynamic_shared_bytes(310, 32768), 49807u);
  EXPECT_EQ(gs_dynamic_shared_bytes(54, 8192), 16384u);
  EXPECT_EQ(gs_dynamic_shared_bytes(53, 8192), 32768u);
}

// A launch or stream query that fails ends the class run: the error comes
// back to the class loop, and neither a progress line nor a factor of the
// class is reported (its result buffer is not to be trusted).
TEST_F(ClassRun, DeviceFailureEndsTheClassWithoutReports) {
  struct row {
    const char* device;
    int kernel;
    std::string out;  // everything the class run prints
  };
  const row rows[] = {
      // the launch is taken; the final wait of the class finds its failure
      {"fail_launch=0", 4, "per class final cudaDeviceSynchronize failed!\n"},
      {"fail_launch=0", 12, ""},
      {"fail_launch=1", 12, ""},  // the sieve's second kernel
      {"fail_stream_query=0", 4,
       std::string("ERROR: stream 0 reported error 4: ") +
           rt_get_error_string(RT_ERROR_LAUNCH_FAILURE) + "\n"},
  };
  const auto& f = kKnown[1];  // p 49635893, level 67
  const uint64_t k_start = f.k - 100 * NUM_CLASSES, k_max = f.k + 100 * NUM_CLASSES;
  const char* before = std::getenv("KORVEX_CPU_DEVICE");
  const std::string saved = before != nullptr ? before : "";
  m_.stage.mode = run_mode::selftest;  // progress lines and factor lines on the console
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.device) + " kernel " + std::to_string(r.kernel));
    setenv("KORVEX_CPU_DEVICE", r.device, 1);
    rt_cpu_device_reload();
    m_.stage.exponent = f.p;
    m_.stage.bit_min = f.level;
    m_.stage.bit_max_current = f.level + 1;
    if (!reads_bits(r.kernel)) {
      ASSERT_EQ(sieve_start_class(f.p, k_start, m_.progress.sieve_primes), 0);
    }
    testing::internal::CaptureStdout();
    const class_run_result result =
        !reads_bits(r.kernel)
            ? tf_class(m_.settings, m_.device, m_.stage, &m_.progress, k_start, k_max, r.kernel)
            : tf_class_gs(m_.settings, m_.device, m_.stage, &m_.progress, k_start, k_max, r.kernel);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
    EXPECT_EQ(result.error, RT_ERROR_LAUNCH_FAILURE);
    EXPECT_EQ(result.factors, 0);
    EXPECT_FALSE(result.fatal);
    rt_get_last_error();
  }
  if (before != nullptr)
    setenv("KORVEX_CPU_DEVICE", saved.c_str(), 1);
  else
    unsetenv("KORVEX_CPU_DEVICE");
  rt_cpu_device_reload();
  m_.stage.mode = run_mode::quiet_selftest;

  // and the device works again: the factor is found
  int count = 0;
  EXPECT_TRUE(run_class(KERNEL_BARRETT76_MUL32_GS, f.p, f.level, k_start, k_max, &count)
                  .count(q_of(f.p, f.k)));
}

// The class runs' own messages reach the console only; the progress line
// goes to the log too.
TEST_F(ClassRun, OwnMessagesAreConsoleOnly) {
  korvex_test::temp_dir dir;
  m_.settings.verbosity = 3;
  m_.settings.logging = 1;
  std::snprintf(m_.settings.logfile, sizeof m_.settings.logfile, "%s",
                dir.file("korvex.log").c_str());
  ASSERT_EQ(open_log_file(&m_.settings), 0);
  m_.stage.mode = run_mode::selftest;
  std::snprintf(m_.progress.progress_format, sizeof m_.progress.progress_format, "%s", "%M | %C");
  const auto& f = kKnown[1];
  m_.stage.exponent = f.p;
  m_.stage.bit_min = f.level;
  m_.stage.bit_max_current = f.level + 1;
  testing::internal::CaptureStdout();
  const class_run_result r = tf_class_gs(m_.settings, m_.device, m_.stage, &m_.progress,
                                         f.k - 10 * NUM_CLASSES, f.k + 10 * NUM_CLASSES, 12);
  const std::string out = testing::internal::GetCapturedStdout();
  close_log_file(&m_.settings);
  m_.settings.verbosity = 0;
  m_.settings.logging = 0;
  m_.stage.mode = run_mode::quiet_selftest;
  m_.progress.progress_format[0] = '\0';
  EXPECT_EQ(r.factors, 1);
  const std::string shared = "shared_mem_required = 15441 bytes\n";
  const std::string factor = "M49635893 has a factor: ";
  EXPECT_EQ(out.rfind(shared, 0), 0u) << out;
  EXPECT_NE(out.find(factor), std::string::npos) << out;
  const std::string log = dir.read("korvex.log");
  EXPECT_EQ(log.find(shared), std::string::npos) << log;
  EXPECT_EQ(log.find(factor), std::string::npos) << log;
  EXPECT_NE(log.find("49635893   | "), std::string::npos) << "the progress line: " << log;
}

// Deeper when the host waits, shallower when it holds the device up, never
// past the bounds.
TEST(SievePrimesAdjustment, FollowsTheHostsWaitsWithinBounds) {
  struct row {
    int primes;
    float wait;
    int limit, expected;
  };
  const row rows[] = {{25000, 70.0f, 200000, 28125}, {25000, 70.0f, 25000, 25000},
                      {3370, 9.0f, 25000, 3791},     {24000, 9.0f, 25000, 25000},
                      {40000, 9.0f, 25000, 40000},   {25000, 4.0f, 200000, 25000},
                      {25000, 1.0f, 25000, 21875},   {2100, 0.5f, 200000, 2000}};
  for (const row& r : rows)
    EXPECT_EQ(adjusted_sieve_primes(r.primes, r.wait, 2000, r.limit), r.expected)
        << r.primes << " wait " << r.wait << " limit " << r.limit;
}
