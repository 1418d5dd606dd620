// The table of known factors, checked row by row with GMP, and its layout.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "selftest/selftest.h"

namespace {

// The product is formed in GMP because q can need up to 95 bits. k goes in as decimal text, so its
// full 64 bits arrive whatever the width of unsigned long. Case 2613 has k = 32 and p = 100003,
// which gives 2 * 32 * 100003 + 1 = 6400193.
mpz_class q_of(const selftest_case& t) {
  mpz_class q = mpz_class(std::to_string(t.k));
  return 2 * q * t.exponent + 1;
}

TEST(SelfTestTable, EveryRowIsAFactorOfItsSize) {
  // Checked first with ASSERT, since the other tests address rows by fixed index up to 2866.
  ASSERT_EQ(std::size(self_test_cases), 2867u);
  for (size_t i = 0; i < std::size(self_test_cases); ++i) {
    const selftest_case& t = self_test_cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": M" << t.exponent << " k=" << t.k);
    // GMP returns 0 for a composite, 1 for a probable prime and 2 for a proven one, so both
    // nonzero answers are accepted.
    ASSERT_NE(mpz_probab_prime_p(mpz_class(t.exponent).get_mpz_t(), 30), 0) << "p not prime";
    ASSERT_GE(t.k, 1u);
    const mpz_class q = q_of(t);
    // The bit length in base 2 is exact. For example 6400193 lies between 2^22 = 4194304 and 2^23
    // = 8388608, so it has 23 bits and belongs to bit level 22.
    ASSERT_EQ(mpz_sizeinbase(q.get_mpz_t(), 2), (size_t)t.bit_level + 1)
        << "2^l <= q < 2^(l+1) fails";
    // q divides 2^p - 1 exactly when 2^p leaves the remainder 1 modulo q. The modular power keeps
    // the numbers near the size of q, where 2^p itself would have millions or even billions of
    // digits for the larger p.
    mpz_class r;
    mpz_powm(r.get_mpz_t(), mpz_class(2).get_mpz_t(), mpz_class(t.exponent).get_mpz_t(),
             q.get_mpz_t());
    ASSERT_EQ(r, 1) << "q does not divide 2^p - 1";
  }
}

// k and q are kept as decimal text, because most of these q do not fit in 64 bits and cannot be
// written as integer literals.
struct named_row {
  int index;
  uint32_t exponent;
  int bit_level;
  const char* k;
  const char* q;
};

// Pins the rows that other tests refer to by number. Inserting or removing a row before one of
// them shifts the indices and fails here.
TEST(SelfTestTable, NamedRowsAtTheirIndices) {
  const named_row rows[] = {
      {2, 49635893, 67, "2822192209735", "280164061095680036711"},
      {25, 51375383, 69, "6940180143997", "713108825973682051703"},
      {57, 47644171, 70, "24735972078953", "2357049767161724465927"},
      {70, 51038681, 71, "40470748619263", "4131147257219509424207"},
      {88, 53076719, 73, "120985819416700", "12843060680329859614601"},
      {106, 53123843, 74, "341136139967028", "36244925482468841297209"},
      {1547, 3321928703u, 90, "216815004777177520", "1440487975220776246028713121"},
      {1552, 3321931973u, 92, "1239904465059470560", "8237756571893033199432429761"},
      {1556, 3321928619u, 94, "5842180456452690237", "38814612911305349835664385407"},
      {0, 50804297, 67, "1777608657747", "180620316395899877719"},
      {210, 51612269, 90, "17856408109488433059", "1843219477441396918859201743"},
      {1328, 3321933971u, 32, "1", "6643867943"},
      {2597, 100043, 17, "1", "200087"},
      {2613, 100003, 22, "32", "6400193"},
      {2866, 500953, 79, "895189023449202923", "896895253727897103771239"},
  };
  for (const named_row& r : rows) {
    SCOPED_TRACE(r.index);
    const selftest_case& t = self_test_cases[r.index];
    EXPECT_EQ(t.exponent, r.exponent);
    EXPECT_EQ(t.bit_level, r.bit_level);
    EXPECT_EQ(std::to_string(t.k), r.k);
    EXPECT_EQ(q_of(t).get_str(), r.q);
  }
  // The order counts as well as the members, since the short form runs the cases in this order.
  // The comparison with both end iterators also fails on a different length.
  const int short_list[] = {2, 25, 57, 70, 88, 106, 1547, 1552, 1556};
  EXPECT_TRUE(std::equal(std::begin(short_list), std::end(short_list), std::begin(short_test_cases),
                         std::end(short_test_cases)));
}

// The five index ranges are inclusive and join without a gap: 679 + 641 + 237 + 1040 + 270 rows
// make 2867.
TEST(SelfTestTable, FiveRuns) {
  struct run {
    int first, last;
    uint32_t exponent_min, exponent_max;
    int level_min, level_max;
    bool ascending;
  };
  const run runs[] = {
      {0, 678, 43996961, 60009997, 26, 90, false},
      {679, 1319, 332192857, 800009933, 29, 84, false},
      {1320, 1556, 3321928097u, 3321933971u, 32, 94, true},
      {1557, 2596, 53000183, 59099087, 63, 87, true},
      {2597, 2866, 100003, 500957, 17, 79, false},
  };
  for (const run& r : runs) {
    SCOPED_TRACE(r.first);
    const selftest_case* b = self_test_cases + r.first;
    // One past the last row, because the standard algorithms take a half-open range.
    const selftest_case* e = self_test_cases + r.last + 1;
    auto by_exponent = [](const selftest_case& x, const selftest_case& y) {
      return x.exponent < y.exponent;
    };
    auto by_level = [](const selftest_case& x, const selftest_case& y) {
      return x.bit_level < y.bit_level;
    };
    // the exponents lie in the run's range (runs 1 and 4 do not reach its ends)
    EXPECT_GE(std::min_element(b, e, by_exponent)->exponent, r.exponent_min);
    EXPECT_LE(std::max_element(b, e, by_exponent)->exponent, r.exponent_max);
    EXPECT_EQ(std::min_element(b, e, by_level)->bit_level, r.level_min);
    EXPECT_EQ(std::max_element(b, e, by_level)->bit_level, r.level_max);
    // Equal neighbouring levels still count as ascending. For the other runs no order is required.
    if (r.ascending) {
      EXPECT_TRUE(std::is_sorted(b, e, by_level));
    }
  }
}

TEST(SelfTestTable, WholeTableFigures) {
  std::set<uint32_t> exponents;
  uint64_t k_min = ~0ull, k_max = 0;
  int bands[9] = {};
  const int band_upper[9] = {29, 39, 49, 59, 62, 69, 79, 89, 94};
  for (const selftest_case& t : self_test_cases) {
    exponents.insert(t.exponent);
    k_min = std::min(k_min, t.k);
    k_max = std::max(k_max, t.k);
    ASSERT_GE(t.bit_level, 17);
    // This bound also keeps the band search below inside its nine entries, the last of which is
    // 94.
    ASSERT_LE(t.bit_level, 94);
    int b = 0;
    while (t.bit_level > band_upper[b]) ++b;
    ++bands[b];
  }
  EXPECT_EQ(exponents.size(), 2439u);
  EXPECT_EQ(*exponents.begin(), 100003u);
  EXPECT_EQ(*exponents.rbegin(), 3321933971u);
  EXPECT_EQ(k_min, 1u);
  // This value lies above 2^63, so k has to stay an unsigned 64-bit number wherever it is passed
  // on.
  EXPECT_EQ(k_max, 17856408109488433059ull);
  // The bands have inclusive upper ends, so level 67 passes 29, 39, 49, 59 and 62 and is counted
  // under 69. The nine counts add up to 2867.
  const int expected_bands[9] = {170, 566, 417, 287, 43, 1053, 243, 76, 12};
  for (int b = 0; b < 9; ++b)
    EXPECT_EQ(bands[b], expected_bands[b]) << "band up to " << band_upper[b];
}

}  // namespace
