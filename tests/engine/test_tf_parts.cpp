// k limits, the class filter, the self-test window and the time report.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/tf.h"

namespace {

mpz_class pow2(int e) {
  mpz_class r = 1;
  return r << e;
}

// the largest k with 2kp + 1 < 2^bits, or 1 when there is none or it needs more than 64 bits
uint64_t oracle_k_limit(int bits, uint32_t p) {
  if (bits > 96) return 1;
  mpz_class k = (pow2(bits) - 2) / (2 * mpz_class(p));  // 2kp + 1 <= 2^bits - 1
  if (k == 0 || k >= pow2(64)) return 1;
  const mpz_class q = 2 * k * p + 1, next = 2 * (k + 1) * p + 1;
  EXPECT_TRUE(q < pow2(bits) && next >= pow2(bits));
  return std::stoull(k.get_str());
}

TEST(KLimit, MatchesBigIntegerArithmetic) {
  EXPECT_EQ(k_limit_for_bits(64, 66362159), 9223372036854775807ull / 66362159);
  EXPECT_EQ(k_limit_for_bits(97, 66362159), 1u);
  EXPECT_EQ(k_limit_for_bits(120, 4294967295u), 1u);
  EXPECT_EQ(k_limit_for_bits(1, 3), 1u);
  EXPECT_EQ(k_limit_for_bits(80, 32767), 1u);  // p < 2^15: the limit needs 65 bits
  EXPECT_NE(k_limit_for_bits(80, 32768), 1u);

  std::mt19937_64 rng(5);
  const uint32_t special[] = {1,      2,        3,           11,          65535,       65536,
                              100003, 66362159, 2147483647u, 2147483648u, 4294967291u, 4294967295u};
  for (int bits = 1; bits <= 100; ++bits) {
    for (uint32_t p : special)
      ASSERT_EQ(k_limit_for_bits(bits, p), oracle_k_limit(bits, p)) << bits << " " << p;
    for (int i = 0; i < 200; ++i) {
      const uint32_t p = (uint32_t)(rng() >> (32 + rng() % 32)) | 1;
      ASSERT_EQ(k_limit_for_bits(bits, p), oracle_k_limit(bits, p)) << bits << " " << p;
    }
  }
}

// q = 2kp + 1 can divide M(p) only when q = +-1 mod 8 and none of 3, 5, 7, 11 divides it
bool oracle_candidate(int c, uint32_t p, uint64_t k_base) {
  const unsigned __int128 k = (unsigned __int128)(uint64_t)(k_base + (uint64_t)c);
  const unsigned __int128 q = 2 * k * p + 1;
  const unsigned r8 = (unsigned)(q % 8);
  return (r8 == 1 || r8 == 7) && q % 3 != 0 && q % 5 != 0 && q % 7 != 0 && q % 11 != 0;
}

TEST(ClassFilter, NineHundredSixtyClassesForEveryPrimeAboveEleven) {
  std::mt19937_64 rng(9);
  auto count = [](uint32_t p, uint64_t k_base) {
    int n = 0;
    for (int c = 0; c < NUM_CLASSES; ++c) n += class_is_candidate(c, p, k_base);
    return n;
  };
  EXPECT_EQ(count(66362159, 0), NUM_CANDIDATE_CLASSES);
  for (int i = 0; i < 100; ++i) {
    const uint64_t k_base = (rng() / NUM_CLASSES) * NUM_CLASSES;
    ASSERT_EQ(count(66362159, k_base), NUM_CANDIDATE_CLASSES) << k_base;
    mpz_class p = (unsigned long)(13 + rng() % 4294967000u);
    mpz_nextprime(p.get_mpz_t(), p.get_mpz_t());
    if (p >= pow2(32)) continue;
    ASSERT_EQ(count((uint32_t)p.get_ui(), k_base), NUM_CANDIDATE_CLASSES) << p << " " << k_base;
  }
}

TEST(ClassFilter, EqualsTheDirectDefinition) {
  std::mt19937_64 rng(10);
  for (int i = 0; i < 300; ++i) {
    const uint32_t p = i < 12 ? (uint32_t)(i + 1) : (uint32_t)rng();
    const uint64_t k_base = i % 3 == 0 ? (rng() / NUM_CLASSES) * NUM_CLASSES : rng();
    for (int c = 0; c < NUM_CLASSES; ++c)
      ASSERT_EQ(class_is_candidate(c, p, k_base), oracle_candidate(c, p, k_base))
          << "p " << p << " k_base " << k_base << " c " << c;
  }
}

TEST(SelfTestWindow, NarrowsAroundTheKnownKUnlessItWrapsAround) {
  const uint64_t W = 500000000, W2 = 50000000000ull, top = ~0ull;
  struct row {
    uint64_t k_hint;
    int32_t offset;
    int kind;
    uint64_t k_min, k_max;        // before
    uint64_t want_min, want_max;  // after
  };
  const row rows[] = {
      // r = 67890123: lo = 1233500000000, hi = lo + 4W
      {1234567890123ull, 0, 0, 0, top, 1233500000000ull, 1235500000000ull},
      {1234567890123ull, 0, 1, 0, top, 1233500000000ull, 1235500000000ull},
      // the offset moves the window down (positive) or up (negative)
      {1234567890123ull, 1000, 0, 0, top, 1233499999000ull, 1235499999000ull},
      {1234567890123ull, -1000, 0, 0, top, 1233500001000ull, 1235500001000ull},
      // -st2: W = 5e10, r = 34567890123, lo = 1234567890123 - 34567890123 - 1e11
      {1234567890123ull, 0, 2, 0, top, 1100000000000ull, 1100000000000ull + 4 * W2},
      // the stage limits win where they are narrower
      {1234567890123ull, 0, 0, 1234000000000ull, 1234600000000ull, 1234000000000ull,
       1234600000000ull},
      // small k: lo wraps below zero, k_min stays; hi = lo + 4W wraps back to 2W
      {1000, 0, 0, 0, top, 0, 2 * W},
      {1000, 0, 0, 4620, 3000000000ull, 4620, 2 * W},
      {1000, 0, 0, 4620, 900000000ull, 4620, 900000000ull},
      // k_max below k_min (k_min raised by the window) takes hi even though hi is larger
      {1234567890123ull, 0, 0, 0, 5, 1233500000000ull, 1235500000000ull},
      // hi wraps above 2^64: k_max stays
      {top - 10, 0, 0, 0, top - 5, top - 10 - (top - 10) % W - 2 * W, top - 5},
  };
  for (const row& r : rows) {
    uint64_t k_min = r.k_min, k_max = r.k_max;
    tf_selftest_window(r.k_hint, r.offset, r.kind, &k_min, &k_max);
    EXPECT_EQ(k_min, r.want_min) << r.k_hint << " " << r.offset << " " << r.kind;
    EXPECT_EQ(k_max, r.want_max) << r.k_hint << " " << r.offset << " " << r.kind;
  }

  // away from the ends the window always holds k_hint and spans 4W, or 100 times more for -st2
  std::mt19937_64 rng(4);
  for (int i = 0; i < 10000; ++i) {
    const int kind = (int)(rng() % 3);
    const uint64_t w = kind == 2 ? W2 : W;
    const uint64_t k_hint = 4 * w + rng() % (top / 2);
    const int32_t offset = (int32_t)(rng() % 2000001) - 1000000;
    uint64_t k_min = 0, k_max = top;
    tf_selftest_window(k_hint, offset, kind, &k_min, &k_max);
    ASSERT_LE(k_min, k_hint);
    ASSERT_GE(k_max, k_hint);
    ASSERT_EQ(k_max - k_min, 4 * w);
    ASSERT_EQ((k_min + (uint64_t)(int64_t)offset) % w, 0u);
  }
}

TEST(TimeReport, FieldsFollowTheEstimateOfTheWholeStage) {
  struct row {
    uint64_t elapsed_ms;
    int before_restart;
    const char* text;
  };
  const row rows[] = {
      {3723004, 0, "tf(): total time spent:  1h  2m  3.004s\n\n"},
      {5, 0, "tf(): total time spent:  0.005s\n\n"},
      {60000, 0, "tf(): total time spent:  0.000s\n\n"},
      {60001, 0, "tf(): total time spent:  1m  0.001s\n\n"},
      {90061001, 0, "tf(): total time spent: 1d  1h  1m  1.001s\n\n"},
      {3723004, 480,
       "tf(): time spent since restart:    1h  2m  3.004s\n"
       "      estimated total time spent:  2h  4m  6.008s\n\n"},
      // the estimate decides the fields of both lines
      {30000, 720,
       "tf(): time spent since restart:    0m 30.000s\n"
       "      estimated total time spent:  2m  0.000s\n\n"},
      // a checkpoint that covered all 960 classes: the estimate is the time itself
      {1234, 960,
       "tf(): time spent since restart:    1.234s\n"
       "      estimated total time spent:  1.234s\n\n"},
  };
  for (const row& r : rows) {
    char text[256];
    tf_time_report_text(text, sizeof text, r.elapsed_ms, r.before_restart);
    EXPECT_EQ(std::string(text), r.text) << r.elapsed_ms << " " << r.before_restart;
  }
  char small[20];
  tf_time_report_text(small, sizeof small, 90061001, 500);
  EXPECT_EQ(std::string(small), std::string("tf(): time spent since restart:   ").substr(0, 19));
}

}  // namespace
