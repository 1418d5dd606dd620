// The carry primitives' CPU forms against 64- and 128-bit arithmetic: every
// primitive on edge words with both flag values, and chains over several
// words (what the kernels build from them).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "runtime/dialect.h"

namespace {

// Checks the carry-flag operations, the bit count, the wide multiply-add and the approximate
// reciprocal against results computed in wider types or bit by bit. Single operations run over all
// combinations of the edge words with the flag clear and set. Chains then pass one kx_carry object
// through several calls, where the flag left by one call is the input of the next, so the order of
// the calls is part of the result. Random words come from fixed seeds, so a failure repeats.
const uint32_t kEdges[] = {0u,          1u,          2u,          0x7FFFFFFFu, 0x80000000u,
                           0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x12345678u};

TEST(CarryPrimitives, EachAgainstWideArithmetic) {
  for (uint32_t a : kEdges)
    for (uint32_t b : kEdges)
      for (uint32_t c : kEdges)
        for (uint32_t cf : {0u, 1u}) {
          // The halves of the product are kept in 64 bits, so adding c and the flag cannot lose
          // the carry. For a = b = 0xFFFFFFFF the product is 0xFFFFFFFE00000001: lo = 1, hi =
          // 0xFFFFFFFE.
          const uint64_t prod = uint64_t{a} * b, lo = (uint32_t)prod, hi = prod >> 32;
          struct row {
            const char* name;
            uint32_t (*run)(kx_carry&, uint32_t, uint32_t, uint32_t);
            uint64_t sum;  // wide result
            bool borrow;   // subtraction: the flag is the borrow
            bool sets_flag;
          };
          const row rows[] = {
              {"add_cc",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t) { return k.add_cc(x, y); },
               uint64_t{a} + b, false, true},
              {"addc_cc",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t) { return k.addc_cc(x, y); },
               uint64_t{a} + b + cf, false, true},
              {"addc", [](kx_carry& k, uint32_t x, uint32_t y, uint32_t) { return k.addc(x, y); },
               uint64_t{a} + b + cf, false, false},
              {"sub_cc",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t) { return k.sub_cc(x, y); },
               uint64_t{a} - b, true, true},
              {"subc_cc",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t) { return k.subc_cc(x, y); },
               uint64_t{a} - b - cf, true, true},
              {"subc", [](kx_carry& k, uint32_t x, uint32_t y, uint32_t) { return k.subc(x, y); },
               uint64_t{a} - b - cf, true, false},
              {"mad_lo_cc",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t z) { return k.mad_lo_cc(x, y, z); },
               lo + c, false, true},
              {"madc_lo_cc",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t z) {
                 return k.madc_lo_cc(x, y, z);
               },
               lo + c + cf, false, true},
              {"madc_lo",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t z) { return k.madc_lo(x, y, z); },
               lo + c + cf, false, false},
              {"mad_hi_cc",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t z) { return k.mad_hi_cc(x, y, z); },
               hi + c, false, true},
              {"madc_hi_cc",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t z) {
                 return k.madc_hi_cc(x, y, z);
               },
               hi + c + cf, false, true},
              {"madc_hi",
               [](kx_carry& k, uint32_t x, uint32_t y, uint32_t z) { return k.madc_hi(x, y, z); },
               hi + c + cf, false, false},
          };
          for (const row& r : rows) {
            kx_carry k;
            // Set for the forms without a carry input too: add_cc, sub_cc, mad_lo_cc and mad_hi_cc
            // must give the same result with either value.
            k.cf = cf;
            const uint32_t got = r.run(k, a, b, c);
            // An addition carries into bit 32. A subtraction that borrows wraps in 64 bits and
            // sets the top bit: 0 - 1 gives 0xFFFFFFFFFFFFFFFF, so the flag is 1 and the low word
            // 0xFFFFFFFF.
            const uint32_t flag = r.borrow ? (uint32_t)(r.sum >> 63) : (uint32_t)(r.sum >> 32);
            EXPECT_EQ(got, (uint32_t)r.sum)
                << r.name << " " << a << " " << b << " " << c << " cf " << cf;
            // The forms without _cc must leave the flag as they found it.
            EXPECT_EQ(k.cf, r.sets_flag ? flag : cf)
                << r.name << " flag, " << a << " " << b << " " << c;
          }
        }
}

// four-word add and subtract chains and a 3x1-word multiply-accumulate chain
// (lo column, then hi column), against unsigned __int128
TEST(CarryPrimitives, ChainsAgainst128Bit) {
  std::mt19937_64 rng(11);
  std::vector<uint32_t> pool(std::begin(kEdges), std::end(kEdges));
  // About one word in three is an edge word, so carries that run through words of all ones come up
  // often.
  auto word = [&]() { return rng() % 3 == 0 ? pool[rng() % pool.size()] : (uint32_t)rng(); };
  typedef unsigned __int128 u128;
  auto join = [](const uint32_t w[4]) {
    return (u128)w[0] | (u128)w[1] << 32 | (u128)w[2] << 64 | (u128)w[3] << 96;
  };
  for (int n = 0; n < 20000; ++n) {
    uint32_t x[4], y[4], s[4], d[4];
    for (int i = 0; i < 4; ++i) x[i] = word(), y[i] = word();
    kx_carry k;
    s[0] = k.add_cc(x[0], y[0]);
    s[1] = k.addc_cc(x[1], y[1]);
    s[2] = k.addc_cc(x[2], y[2]);
    s[3] = k.addc_cc(x[3], y[3]);
    const u128 sum = join(x) + join(y);
    ASSERT_EQ(join(s), sum);
    // An unsigned sum is smaller than its operand exactly when it wrapped, here past 2^128, which
    // is the carry out of the top word.
    ASSERT_EQ(k.cf, sum < join(x) ? 1u : 0u);
    // sub_cc takes no flag in, so the carry left by the additions does not leak into this chain.
    d[0] = k.sub_cc(x[0], y[0]);
    d[1] = k.subc_cc(x[1], y[1]);
    d[2] = k.subc_cc(x[2], y[2]);
    d[3] = k.subc_cc(x[3], y[3]);
    ASSERT_EQ(join(d), join(x) - join(y));
    ASSERT_EQ(k.cf, join(x) < join(y) ? 1u : 0u);

    // p = x[0..2] * m + y[0..2], four words
    const uint32_t m = word();
    uint32_t p[4];
    // First pass: the low half of x[i] * m belongs to column i. The high halves belong one column
    // up and follow in a second pass, because each pass needs the flag for its own chain.
    p[0] = k.mad_lo_cc(x[0], m, y[0]);
    p[1] = k.madc_lo_cc(x[1], m, y[1]);
    p[2] = k.madc_lo_cc(x[2], m, y[2]);
    // Saves the carry of the first pass as 0 or 1 in the top word before mad_hi_cc overwrites the
    // flag.
    p[3] = k.addc(0, 0);
    p[1] = k.mad_hi_cc(x[0], m, p[1]);
    p[2] = k.madc_hi_cc(x[1], m, p[2]);
    // Nothing can carry out here: (2^96 - 1) * (2^32 - 1) + (2^96 - 1) = (2^96 - 1) * 2^32, which
    // is below 2^128.
    p[3] = k.madc_hi(x[2], m, p[3]);
    // x and y have four words but the chain used three, so the top word is masked off.
    const u128 x3 = join(x) & (((u128)1 << 96) - 1), y3 = join(y) & (((u128)1 << 96) - 1);
    ASSERT_EQ(join(p), x3 * m + y3) << n;
  }
}

}  // namespace

namespace {

// the bit count of the CPU build (no popcnt instruction in the portable
// build) against counting bit by bit
TEST(DialectBits, PopcountAgainstBitByBit) {
  std::mt19937 rng(5);
  std::vector<uint32_t> words(kEdges, kEdges + sizeof kEdges / sizeof kEdges[0]);
  // Adds, for each bit position, the word with only that bit set and the word with only that bit
  // clear.
  for (int i = 0; i < 32; ++i) words.push_back(1u << i), words.push_back(~(1u << i));
  for (int i = 0; i < 20000; ++i) words.push_back(rng());
  for (uint32_t x : words) {
    int want = 0;
    for (int b = 0; b < 32; ++b) want += (x >> b) & 1;
    ASSERT_EQ(kx_popc(x), want) << std::hex << x;
  }
}

}  // namespace

namespace {

// The wide multiply-add against 128-bit arithmetic (a 64-bit addend wraps),
// and the reciprocal within its stated bound.
TEST(CarryPrimitives, MadWideAndReciprocal) {
  for (uint32_t a : kEdges)
    for (uint32_t b : kEdges)
      for (uint64_t c :
           {uint64_t{0}, uint64_t{0xFFFFFFFFu}, ~uint64_t{0}, uint64_t{0x123456789ABCDEFull}}) {
        const unsigned __int128 want = (unsigned __int128)a * b + c;
        // The cast drops what exceeds 64 bits: a = b = 1 with c = 2^64 - 1 sums to 2^64, so 0 is
        // expected.
        EXPECT_EQ(kx_mad_wide(a, b, c), (uint64_t)want) << a << " " << b << " " << c;
      }
  for (uint32_t v : {1u, 3u, 0x08000000u, 0x0FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x9E3779B9u}) {
    // Compares with the float that was passed in, not with v: 0x0FFFFFFF rounds to 0x10000000 as a
    // float, and that error is not the reciprocal's. r * x - 1 is then the relative error.
    const double x = (double)(float)v, r = kx_frcp_approx((float)v);
    EXPECT_LE(std::abs(r * x - 1.0), KX_FRCP_REL_ERROR) << v;
  }
}

}  // namespace
