// 2^p mod q of the 75bit_mul32 / 95bit_mul32 arithmetic (32-bit words)
// against GMP's mpz_powm.
#include <gtest/gtest.h>

#include <random>

#include "kernels/float/float_mul32.h"
#include "kernels/kernel_entry.h"
#include "support/gmp_oracle.h"

namespace {

typedef bool (*residue_fn)(uint32_t, int96, int, const int192&, int96*);

struct flavour {
  const char* name;
  int n;  // exact for q < 2^n
  residue_fn residue;
};

// The second template argument repeats n. The tests take their ranges from n, so the two must be
// changed together.
const flavour kFlavours[] = {
    {"75bit, 32-bit words", 75, mul32_pow2_mod<32, 75>},
    {"95bit, 32-bit words", 95, mul32_pow2_mod<32, 95>},
};

// the flavour's 2^p mod q, starting from the power of two for bit_min
mpz_class residue(const flavour& f, uint32_t p, const mpz_class& q, int bit_min) {
  // e stays below 2 * max(20, bit_min). The largest bit_min used here is 94, which gives e <= 187,
  // so 2^e fits in an int192.
  int shiftcount, e;
  starting_power(p, bit_min, &shiftcount, &e);
  int96 r;
  EXPECT_TRUE(f.residue(p, oracle::to_int96(q), shiftcount, pow2_int192(e), &r))
      << f.name << " refused q=" << q.get_str() << " p=" << p;
  return oracle::to_mpz(r);
}

// Returns an odd exponent of at least 100003. A quarter of the draws lie just below 2^32, a
// quarter between 100003 and 300001, and the rest are spread over the whole range.
uint32_t random_exponent(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return 4294967291u - (uint32_t)(rng() % 1000) * 2;  // near 2^32
    case 1:
      return 100003u + (uint32_t)(rng() % 100000) * 2;
    default:
      // The modulus keeps the sum at or below 2^32 - 1, so it cannot wrap to a small p.
      return (100003u + (uint32_t)(rng() % ((1ull << 32) - 100003u))) | 1u;
  }
}

TEST(Mul32Residue, CandidatesAcrossTheWholeRange) {
  std::mt19937_64 rng(2024);
  gmp_randclass gr(gmp_randinit_default);
  gr.seed(99);
  for (const flavour& f : kFlavours) {
    for (int level = 17; level < f.n; ++level) {
      for (int i = 0; i < 300; ++i) {
        const uint32_t p = random_exponent(rng);
        // k with 2^level <= 2kp + 1 < 2^(level + 1), if there is one
        const mpz_class lo = ((mpz_class(1) << level) + 2 * mpz_class(p) - 1) / (2 * mpz_class(p));
        const mpz_class hi = ((mpz_class(1) << (level + 1)) - 2) / (2 * mpz_class(p));
        if (lo > hi) continue;
        const mpz_class k = lo + gr.get_z_range(hi - lo + 1);
        const mpz_class q = oracle::candidate_q(p, k);
        // The result must not depend on where the exponentiation starts, so bit_min is drawn from
        // 1 to level instead of being tied to the size of q.
        const int bit_min = 1 + (int)(rng() % level);
        ASSERT_EQ(residue(f, p, q, bit_min), oracle::pow2_mod(p, q))
            << f.name << " p=" << p << " k=" << k.get_str() << " bit_min=" << bit_min;
      }
    }
  }
}

TEST(Mul32Residue, LargestKAndEdgesOfTheRange) {
  std::mt19937_64 rng(5);
  for (const flavour& f : kFlavours) {
    std::vector<mpz_class> qs = {1,
                                 3,
                                 5,
                                 (mpz_class(1) << f.n) - 1,
                                 (mpz_class(1) << f.n) - 3,
                                 (mpz_class(1) << (f.n - 1)) + 1,
                                 (mpz_class(1) << (f.n - 1)) - 1};
    for (int j = 2; j < f.n; ++j) {
      qs.push_back((mpz_class(1) << j) + 1);
      qs.push_back((mpz_class(1) << j) - 1);
      // At most 1999 is subtracted. For j = 13 that leaves at least 8192 - 1999 = 6193, so q stays
      // positive, odd and j bits long.
      if (j > 12) qs.push_back((mpz_class(1) << j) - 2 * (int)(rng() % 1000) - 1);
    }
    // k = 2^64 - 1 with the largest exponent that keeps q below 2^n
    const mpz_class kmax = oracle::from_u64(~0ull);
    // The largest p with 2 * kmax * p + 1 < 2^n. For n = 75 this is 1024, below the smallest
    // exponent used here, so no such q is added; for n = 95 it is 2^30 and the case is added.
    mpz_class pmax = ((mpz_class(1) << f.n) - 2) / (2 * kmax);
    if (pmax >= 100003) {
      if (pmax > 4294967291u) pmax = 4294967291u;
      qs.push_back(oracle::candidate_q((uint32_t)pmax.get_ui(), kmax));
    }
    for (const mpz_class& q : qs) {
      const uint32_t p = random_exponent(rng);
      // Three starting points: the smallest, the true bit level of q and the highest of the
      // flavour. For q = 1 the middle value is 0, which the next line raises to 1.
      for (int bit_min : {1, (int)mpz_sizeinbase(q.get_mpz_t(), 2) - 1, f.n - 1}) {
        if (bit_min < 1) bit_min = 1;
        ASSERT_EQ(residue(f, p, q, bit_min), oracle::pow2_mod(p, q))
            << f.name << " p=" << p << " q=" << q.get_str() << " bit_min=" << bit_min;
      }
    }
  }
}

TEST(Mul32Residue, RefusesQAtOrAboveTheRange) {
  for (const flavour& f : kFlavours) {
    const mpz_class top = mpz_class(1) << f.n;
    // GMP's arithmetic operators return expression objects of their own types. The explicit
    // mpz_class around each gives the braced list the single element type it needs.
    for (const mpz_class& q :
         {top, mpz_class(top + 1), mpz_class((mpz_class(1) << 96) - 1), mpz_class(0)}) {
      int96 r{7, 7, 7};
      EXPECT_FALSE(f.residue(100003, oracle::to_int96(q), 10, pow2_int192(97), &r)) << q.get_str();
      EXPECT_EQ(r.d0, 7u);
    }
  }
}

// All lanes of a group compute what a single lane computes, also when the
// candidates of one group differ in size (and so in normalisation).
TEST(Mul32Residue, LanesOfAGroupAreIndependent) {
  // Four lanes share p, shiftcount and the starting power, while each has its own q. Arrays are
  // indexed by limb first and lane second.
  typedef float_modulus<32, 95, 4> M;
  std::mt19937_64 rng(8);
  gmp_randclass gr(gmp_randinit_default);
  gr.seed(3);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t p = random_exponent(rng);
    int shiftcount, e;
    starting_power(p, 1 + (int)(rng() % 94), &shiftcount, &e);
    M::limb q[M::L][4], r[M::L][4], b[M::XL];
    const int192 pre = pow2_int192(e);
    const uint32_t pre32[6] = {pre.d0, pre.d1, pre.d2, pre.d3, pre.d4, pre.d5};
    repack_words<32, 32, M::XL, 6>(pre32, b);
    mpz_class qs[4];
    for (int l = 0; l < 4; ++l) {
      // Sizes from 1 to 94 bits are mixed within one group, and the lowest bit is set to keep each
      // q odd and nonzero.
      qs[l] = gr.get_z_bits(1 + rng() % 94) | 1;
      uint32_t w[3];
      oracle::to_words(qs[l], w, 3, 32);
      // Each q goes from an mpz to three 32-bit words, then to the limbs of M, and is finally
      // scattered into column l of q.
      M::limb limbs[M::L];
      repack_words<32, 32, M::L, 3>(w, limbs);
      for (int j = 0; j < M::L; ++j) q[j][l] = limbs[j];
    }
    bool ok[4];
    pow2_mod_float<32, 95, 4, 192>(p, q, shiftcount, b, r, ok);
    for (int l = 0; l < 4; ++l) {
      ASSERT_TRUE(ok[l]);
      M::limb limbs[M::L];
      // Gathers lane l back out of the limb-first layout before it is repacked into 32-bit words
      // for the comparison with GMP.
      for (int j = 0; j < M::L; ++j) limbs[j] = r[j][l];
      uint32_t w[3];
      repack_words<32, 32, 3, M::L>(limbs, w);
      ASSERT_EQ(oracle::from_words(w, 3, 32), oracle::pow2_mod(p, qs[l])) << "lane " << l;
    }
  }
}

}  // namespace
