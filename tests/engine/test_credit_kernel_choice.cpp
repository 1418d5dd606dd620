// Work credit of bit ranges, kernel eligibility and the automatic kernel choice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/credit.h"
#include "engine/kernel_choice.h"

namespace {

std::string two_decimals(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", x);
  return text;
}

TEST(Credit, KnownRangesAndTheirPrintedForm) {
  // Credits are held to a tolerance that scales with the row: one ten-thousandth of 14.357 is
  // about 0.0014. The printed text is compared exactly, trailing zeros included, so 3.6034 must
  // give 3.60.
  struct row {
    uint32_t p;
    int lo, hi;
    double credit;
    const char* printed;
  };
  const row rows[] = {
      {66362159, 64, 65, 0.0563, "0.06"},    {66362159, 70, 71, 3.6034, "3.60"},
      {66362159, 64, 72, 14.357, "14.36"},   {100003, 60, 61, 1.5359, "1.54"},
      {332192831, 74, 75, 11.5175, "11.52"},
  };
  for (const row& r : rows) {
    const double c = credit_ghz_days(r.p, r.lo, r.hi);
    EXPECT_NEAR(c, r.credit, r.credit * 1e-4) << r.p << " " << r.lo << "-" << r.hi;
    EXPECT_EQ(two_decimals(c), r.printed) << r.p << " " << r.lo << "-" << r.hi;
  }
}

TEST(Credit, EmptyRangeIsZeroAndRangesAddUp) {
  // Equal and reversed bounds must both give exactly zero, with no rounding allowed; a negative
  // credit for 72 down to 64 would fail here.
  EXPECT_EQ(credit_ghz_days(66362159, 72, 72), 0.0);
  EXPECT_EQ(credit_ghz_days(66362159, 72, 64), 0.0);
  EXPECT_NEAR(credit_ghz_days(66362159, 64, 67) + credit_ghz_days(66362159, 67, 72),
              credit_ghz_days(66362159, 64, 72), 1e-12);

  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The largest exponent drawn is 100000 + 3999999999 = 4000099999, which still fits 32 bits.
    // The fixed seed repeats the same cases on each run.
    const uint32_t p = 100000 + rng() % 4000000000u;
    const int lo = (int)(rng() % 90), hi = lo + 1 + (int)(rng() % 10);
    double stages = 0;
    for (int b = lo; b < hi; ++b) stages += credit_ghz_days(p, b, b + 1);
    const double whole = credit_ghz_days(p, lo, hi);
    // Adding up to ten one-bit stages rounds differently from one call over the whole range, hence
    // a relative tolerance instead of equality.
    ASSERT_NEAR(stages, whole, whole * 1e-12) << p << " " << lo << "-" << hi;
    ASSERT_GT(whole, 0.0);
  }
}

// The seventeen kernels every build has keep the ids, names, eligibility and
// preference the program has always had; rows added after them are checked
// by their columns only.
constexpr int kSpecifiedKernels = 17;

// Eligibility of the specified kernels written out per kernel family,
// independently of the code's table.
bool expected_eligible(int id, int b, int B, bool gpu_sieve) {
  if (id < 1 || id > kSpecifiedKernels) return false;
  const bool one_level = B == b + 1;
  // Ids from 10 up need a usable GPU sieve; without one they are ruled out before the bit limits
  // are looked at.
  if (id >= 10 && !gpu_sieve) return false;
  // Ids 10 to 17 share the bit limits of 2 to 9, so 12 is checked as 4 and 17 as 9. Kernel 1 has
  // no such partner, which is why the offset is 8 and not 9.
  switch (id >= 10 ? id - 8 : id) {
    case 1:
      return B <= 71;
    case 2:
      return B <= 75;
    case 3:
      return B <= 95;
    case 4:
      return b >= 64 && B <= 76;
    case 5:
      return b >= 64 && B <= 77;
    case 6:
      return b >= 64 && B <= 79;
    case 7:
      // The three kernels from here on take a single bit level per run: 80 to 81 passes, while 80
      // to 82 is refused and, without the sieve, falls to kernel 3.
      return b >= 65 && B <= 87 && one_level;
    case 8:
      return b >= 65 && B <= 88 && one_level;
    case 9:
      return b >= 65 && B <= 92 && one_level;
  }
  return false;
}

// Both lists put the GPU sieve kernels first, so they win whenever the sieve is usable. Without
// it, 60 to 61 skips 4 and 5, which start at bit 64, and lands on kernel 1 in this list but on
// kernel 2 in the newer one.
const std::vector<int> kListCc1 = {12, 13, 15, 16, 14, 17, 10, 11, 4, 5, 1, 7, 8, 6, 9, 2, 3};
const std::vector<int> kListNewer = {12, 15, 16, 13, 14, 17, 10, 11, 4, 7, 8, 5, 6, 9, 2, 3};

// the table's order with only the specified kernels
std::vector<int> specified_of(const kernel_order& order) {
  std::vector<int> ids;
  for (int id : order)
    if (id <= kSpecifiedKernels) ids.push_back(id);
  return ids;
}

// The usable flag is the expected verdict, written by hand for the exponent that stage() puts in
// each query; another exponent there would need these flags worked out again.
struct gpu_sieve_setting {
  int gpu_sieving;
  uint32_t min_exp;
  bool usable;
};
// off; on but the exponent below the limit; on; on with the limit equal to the exponent
const gpu_sieve_setting kSieveSettings[] = {
    {0, 0, false}, {1, 70000000, false}, {1, 100000, true}, {1, 66362159, true}};

kernel_query stage(int b, int B, const gpu_sieve_setting& s, int cc_major) {
  return kernel_query{66362159, b, B, s.gpu_sieving, s.min_exp, cc_major};
}

TEST(KernelChoice, DisplayNames) {
  const char* names[] = {"UNKNOWN kernel",     "71bit_mul24",        "75bit_mul32",
                         "95bit_mul32",        "barrett76_mul32",    "barrett77_mul32",
                         "barrett79_mul32",    "barrett87_mul32",    "barrett88_mul32",
                         "barrett92_mul32",    "75bit_mul32_gs",     "95bit_mul32_gs",
                         "barrett76_mul32_gs", "barrett77_mul32_gs", "barrett79_mul32_gs",
                         "barrett87_mul32_gs", "barrett88_mul32_gs", "barrett92_mul32_gs"};
  for (int id = 0; id <= kSpecifiedKernels; ++id)
    EXPECT_STREQ(kernel_display_name(id), names[id]) << id;
  for (int id : {-1, kNumKernels + 1, 1000})
    EXPECT_STREQ(kernel_display_name(id), "UNKNOWN kernel");
  // the name is copied into 32 bytes and fills the self-test table's 18 columns
  for (const kernel_row& row : kKernelTable) {
    EXPECT_LE(std::strlen(row.name), 18u) << row.id;
    for (const kernel_row& other : kKernelTable)
      if (other.id != row.id) {
        EXPECT_STRNE(row.name, other.name);
      }
  }
}

// The table's preference ranks give the specified lists; kernel 1 is never
// chosen on newer devices.
TEST(KernelChoice, PreferenceListsOfTheTable) {
  EXPECT_EQ(specified_of(kChoiceOrderCc1), kListCc1);
  EXPECT_EQ(specified_of(kChoiceOrder), kListNewer);
  EXPECT_EQ(kernel_row_of(KERNEL_71BIT_MUL24)->choice_rank, 0);
}

TEST(KernelChoice, ListedStages) {
  struct row {
    int b, B;
    int sieve;  // index into kSieveSettings
    int cc_major;
    int id;
  };
  // An expected id of 0 means that no kernel fits: 95 to 96 is past the highest upper limit, 95
  // for kernel 3 and its partner 11, with or without the sieve.
  const row rows[] = {
      {64, 65, 0, 2, 4}, {64, 65, 2, 2, 12}, {70, 71, 0, 1, 4},  {60, 61, 0, 1, 1},
      {60, 61, 0, 3, 2}, {80, 81, 0, 5, 7},  {80, 82, 0, 5, 3},  {90, 91, 0, 5, 9},
      {93, 94, 0, 5, 3}, {95, 96, 0, 5, 0},  {95, 96, 2, 1, 0},  {64, 65, 1, 2, 4},
      {80, 81, 1, 5, 7}, {60, 61, 1, 3, 2},  {80, 81, 2, 5, 15}, {70, 71, 2, 1, 12},
  };
  for (const row& r : rows) {
    const kernel_query m = stage(r.b, r.B, kSieveSettings[r.sieve], r.cc_major);
    EXPECT_EQ(kernel_choose(m), r.id)
        << r.b << "-" << r.B << " sieve " << r.sieve << " cc " << r.cc_major;
  }
  const kernel_query m = stage(70, 71, kSieveSettings[2], 2);
  EXPECT_EQ(kernel_is_eligible(m, 0), 0);
  EXPECT_EQ(kernel_is_eligible(m, kNumKernels + 1), 0);
  EXPECT_EQ(kernel_is_eligible(m, -3), 0);
}

TEST(KernelChoice, EveryStageTakesTheFirstEligibleKernelOfItsDevicesList) {
  for (int b = 0; b <= 100; ++b) {
    // Starting two below b brings in reversed and empty ranges. Eligibility applies its limits to
    // them unchanged, so 64 down to 62 still suits kernel 1, as 62 is at most 71.
    for (int B = b - 2; B <= 100; ++B) {
      for (const gpu_sieve_setting& s : kSieveSettings) {
        for (int cc : {1, 2, 3, 5, 7, 8, 12}) {
          const kernel_query m = stage(b, B, s, cc);
          for (int id = -1; id <= kNumKernels + 1; ++id) {
            // expected_eligible answers false for added kernels, so comparing them here would fail
            // as soon as one of them is eligible.
            if (id > kSpecifiedKernels && id <= kNumKernels) continue;
            ASSERT_EQ(kernel_is_eligible(m, id), expected_eligible(id, b, B, s.usable) ? 1 : 0)
                << "id " << id << " " << b << "-" << B;
          }
          int want = 0;
          // Walks the list by hand and stops at the first match. Added kernels keep their place in
          // it and are judged by the table's own verdict, since one that ranks ahead of a
          // specified kernel may rightly win.
          for (int id : cc == 1 ? kChoiceOrderCc1 : kChoiceOrder) {
            if (id > kSpecifiedKernels ? kernel_is_eligible(m, id) != 0
                                       : expected_eligible(id, b, B, s.usable)) {
              want = id;
              break;
            }
          }
          ASSERT_EQ(kernel_choose(m), want) << b << "-" << B << " cc " << cc;
          if (cc != 1) {
            ASSERT_NE(kernel_choose(m), 1);
          }
        }
      }
    }
  }
}

// the device's compute capability orders the choice but never makes a kernel eligible
TEST(KernelChoice, EligibilityIgnoresTheDevice) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    const int b = (int)(rng() % 100), B = b + 1 + (int)(rng() % 4);
    const gpu_sieve_setting& s = kSieveSettings[rng() % 4];
    // Capabilities run from -500 to 499, far outside the real ones; the verdict must still match
    // expected_eligible, which takes no capability at all.
    const kernel_query m = stage(b, B, s, (int)(rng() % 1000) - 500);
    for (int id = 0; id <= kNumKernels + 1; ++id)
      if (id <= kSpecifiedKernels || id > kNumKernels) {
        ASSERT_EQ(kernel_is_eligible(m, id), expected_eligible(id, b, B, s.usable) ? 1 : 0);
      }
  }
}

}  // namespace
