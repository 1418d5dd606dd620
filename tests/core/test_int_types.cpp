// Host conversions of the kernel integer types, against GMP.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/int_types.h"
#include "support/gmp_oracle.h"

namespace {

using oracle::from_u64;
using oracle::to_mpz;

std::string decimal96(int96 x) {
  // The largest 96-bit value, 2^96 - 1, has 29 digits, so 30 bytes hold it with its terminating
  // zero.
  char buf[30];
  int96_to_decimal(x, buf);
  return buf;
}

TEST(IntTypes, KToInt96AndInt72KeepTheValue) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> ks = {
      0, 1, (1ull << 24) - 1, 1ull << 24, 1ull << 48, (1ull << 48) - 1, 1ull << 32, ~0ull};
  // Shifting by 0 to 63 bits spreads the samples over all bit lengths; unshifted draws would
  // nearly all be close to 64 bits.
  for (int i = 0; i < 2000; ++i) ks.push_back(rng() >> (rng() % 64));
  for (uint64_t k : ks) {
    const int96 a = k_to_int96(k);
    const int72 b = k_to_int72(k);
    EXPECT_EQ(to_mpz(a), from_u64(k)) << k;
    EXPECT_EQ(a.d2, 0u);
    EXPECT_EQ(to_mpz(b), from_u64(k)) << k;
    // An int72 word carries 24 bits, so the OR of the two lower words shows a stray bit above bit
    // 23 in either one.
    EXPECT_EQ((b.d0 | b.d1) >> 24, 0u);
    // The two lower words take 48 of the 64 bits, which leaves 16 for d2.
    EXPECT_LT(b.d2, 1u << 16);
    EXPECT_EQ(to_mpz(int72_to_int96(b)), from_u64(k));
  }
  const int72 top = k_to_int72(1ull << 48);
  EXPECT_EQ(top.d0, 0u);
  EXPECT_EQ(top.d1, 0u);
  EXPECT_EQ(top.d2, 1u);
}

TEST(IntTypes, Int72ToInt96RepacksEveryWord) {
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    // Random full words reach 72 bits, beyond what any 64-bit k can put into an int72.
    auto word = [&rng] { return (uint32_t)(rng() & 0xFFFFFFu); };
    const int72 x{word(), word(), word()};
    EXPECT_EQ(to_mpz(int72_to_int96(x)), to_mpz(x));
  }
  // 72 one bits fill two 32-bit words and leave 8 bits for d2, hence 255.
  const int96 all = int72_to_int96(int72{0xFFFFFFu, 0xFFFFFFu, 0xFFFFFFu});
  EXPECT_EQ(all.d0, 0xFFFFFFFFu);
  EXPECT_EQ(all.d1, 0xFFFFFFFFu);
  EXPECT_EQ(all.d2, 255u);
}

TEST(IntTypes, PowersOfTwoSetExactlyOneBit) {
  for (int e = 0; e < 144; ++e) {
    const int144 x = pow2_int144(e);
    EXPECT_EQ(to_mpz(x), mpz_class(1) << e) << e;
    const uint32_t* w = &x.d0;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(w[i] >> 24, 0u) << e;
  }
  for (int e = 0; e < 192; ++e) EXPECT_EQ(to_mpz(pow2_int192(e)), mpz_class(1) << e) << e;
  // Bit e belongs in word e / 24 at position e % 24, or with 32 for int192: 143 = 5 * 24 + 23
  // gives bit 23 of d5.
  EXPECT_EQ(pow2_int144(23).d0, 1u << 23);
  EXPECT_EQ(pow2_int144(24).d1, 1u);
  EXPECT_EQ(pow2_int144(143).d5, 1u << 23);
  EXPECT_EQ(pow2_int192(31).d0, 1u << 31);
  EXPECT_EQ(pow2_int192(191).d5, 1u << 31);
}

TEST(IntTypes, DecimalTextMatchesGmp) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    uint32_t w[6];
    const int words = 1 + i % 6;
    // Words past the chosen count are zero, so the text lengths run from a single word's digits up
    // to the full 192 bits.
    for (int j = 0; j < 6; ++j) w[j] = j < words ? rng() >> (rng() % 32) : 0;
    // 2^192 - 1 has 58 digits and 2^72 - 1 has 22, so 59 and 23 bytes are the exact sizes with the
    // terminating zero.
    char buf[59];
    int192_to_decimal(w, buf);
    EXPECT_EQ(buf, oracle::from_words(w, 6, 32).get_str());
    const int96 x96{w[0], w[1], w[2]};
    EXPECT_EQ(decimal96(x96), to_mpz(x96).get_str());
    const int72 x72{w[0] & 0xFFFFFFu, w[1] & 0xFFFFFFu, w[2] & 0xFFFFFFu};
    char buf72[23];
    int72_to_decimal(x72, buf72);
    EXPECT_EQ(buf72, to_mpz(x72).get_str());
  }
}

TEST(IntTypes, DecimalEdgeValues) {
  // Zero must still give one digit, not an empty text.
  EXPECT_EQ(decimal96(int96{0, 0, 0}), "0");
  EXPECT_EQ(decimal96(int96{~0u, ~0u, ~0u}), "79228162514264337593543950335");
  char buf[59];
  int72_to_decimal(int72{0xFFFFFFu, 0xFFFFFFu, 0xFFFFFFu}, buf);
  EXPECT_STREQ(buf, "4722366482869645213695");
  const uint32_t ones[6] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  int192_to_decimal(ones, buf);
  EXPECT_STREQ(buf, "6277101735386680763835789423207666416102355444464034512895");
  const uint32_t ten[6] = {10, 0, 0, 0, 0, 0};
  int192_to_decimal(ten, buf);
  EXPECT_STREQ(buf, "10");
}

}  // namespace
