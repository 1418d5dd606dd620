// 2^p mod q of the 71bit_mul24 arithmetic (24-bit words and products)
// against GMP's mpz_powm.
#include <gtest/gtest.h>

#include <random>

#include "kernels/float/float_mul24.h"
#include "kernels/kernel_entry.h"
#include "support/gmp_oracle.h"

namespace {

// Takes the exponent p, the modulus q, the shiftcount, the starting power 2^e and the result
// pointer. It returns false when it refuses q.
typedef bool (*residue_fn)(uint32_t, int72, int, const int144&, int72*);

struct flavour {
  const char* name;
  residue_fn residue;
};
const flavour kFlavours[] = {{"24-bit words", mul24_pow2_mod<24>}};

// starting_power splits p so that e = p >> shiftcount. The function under test gets 2^e ready-made
// and has to account for the low shiftcount bits of p itself.
mpz_class residue(const flavour& f, uint32_t p, const mpz_class& q, int bit_min) {
  int shiftcount, e;
  starting_power(p, bit_min, &shiftcount, &e);
  int72 r;
  EXPECT_TRUE(f.residue(p, oracle::to_int72(q), shiftcount, pow2_int144(e), &r))
      << f.name << " refused q=" << q.get_str();
  // An int72 carries 24 bits per word. OR-ing the words checks all three top bytes at once, so a
  // carry that was not passed on fails here.
  EXPECT_EQ((r.d0 | r.d1 | r.d2) >> 24, 0u);
  return oracle::to_mpz(r);
}

TEST(Mul24Residue, CandidatesAcrossTheWholeRange) {
  std::mt19937_64 rng(71);
  gmp_randclass gr(gmp_randinit_default);
  gr.seed(71);
  for (const flavour& f : kFlavours) {
    for (int level = 17; level < 71; ++level) {
      for (int i = 0; i < 400; ++i) {
        const uint32_t p = i % 3 == 0 ? 4294967291u - (uint32_t)(rng() % 500) * 2
                                      : (100003u + (uint32_t)(rng() % 4294000000u)) | 1u;
        // lo rounds up and hi rounds down, so 2^level <= 2kp + 1 < 2^(level + 1). With level 17
        // and p = 100003 both are 1 and q = 200007; with p near 2^32 hi is 0 and the level is
        // skipped.
        const mpz_class lo = ((mpz_class(1) << level) + 2 * mpz_class(p) - 1) / (2 * mpz_class(p));
        const mpz_class hi = ((mpz_class(1) << (level + 1)) - 2) / (2 * mpz_class(p));
        if (lo > hi) continue;
        const mpz_class q = oracle::candidate_q(p, lo + gr.get_z_range(hi - lo + 1));
        const int bit_min = 1 + (int)(rng() % level);
        ASSERT_EQ(residue(f, p, q, bit_min), oracle::pow2_mod(p, q))
            << f.name << " p=" << p << " q=" << q.get_str() << " bit_min=" << bit_min;
      }
    }
  }
}

TEST(Mul24Residue, EdgesOfTheRange) {
  std::mt19937_64 rng(9);
  // These moduli are paired with random exponents, so most are not of the form 2kp + 1. The
  // arithmetic has to hold for them too; all are odd, and q = 1 must give 0.
  std::vector<mpz_class> qs = {1, 3, (mpz_class(1) << 71) - 1, (mpz_class(1) << 70) + 1,
                               (mpz_class(1) << 70) - 1,
                               // k = 2^64 - 1 at the largest exponent below 2^71
                               oracle::candidate_q(63, oracle::from_u64(~0ull))};
  for (int j = 2; j < 71; ++j) {
    qs.push_back((mpz_class(1) << j) + 1);
    qs.push_back((mpz_class(1) << j) - 1);
  }
  for (const flavour& f : kFlavours)
    for (const mpz_class& q : qs)
      for (int bit_min : {1, 40, 70}) {
        const uint32_t p = (100003u + (uint32_t)(rng() % 4294000000u)) | 1u;
        ASSERT_EQ(residue(f, p, q, bit_min), oracle::pow2_mod(p, q))
            << f.name << " p=" << p << " q=" << q.get_str();
      }
}

TEST(Mul24Residue, RefusesQAtOrAboveTwoTo71) {
  for (const flavour& f : kFlavours) {
    // The 7s mark the output, so the check on d0 shows that a refused q leaves that word as it
    // was.
    int72 r{7, 7, 7};
    EXPECT_FALSE(f.residue(100003, oracle::to_int72(mpz_class(1) << 71), 10, pow2_int144(97), &r));
    EXPECT_FALSE(
        f.residue(100003, oracle::to_int72((mpz_class(1) << 72) - 1), 10, pow2_int144(97), &r));
    EXPECT_EQ(r.d0, 7u);
  }
}

}  // namespace
