// The host's factor check against GMP: its modular power on random moduli of
// every size, its verdict on every k of small ranges against a brute-force
// search, and the reports a faulty device could make.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/params.h"
#include "engine/factor_check.h"
#include "support/gmp_oracle.h"

namespace {

mpz_class to_mpz(u128 v) {
  mpz_class hi = oracle::from_u64((uint64_t)(v >> 64)), lo = oracle::from_u64((uint64_t)v);
  return (hi << 64) + lo;
}

u128 random_below_bits(std::mt19937_64& rng, int bits) {
  u128 v = ((u128)rng() << 64) | rng();
  // A shift by 128 would be undefined, so full width returns early. Below that the mask keeps the
  // low bits, giving 0 to 7 for bits = 3.
  return bits >= 128 ? v : v & (((u128)1 << bits) - 1);
}

}  // namespace

TEST(FactorCheck, PowerOfTwoModQAgreesWithGmp) {
  std::mt19937_64 rng(14);
  int checked = 0;
  for (int bits = 2; bits <= 127; ++bits) {
    for (int i = 0; i < 60; ++i) {
      // odd and even moduli with exactly `bits` bits, the largest ones included
      u128 q = random_below_bits(rng, bits - 1) | ((u128)1 << (bits - 1));
      if (i == 0) q = ((u128)1 << bits) - 1;
      if (q < 2) continue;
      // The first rounds pin the edges of the exponent: 0, where the result is 1, then 1, 2 and
      // the 32-bit maximum. Later rounds draw it at random.
      const uint32_t p = i < 3 ? (uint32_t)i : i == 3 ? 0xFFFFFFFFu : (uint32_t)rng();
      ASSERT_EQ(to_mpz(host_pow2_mod(p, q)), oracle::pow2_mod(p, to_mpz(q)))
          << "p " << p << " bits " << bits;
      ++checked;
    }
  }
  // 126 sizes of 60 rounds make 7560 checks, so this bound fails if many rounds are ever skipped.
  EXPECT_GT(checked, 7000);
}

TEST(FactorCheck, VerdictOnEveryKOfARangeMatchesBruteForce) {
  // (p, first k, last k): the ranges hold factors of these M(p)
  struct range {
    uint32_t p;
    uint64_t k_first, k_last;
  };
  for (const range& r : {range{45247207u, 260000u, 280000u}, range{100003u, 1, 40000},
                         range{3321928097u, 1, 20000}, range{1000211u, 1, 40000}}) {
    const auto ks = oracle::factor_ks(r.p, r.k_first, r.k_last);
    const std::set<uint64_t> factors(ks.begin(), ks.end());
    int found = 0;
    for (uint64_t k = r.k_first; k <= r.k_last; ++k) {
      const u128 q = 2 * (u128)k * r.p + 1;
      const bool is_factor = host_verify_factor(r.p, k % NUM_CLASSES, q);
      // Both directions count: a factor that is refused and a non-factor that is accepted each
      // stop the test at the k concerned.
      ASSERT_EQ(is_factor, factors.count(k) == 1) << "M" << r.p << " k " << k;
      found += is_factor;
    }
    // Every verdict has matched by now, so a difference here means the oracle returned a k outside
    // the range.
    EXPECT_EQ(found, (int)factors.size());
    if (r.p == 45247207u) {
      EXPECT_EQ(found, 1);  // 24374851399729
    }
  }
}

TEST(FactorCheck, FalseReportsOfAFaultyDeviceAreRefused) {
  // M45247207 has the factor 24374851399729 = 2 * 269352 * p + 1
  const uint32_t p = 45247207u;
  const uint64_t k = 269352u;
  const u128 q = 2 * (u128)k * p + 1;
  ASSERT_TRUE(oracle::divides_mersenne(p, to_mpz(q)));
  EXPECT_TRUE(host_verify_factor(p, k % NUM_CLASSES, q));
  EXPECT_TRUE(host_verify_factor(p, k % NUM_CLASSES + NUM_CLASSES, q));  // any k of the class

  struct bad_case {
    const char* what;
    uint32_t p;
    uint64_t class_k;
    u128 q;
  };
  // Several rows isolate one condition. The next k of the class keeps both the class and the form
  // 2kp + 1, so only the modular power can refuse it. With k + 1 the number is still a true
  // factor, so only the class check can. One divides everything and must be refused all the same.
  const bad_case cases[] = {
      {"one bit flipped", p, k, q ^ 4},
      {"high word flipped", p, k, q ^ ((u128)1 << 80)},
      {"next k of the class", p, k, q + 2 * (u128)p * NUM_CLASSES},
      {"k of another class", p, k + 1, q},
      {"another exponent", p + 2, k, q},
      {"zero", p, k, 0},
      {"one", p, k, 1},
      {"above 2^127", p, k, ~(u128)0},
  };
  for (const bad_case& c : cases) EXPECT_FALSE(host_verify_factor(c.p, c.class_k, c.q)) << c.what;
}

TEST(FactorCheck, ResultSlotsAndDecimalText) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    const u128 v96 = random_below_bits(rng, 96), v72 = random_below_bits(rng, 72);
    uint32_t w[3];
    // to_words fills w from the low word up, while a result slot holds the high word first, hence
    // the reversed order in the calls below. Three words of 32 bits carry 96 bits and three of 24
    // carry 72, which sets the two value sizes.
    oracle::to_words(to_mpz(v96), w, 3, 32);
    EXPECT_EQ(result_slot_value(w[2], w[1], w[0], 32), v96);
    oracle::to_words(to_mpz(v72), w, 3, 24);
    EXPECT_EQ(result_slot_value(w[2], w[1], w[0], 24), v72);
    char text[40];
    const uint32_t slot72[3] = {w[2], w[1], w[0]};
    result_slot_to_decimal(slot72, 24, text);
    EXPECT_EQ(std::string(text), to_mpz(v72).get_str());
    oracle::to_words(to_mpz(v96), w, 3, 32);
    const uint32_t slot[3] = {w[2], w[1], w[0]};
    result_slot_to_decimal(slot, 32, text);
    EXPECT_EQ(std::string(text), to_mpz(v96).get_str());
  }
  char text[40];
  // The extremes: zero must print one digit and not an empty text, and all ones is 2^96 - 1, whose
  // 29 digits fit the 40-byte buffer.
  const uint32_t zero[3] = {0, 0, 0}, top[3] = {~0u, ~0u, ~0u};
  result_slot_to_decimal(zero, 32, text);
  EXPECT_STREQ(text, "0");
  result_slot_to_decimal(top, 32, text);
  EXPECT_STREQ(text, "79228162514264337593543950335");
}

TEST(FactorCheck, FalseSlotsLeaveTheResultBufferInOrder) {
  const uint32_t p = 45247207u;
  const u128 factor = 24374851399729ull;  // k = 269352
  const u128 wrong = factor + 2 * (u128)p * NUM_CLASSES;
  for (const int limb_bits : {32, 24}) {
    SCOPED_TRACE(limb_bits);
    // slots: false, true, false, true; then a count beyond the slots that were kept
    uint32_t res[RES_WORDS] = {};
    const u128 slots[] = {wrong, factor, wrong ^ 8, factor};
    // The count may exceed the slots: it says 12 while 4 + 6 = 10 slots are filled. Removing the
    // two false ones must lower it to 10 and close the gaps, leaving 8 true factors in the leading
    // slots.
    res[0] = 12;
    for (int j = 0; j < 4; ++j) {
      uint32_t w[3];
      oracle::to_words(to_mpz(slots[j]), w, 3, limb_bits);
      res[1 + 3 * j] = w[2], res[2 + 3 * j] = w[1], res[3 + 3 * j] = w[0];
    }
    for (int j = 4; j < RES_MAX_FACTORS; ++j) {  // six more copies of the factor
      for (int w = 0; w < 3; ++w) res[1 + 3 * j + w] = res[4 + w];
    }
    // The device number and name given here appear in the error text compared below, so they must
    // be set before the removal builds it.
    factor_check_set_device(3, "test device");
    false_factor out[RES_MAX_FACTORS];
    ASSERT_EQ(remove_false_factors(res, p, 269352 % NUM_CLASSES, limb_bits, "kernel-x", out), 2);
    EXPECT_EQ(res[0], 10u);
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(result_slot_value(res[1 + 3 * j], res[2 + 3 * j], res[3 + 3 * j], limb_bits),
                factor)
          << j;
    const std::string text = to_mpz(wrong).get_str();
    // False factors are handed back in slot order, so the first entry is the one from slot 0.
    EXPECT_STREQ(out[0].q, text.c_str());
    EXPECT_EQ(std::string(out[0].message),
              "ERROR: the device reported a number that is not a factor: M45247207, q = " +
                  std::string(text) +
                  ", kernel kernel-x, device 3 (test device); this points to a hardware or "
                  "driver fault\n");
  }
}
