// Whole factoring runs of the real binary on the CPU device: the factors it
// reports, and its result records, against a brute-force GMP trial factorer.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/process.h"

using korvex_test::run_options;
using korvex_test::run_program;
using korvex_test::temp_dir;

namespace {

// every factor q = 2kp + 1 of M(p) with 2^bit_min <= q < 2^bit_max
std::set<std::string> oracle_factors(uint32_t p, int bit_min, int bit_max) {
  std::set<std::string> factors;
  const mpz_class lo = mpz_class(1) << bit_min, hi = mpz_class(1) << bit_max;
  const mpz_class two = 2, e = p;
  for (mpz_class k = 1;; ++k) {
    const mpz_class q = 2 * k * p + 1;
    if (q >= hi) break;
    if (q < lo) continue;
    mpz_class r;
    mpz_powm(r.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), q.get_mpz_t());
    if (r == 1) factors.insert(q.get_str());
  }
  return factors;
}

std::set<std::string> reported_factors(const std::string& out, uint32_t p) {
  std::set<std::string> factors;
  std::string pattern = "M";
  pattern += std::to_string(p) + " has a factor: ([0-9]+)[ \n]";
  const std::regex line(pattern);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    factors.insert((*it)[1]);
  return factors;
}

struct factoring_case {
  uint32_t p;
  int bit_min, bit_max;
  std::string settings;  // extra korvex.ini lines
  std::string device;    // KORVEX_CPU_DEVICE
  std::string kernel;    // expected display name
};

}  // namespace

TEST(Factoring, ReportsExactlyTheOracleFactorsWithEveryKindOfRun) {
  // A CPU-sieve stage tests at least one full k table per class (about 80000
  // candidates with 5 multiprocessors and GridSize 0), so those cases are few.
  const std::vector<factoring_case> cases = {
      {100003, 1, 36, "SieveOnGPU=0\n", "", "75bit_mul32"},
      // the shared (GPU) arithmetic through the whole pipeline, start-up self-test included
      {66362159, 20, 45, "SieveOnGPU=0\n", "cc=1.3,flavour=shared", "71bit_mul24"},
      {66362159, 20, 45, "SieveOnGPU=1\n", "flavour=shared", "75bit_mul32_gs"},
      {100003, 1, 36, "SieveOnGPU=1\nGPUSievePrimes=310\n", "", "75bit_mul32_gs"},
      {66362159, 20, 45, "SieveOnGPU=1\n", "", "75bit_mul32_gs"},
      {4294967291U, 33, 44, "SieveOnGPU=1\nGPUSievePrimes=5000\n", "", "75bit_mul32_gs"},
  };
  for (const auto& c : cases) {
    std::string trace = "M";
    trace += std::to_string(c.p) + " " + std::to_string(c.bit_min) + "-" +
             std::to_string(c.bit_max) + " " + c.settings + c.device;
    SCOPED_TRACE(trace);
    temp_dir dir;
    dir.write("korvex.ini", "StopAfterFactor=0\nGridSize=0\nStages=0\n" + c.settings);
    run_options o;
    o.args = {"-tf", std::to_string(c.p), std::to_string(c.bit_min), std::to_string(c.bit_max)};
    o.cwd = dir.path();
    o.env["KORVEX_CPU_DEVICE"] = c.device.empty() ? "mp=5" : "mp=5," + c.device;
    // the first run as a user starts it: the self-test in both arithmetics
    o.selftest_both_arithmetics = &c == &cases.front();
    const auto r = run_program(o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (o.selftest_both_arithmetics) {
      EXPECT_NE(r.out.find("  CPU fast kernels "), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("Using GPU kernel \"" + c.kernel + "\"\n"), std::string::npos) << r.out;

    const auto expected = oracle_factors(c.p, c.bit_min, c.bit_max);
    const auto found = reported_factors(r.out, c.p);
    // whole classes are run, from k_min rounded down to a class start to the
    // end of the last full table or sieve block: factors just outside the
    // range may be reported too, but they must be true factors of M(p)
    for (const auto& q : expected) EXPECT_TRUE(found.count(q)) << "missed " << q;
    for (const auto& q : found)
      if (!expected.count(q)) {
        mpz_class qq(q), rr, two = 2, e = c.p;
        mpz_powm(rr.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), qq.get_mpz_t());
        EXPECT_TRUE(rr == 1 &&
                    (qq < (mpz_class(1) << c.bit_min) || qq >= (mpz_class(1) << c.bit_max)))
            << "false factor " << q;
      }

    // one result record per stage, in both files
    const std::string results = dir.read("results.txt");
    const std::string json = dir.read("results.json.txt");
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << json;
    const std::string head = found.empty() ? "no factor for M" : "found ";
    EXPECT_NE(results.find(head), std::string::npos) << results;
    EXPECT_EQ(reported_factors(results, c.p), found);
  }
}
