// The CPU sieve against brute force: prime table, per-exponent lists, and
// the stream of k tables against a byte-per-position oracle sieve.
#include <gmp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/params.h"
#include "sieve/sieve.h"
#include "sieve_oracle.h"

namespace {

using sieve_oracle::primes_below;

constexpr int TABLE_PRIMES = SIEVE_PRIMES_UPPER + SIEVE_PRIMES_EXTRA;

// odd primes, enough for every list
const std::vector<uint32_t>& odd_primes() {
  static const std::vector<uint32_t> primes = [] {
    std::vector<uint32_t> all = primes_below(2800000);
    return std::vector<uint32_t>(all.begin() + 1, all.end());
  }();
  return primes;
}

class CpuSieve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sieve_setup(); }
  static void TearDownTestSuite() { sieve_free(); }
};

// The sieving primes of an exponent, derived from the rule: leave out exp and
// every prime that could itself be a factor of M(exp).
std::vector<uint32_t> expected_list(uint32_t exp, int n) {
  std::vector<uint32_t> list;
  for (uint32_t p : odd_primes()) {
    if ((int)list.size() == n) break;
    const bool factor_form = p % (2ull * exp) == 1 && (p % 8 == 1 || p % 8 == 7);
    if (p != exp && !factor_form) list.push_back(p);
  }
  return list;
}

std::vector<int32_t> current_list(int n) {
  const int32_t* list = sieve_view_prime_list();
  return std::vector<int32_t>(list, list + n);
}

bool contains(const std::vector<int32_t>& v, int32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST_F(CpuSieve, PrimeTableIsTheOddPrimes) {
  const int32_t* table = sieve_view_prime_table();
  for (int i = 0; i < TABLE_PRIMES; ++i)
    ASSERT_EQ((uint32_t)table[i], odd_primes()[i]) << "index " << i;
  EXPECT_EQ(table[0], 3);
  EXPECT_EQ(table[TABLE_PRIMES - 1], 2750479);
}

TEST_F(CpuSieve, ModDivideAgainstBruteForce) {
  // every a, c for small primes: the result r is the unique r in [0, b) with r a = c
  for (int b : {13, 17, 251, 1597, 1601}) {
    for (int a = 1; a < b; ++a) {
      for (int c = 0; c < b; c += (b > 300 ? 97 : 1)) {
        const int r = mod_divide(a, b, c);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, b);
        ASSERT_EQ((long long)r * a % b, c) << a << " " << b << " " << c;
      }
    }
  }
  std::mt19937 rng(7);
  for (int b : {65521, 1000003, 2750479}) {
    for (int i = 0; i < 2000; ++i) {
      const int a = 1 + (int)(rng() % (b - 1)), c = (int)(rng() % b);
      const int r = mod_divide(a, b, c);
      ASSERT_TRUE(r >= 0 && r < b);
      ASSERT_EQ((long long)r * a % b, c);
    }
    EXPECT_EQ(mod_divide(1, b, 12345), 12345);
    EXPECT_EQ(mod_divide(777, b, 0), 0);
  }
}

TEST_F(CpuSieve, PrimeListsLeaveOutExponentAndFactorFormPrimes) {
  struct Case {
    uint32_t exp;
    int n;
    std::vector<int32_t> absent, present;
  };
  const Case cases[] = {
      {100043, 25000, {200087}, {200063, 200117}},  // 200087 = 2 * 100043 + 1, 7 mod 8
      {100019, 200000, {1800343}, {2000381}},       // 1800343 is 7 mod 8, 2000381 is 5 mod 8
      {100003, 25000, {100003}, {99991, 100019}},   // the exponent itself
      {4294967291u, 200000, {}, {2750159}},         // nothing to leave out below 2^32
  };
  const std::vector<uint32_t>& table_primes = odd_primes();
  for (const Case& c : cases) {
    for (int32_t p : c.absent)
      ASSERT_TRUE(std::binary_search(table_primes.begin(), table_primes.end(), (uint32_t)p));
    for (int32_t p : c.present)
      ASSERT_TRUE(std::binary_search(table_primes.begin(), table_primes.end(), (uint32_t)p));
    sieve_start_class(c.exp, 0, c.n);
    const std::vector<int32_t> got = current_list(c.n);
    const std::vector<uint32_t> want = expected_list(c.exp, c.n);
    ASSERT_EQ(got, std::vector<int32_t>(want.begin(), want.end())) << c.exp;
    for (int32_t p : c.absent) EXPECT_FALSE(contains(got, p)) << c.exp << " keeps " << p;
    for (int32_t p : c.present) EXPECT_TRUE(contains(got, p)) << c.exp << " lacks " << p;
    EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + 8),
              (std::vector<int32_t>{3, 5, 7, 11, 13, 17, 19, 23}));
  }
  // 100003 takes the next table prime instead: its list ends one prime later
  sieve_start_class(100003, 0, 25000);
  const int32_t last_skipping = current_list(25000).back();
  sieve_start_class(4294967291u, 0, 25000);  // nothing of the table left out
  const int32_t* table = sieve_view_prime_table();
  EXPECT_EQ(current_list(25000).back(), table[24999]);
  EXPECT_EQ(last_skipping, table[25000]);
}

TEST_F(CpuSieve, ExhaustedPrimeTableIsReported) {
  // for a tiny exponent a quarter of all primes have the factor form
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sieve_start_class(3, 0, SIEVE_PRIMES_UPPER), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR: SIEVE_PRIMES_EXTRA is too small, contact the author!\n");
  // a usable exponent afterwards
  EXPECT_EQ(sieve_start_class(66362159, 4620, SIEVE_PRIMES_UPPER), 0);
}

TEST_F(CpuSieve, FailedStartOffsetIsReported) {
  // 13 divides the (composite) exponent, so no position of 13 exists
  const uint32_t exp = 13 * 7919;
  ::testing::internal::CaptureStdout();
  sieve_start_class(exp, 4620, 2000);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, out.find("  jj=")),
            "calculation of k_init[4] failed!\n  k_start= 4620\n  exp= 102947\n  ii= 0\n");
  EXPECT_NE(out.find("  p= 13\n  check= 0\n"), std::string::npos) << out;
}

// ---- the stream of k tables --------------------------------------------

struct Stream {
  std::vector<uint64_t> positions;  // class positions of all entries, in order
  std::vector<uint32_t> first_table;
};

// Fills tables with the given counts (cycled) until `cover` positions are
// passed; converts every table with the caller's k_base rule.
Stream run_stream(uint32_t exp, uint64_t k_start, int n, const std::vector<int>& counts,
                  uint64_t cover) {
  Stream out;
  sieve_start_class(exp, k_start, n);
  uint64_t k_base = k_start;
  for (size_t call = 0; (k_base - k_start) / NUM_CLASSES <= cover; ++call) {
    const int count = counts[call % counts.size()];
    std::vector<uint32_t> table(count + 16, 0xDEADBEEF);
    sieve_next_ktab(table.data(), count, n);
    for (int e = count; e < count + 16; ++e)
      EXPECT_EQ(table[e], 0xDEADBEEF) << "written past the table";
    for (int e = 1; e < count; ++e) EXPECT_LT(table[e - 1], table[e]) << "not ascending at " << e;
    for (int e = 0; e < count; ++e)
      out.positions.push_back((k_base - k_start) / NUM_CLASSES + table[e]);
    if (call == 0) out.first_table.assign(table.begin(), table.begin() + count);
    k_base += (uint64_t)NUM_CLASSES * ((uint64_t)table[count - 1] + 1);
  }
  return out;
}

std::vector<uint32_t> sieving_primes(uint32_t exp, int n) {
  std::vector<uint32_t> list = expected_list(exp, n);
  return std::vector<uint32_t>(list.begin() + 4, list.end());  // 13 onward
}

std::vector<uint64_t> oracle_survivors(uint32_t exp, uint64_t k_start, int n, uint64_t count) {
  const std::vector<uint8_t> alive =
      sieve_oracle::sieve_positions(exp, k_start, sieving_primes(exp, n), count);
  std::vector<uint64_t> out;
  for (uint64_t s = 0; s < count; ++s)
    if (alive[s]) out.push_back(s);
  return out;
}

struct StreamCase {
  uint32_t exp;
  uint64_t k_start;
  int n;
  std::vector<int> counts;
  uint64_t cover;  // positions to pass at least
};

// the instruction-set forms of the sieve this CPU runs
std::vector<const char*> supported_forms() {
  const std::string chosen = sieve_form_name();
  std::vector<const char*> forms;
  for (const char* f : {"x86-64", "avx2", "avx512", "avx512-vbmi2"})
    if (sieve_use_form(f)) forms.push_back(f);
  sieve_use_form(chosen.c_str());
  return forms;
}

// with helper threads sieving ahead, and in every instruction-set form, the
// stream must not change; the long cases pass several rounds of every
// helper's runs
TEST_F(CpuSieve, StreamEqualsOracleSurvivors) {
  const uint64_t block = SIEVE_SIZE;
  const StreamCase cases[] = {
      // word path, tables spanning several blocks
      {100043, 0 + 1, 25000, {100000}, 4 * block},
      {100019, 4620ull * 1000003 + 2053, 200000, {1 << 17, 77777}, 5 * block},
      {332192831, 4620ull * 376202232 + 6, 25000, {65536}, 3 * block},
      {4294967291u, 4620ull * 123456789 + 4619, 2000, {1 << 20}, 6 * block},
      {66362159, 4620ull * 9 + 1, 25000, {1 << 20, 3}, 40 * block},
      {100043, 4620ull * 2 + 1, 200000, {1 << 19}, 30 * block},
      // lists that end among the primes of few hits per block (p of about
      // 55000 and 27500: at most 4 and 8 hits) and among those with more
      {100043, 4620ull * 3 + 1, 5600, {1 << 18}, 3 * block},
      {66362159, 4620ull * 41 + 1, 3000, {99991}, 3 * block},
      // strand primes only
      {100043, 4620ull * 5 + 77, SIEVE_SPLIT, {12345}, 2 * block},
      // the pattern's primes only: most pairs of words hold more than 32
      // survivors, and odd numbers of words are gathered
      {100043, 4620ull * 11 + 1, 8, {1000, 77, 4096}, 2 * block},
      // bit path only (at most 33 entries), and counts around the 34-entry switch
      {100043, 4620ull * 77 + 1, 2000, {1, 7, 33}, 2 * block},
      {1000003, 4620ull * 999 + 241, 25000, {34, 35, 33, 1000, 2, 68}, 3 * block},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "exp " << c.exp << " k_start " << c.k_start << " n " << c.n);
    std::vector<uint64_t> want;
    for (const char* form : supported_forms()) {
      ASSERT_TRUE(sieve_use_form(form));
      for (int helpers : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << form << ", " << helpers << " helpers");
        ASSERT_EQ(sieve_set_helpers(helpers), 0);
        const Stream s = run_stream(c.exp, c.k_start, c.n, c.counts, c.cover);
        if (want.empty()) want = oracle_survivors(c.exp, c.k_start, c.n, s.positions.back() + 1);
        ASSERT_LE(s.positions.size(), want.size());
        EXPECT_TRUE(std::equal(s.positions.begin(), s.positions.end(), want.begin()));
        // the first table holds the class's own positions
        EXPECT_EQ(s.first_table[0], want[0]);
      }
    }
  }
  sieve_set_helpers(0);
  sieve_setup();  // the widest form again
}

TEST_F(CpuSieve, OracleAgreesWithTrialDivision) {
  // the oracle's marking against direct division of q by every list prime
  const uint32_t exp = 100043;
  const uint64_t k_start = 4620ull * 31 + 1;
  const std::vector<uint32_t> primes = sieving_primes(exp, 25000);
  const std::vector<uint8_t> alive =
      sieve_oracle::sieve_positions(exp, k_start, primes, 2 * SIEVE_SIZE);
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    const uint64_t s = i < 200 ? SIEVE_SIZE - 100 + i : rng() % (2 * SIEVE_SIZE);
    ASSERT_EQ(alive[s] == 0, sieve_oracle::has_divisor(exp, k_start + 4620 * s, primes)) << s;
  }
}

TEST_F(CpuSieve, RepeatedStartReproducesTheStream) {
  // with helpers, the class in between is left while they are sieving ahead
  for (int helpers : {0, 2}) {
    ASSERT_EQ(sieve_set_helpers(helpers), 0);
    const Stream a = run_stream(100043, 4620ull * 17 + 1, 25000, {30000, 5}, 2 * SIEVE_SIZE);
    run_stream(332192831, 6, 200000, {999}, SIEVE_SIZE);  // another class in between
    const Stream b = run_stream(100043, 4620ull * 17 + 1, 25000, {30000, 5}, 2 * SIEVE_SIZE);
    EXPECT_TRUE(a.positions == b.positions) << helpers << " helpers";
  }
  sieve_set_helpers(0);
}

TEST_F(CpuSieve, FirstEntryIsZeroWhenPositionZeroSurvives) {
  const uint32_t exp = 100043;
  const std::vector<uint32_t> primes = sieving_primes(exp, 2000);
  int with_zero = 0, without_zero = 0;
  for (uint64_t c = 1; c < 4620 && (with_zero < 3 || without_zero < 3); c += 2) {
    const uint64_t k_start = 4620ull * 1000 + c;
    const bool zero_survives = !sieve_oracle::has_divisor(exp, k_start, primes);
    sieve_start_class(exp, k_start, 2000);
    uint32_t table[40];
    sieve_next_ktab(table, 40, 2000);
    const std::vector<uint64_t> want = oracle_survivors(exp, k_start, 2000, 4000);
    EXPECT_EQ(table[0], want[0]);
    EXPECT_EQ(table[0] == 0, zero_survives);
    (zero_survives ? with_zero : without_zero)++;
  }
  EXPECT_GE(with_zero, 3);
  EXPECT_GE(without_zero, 3);
}

TEST_F(CpuSieve, TableEndingAtTheLastPositionOfABlock) {
  // a class whose position 193153 survives; the first table ends exactly there
  const uint32_t exp = 100043;
  const int n = 25000;
  for (uint64_t c = 1;; c += 2) {
    const uint64_t k_start = 4620ull * 3 + c;
    const std::vector<uint64_t> want = oracle_survivors(exp, k_start, n, 2 * SIEVE_SIZE);
    const auto last = std::find(want.begin(), want.end(), (uint64_t)SIEVE_SIZE - 1);
    if (last == want.end()) continue;
    const int count = (int)(last - want.begin()) + 1;
    for (int helpers : {0, 2}) {
      ASSERT_EQ(sieve_set_helpers(helpers), 0);
      sieve_start_class(exp, k_start, n);
      std::vector<uint32_t> first(count), second(50);
      sieve_next_ktab(first.data(), count, n);
      EXPECT_EQ(first.back(), (uint32_t)SIEVE_SIZE - 1);
      sieve_next_ktab(second.data(), 50, n);
      // the next table counts from the first position of the next block
      for (int e = 0; e < 50; ++e)
        EXPECT_EQ(second[e] + (uint64_t)SIEVE_SIZE, want[count + e])
            << e << ", " << helpers << " helpers";
    }
    sieve_set_helpers(0);
    break;
  }
}

// ---- factors of M(p) survive ---------------------------------------------

uint64_t pow2_mod(uint64_t e, uint64_t m) {
  unsigned __int128 r = 1, b = 2 % m;
  for (; e; e >>= 1, b = b * b % m)
    if (e & 1) r = r * b % m;
  return (uint64_t)r;
}

TEST_F(CpuSieve, NeverRemovesAFactorOfTheMersenneNumber) {
  // factors q = 2kp + 1 with small k found by direct powering (checked with GMP)
  struct Factor {
    uint32_t p;
    uint64_t k;
  };
  std::vector<Factor> factors;
  for (uint32_t p : {100043u, 100129u, 100151u, 100169u, 100183u, 100207u, 100267u, 100271u}) {
    for (uint64_t k = 1; k < 300000; ++k) {
      const uint64_t q = 2 * k * p + 1;
      if ((q % 8 != 1 && q % 8 != 7) || q % 3 == 0 || q % 5 == 0 || q % 7 == 0) continue;
      if (pow2_mod(p, q) == 1) factors.push_back({p, k});
    }
  }
  ASSERT_GE(factors.size(), 3u);
  ASSERT_EQ(factors[0].p, 100043u);
  ASSERT_EQ(factors[0].k, 1u);
  for (const Factor& f : factors) {
    mpz_t m, q;
    mpz_inits(m, q, nullptr);
    mpz_ui_pow_ui(m, 2, f.p);
    mpz_sub_ui(m, m, 1);
    mpz_set_ui(q, 2 * f.k * f.p + 1);
    ASSERT_TRUE(mpz_divisible_p(m, q)) << f.p << " " << f.k;
    mpz_clears(m, q, nullptr);
    for (int n : {2000, 25000, SIEVE_PRIMES_UPPER}) {
      // the class of k starts at k mod 4620; k is its position k / 4620
      const uint64_t position = f.k / 4620;
      const Stream s = run_stream(f.p, f.k % 4620, n, {4096}, position);
      EXPECT_TRUE(std::binary_search(s.positions.begin(), s.positions.end(), position))
          << "M" << f.p << " k=" << f.k << " removed with n=" << n;
    }
  }
}

}  // namespace
