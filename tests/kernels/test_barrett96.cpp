// Barrett arithmetic of the barrett76 ... barrett92 kernels against GMP:
// the reciprocal, one reduction step at the extremes of its input (on the
// q whose reciprocal words are largest, where the dropped quotient column
// weighs most), the final reduction at its bound, and the full residue
// 2^p mod q over every bit level each flavour is exact for.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/int_types.h"
#include "kernels/barrett/barrett96.h"
#include "kernels/kernel_entry.h"
#include "support/gmp_oracle.h"

namespace {

mpz_class pow2(int e) {
  mpz_class r = 1;
  r <<= e;
  return r;
}

mpz_class random_below(gmp_randclass& rng, const mpz_class& bound) {
  return rng.get_z_range(bound);
}

// first level a flavour is chosen for, and its last one (stage b .. b + 1 <= N)
constexpr int first_level(int n) { return n <= 79 ? 64 : 65; }
constexpr int last_level(int n) { return n - 1; }
constexpr bool multi_level(int n) { return n <= 79; }

template <typename T>
class BarrettFlavour : public ::testing::Test {};
using Flavours = ::testing::Types<std::integral_constant<int, 76>, std::integral_constant<int, 77>,
                                  std::integral_constant<int, 79>, std::integral_constant<int, 87>,
                                  std::integral_constant<int, 88>, std::integral_constant<int, 92>>;
TYPED_TEST_SUITE(BarrettFlavour, Flavours);

// both forms of the step's column sums must give the same residue
template <int N>
bool residue_of(uint32_t p, const mpz_class& q, int bit_min, mpz_class& r) {
  int shiftcount, e;
  starting_power(p, bit_min, &shiftcount, &e);
  int96 res, wide;
  if (!barrett_pow2_mod<N, BARRETT_CHAINS>(p, oracle::to_int96(q), shiftcount, pow2_int192(e),
                                           &res) ||
      !barrett_pow2_mod<N, BARRETT_WIDE>(p, oracle::to_int96(q), shiftcount, pow2_int192(e), &wide))
    return false;
  r = oracle::to_mpz(res);
  if (oracle::to_mpz(wide) != r) r = -1;  // never a residue: the comparison with GMP fails
  return true;
}

// 2^p mod q by flavour n, with the starting power of a stage from bit_min
bool flavour_residue(int n, uint32_t p, const mpz_class& q, int bit_min, mpz_class& r) {
  switch (n) {
    case 76:
      return residue_of<76>(p, q, bit_min, r);
    case 77:
      return residue_of<77>(p, q, bit_min, r);
    case 79:
      return residue_of<79>(p, q, bit_min, r);
    case 87:
      return residue_of<87>(p, q, bit_min, r);
    case 88:
      return residue_of<88>(p, q, bit_min, r);
    case 92:
      return residue_of<92>(p, q, bit_min, r);
  }
  return false;
}

TEST(BarrettReciprocal, IsFloorOf2To191OverV) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(191);
  std::vector<mpz_class> vs = {pow2(95) + 1, pow2(96) - 1, pow2(95) + pow2(64) - 1,
                               pow2(95) + pow2(32), pow2(96) - pow2(64)};
  for (int i = 0; i < 3000; ++i) vs.push_back(pow2(95) + 1 + random_below(rng, pow2(95) - 1));
  // the digit estimate works from the top word alone: top words at both ends
  // with every kind of tail, and runs of values where digits are 0 or 0xFFFF
  for (const mpz_class& top :
       {pow2(95), mpz_class(pow2(96) - pow2(64)), mpz_class(pow2(95) + pow2(94))})
    for (int i = 0; i < 500; ++i) vs.push_back(top + 1 + random_below(rng, pow2(64) - 1));
  for (int i = 1; i <= 256; ++i) {
    vs.push_back(pow2(95) + i);
    vs.push_back(pow2(96) - i);
    vs.push_back(pow2(95) + pow2(48) * i - 1);
  }
  for (const mpz_class& v : vs) {
    uint32_t vw[3], uw[3];
    oracle::to_words(v, vw, 3, 32);
    barrett_reciprocal(vw, uw);
    const mpz_class expected = pow2(191) / v;
    ASSERT_EQ(oracle::from_words(uw, 3, 32), expected) << "v = " << v.get_str();
  }
}

// u = floor(2^(L + 96) / q) of every flavour for the q at both ends of each
// of its sizes 2^bq < q < 2^(bq + 1), with L = bq (B), bq - 1 (C).
TYPED_TEST(BarrettFlavour, ReciprocalAtTheEndsOfEverySize) {
  constexpr int N = TypeParam::value;
  using F = barrett_flavour<N>;
  for (int bq = F::min_bits; bq < F::max_bits; ++bq) {
    const int L = F::scheme == BARRETT_B ? bq : bq - 1;
    for (int i = 0; i < 200; ++i)
      for (const mpz_class& q :
           {mpz_class(pow2(bq) + 1 + 2 * i), mpz_class(pow2(bq + 1) - 1 - 2 * i)}) {
        barrett_modulus mod;
        ASSERT_TRUE(barrett_prepare<N>(oracle::to_int96(q), mod));
        ASSERT_EQ(oracle::from_words(mod.u, 3, 32), pow2(L + 96) / q)
            << "q = " << q.get_str();
      }
  }
}

// One Barrett step at the extremes of its input: a up to the loop's bound
// (2R q when the doubling follows the step, R q when it is inside, q in
// scheme C) and the starting powers 2^e of every stage; the result must be
// congruent to 2^d x and below the proven bound R q (2q in scheme C).
TYPED_TEST(BarrettFlavour, StepStaysWithinItsBound) {
  constexpr int N = TypeParam::value;
  using F = barrett_flavour<N>;
  constexpr barrett_scheme S = F::scheme;
  const double R = barrett_bound<N>::R;
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(N);
  for (int bq = F::min_bits; bq < F::max_bits; ++bq) {
    // both ends of the size, and q = 2^bq + 1 whose reciprocal's low words are
    // all ones (the largest dropped column)
    std::vector<mpz_class> qs = {pow2(bq) + 1, pow2(bq) + 3, pow2(bq + 1) - 1,
                                 pow2(bq) + pow2(bq - 1) + 1};
    for (int i = 0; i < 4; ++i)
      qs.push_back(pow2(bq) + 1 + 2 * random_below(rng, pow2(bq - 1) - 1));
    for (const mpz_class& q : qs) {
      barrett_modulus mod;
      ASSERT_TRUE(barrett_prepare<N>(oracle::to_int96(q), mod));
      // a < top at the squaring (64ths of q, as the bound is found)
      const int top64 = S == BARRETT_C ? 64 : (int)((F::double_inside ? R : 2 * R) * 64);
      const mpz_class top = top64 * q / 64;
      std::vector<mpz_class> xs;
      for (const mpz_class& a : {mpz_class(0), mpz_class(1), mpz_class(q - 1), mpz_class(top - 1),
                                 mpz_class(top - 2), mpz_class(top - q), mpz_class(top / 2)}) {
        if (a >= 0 && a < top) xs.push_back(a * a);
      }
      for (int i = 0; i < 20; ++i) {
        const mpz_class a = top - 1 - random_below(rng, q);
        xs.push_back(a * a);
        const mpz_class b = random_below(rng, top);
        xs.push_back(b * b);
      }
      const size_t squares = xs.size();
      // starting powers of the stages whose candidates include q:
      // bit_min <= e <= 2 bit_min - 1, with q > 2^bit_min - 2^46
      for (int b = std::max(first_level(N), bq - 2); b <= std::min(bq + 1, last_level(N)); ++b) {
        if (b == bq + 1 && q <= pow2(b) - pow2(46)) continue;
        for (int e = b; e <= 2 * b - 1; ++e) xs.push_back(pow2(e));
      }
      // the first step's shortcut for the starting powers: the same bound
      for (size_t i = squares; i < xs.size(); ++i) {
        uint32_t xw[6], rw[3];
        oracle::to_words(xs[i], xw, 6, 32);
        barrett_reduce_pow2((int)mpz_sizeinbase(xs[i].get_mpz_t(), 2) - 1, xw, mod, rw);
        const mpz_class r = oracle::from_words(rw, 3, 32);
        const bool below =
            S == BARRETT_C ? r < 2 * q : mpz_class(r * 64) < mpz_class((int)(R * 64) * q);
        ASSERT_TRUE(below && r % q == xs[i] % q)
            << "power's step, q = " << q.get_str() << " x = " << xs[i].get_str();
      }
      for (size_t i = 0; i < xs.size(); ++i)
        for (int d = 0; d <= (F::double_inside && i < squares ? 1 : 0); ++d) {
          uint32_t xw[6], rw[3];
          oracle::to_words(xs[i], xw, 6, 32);
          uint32_t ww[3];
          barrett_reduce<N, BARRETT_CHAINS>(xw, mod, d, rw);
          barrett_reduce<N, BARRETT_WIDE>(xw, mod, d, ww);
          const mpz_class r = oracle::from_words(rw, 3, 32);
          ASSERT_EQ(oracle::from_words(ww, 3, 32), r)
              << "the two forms differ, q = " << q.get_str();
          const mpz_class x = xs[i] << d;
          const bool below =
              S == BARRETT_C ? r < 2 * q : mpz_class(r * 64) < mpz_class((int)(R * 64) * q);
          ASSERT_TRUE(below && r % q == x % q)
              << "q = " << q.get_str() << " x = " << x.get_str() << " r = " << r.get_str();
        }
    }
  }
}

// The final reduction takes any a below its bound K q to a mod q, also where
// the float estimate falls one short (a just below a multiple of q).
TYPED_TEST(BarrettFlavour, FinalReductionBelowItsBound) {
  constexpr int N = TypeParam::value;
  using F = barrett_flavour<N>;
  if constexpr (F::scheme == BARRETT_B) {
    const int K = (int)barrett_bound<N>::K + 1;
    gmp_randclass rng(gmp_randinit_default);
    rng.seed(2 * N);
    for (int bq = F::min_bits; bq < F::max_bits; ++bq)
      for (const mpz_class& q : {mpz_class(pow2(bq) + 1), mpz_class(pow2(bq + 1) - 1),
                                 mpz_class(pow2(bq) + 1 + 2 * random_below(rng, pow2(bq - 1)))}) {
        barrett_modulus mod;
        ASSERT_TRUE(barrett_prepare<N>(oracle::to_int96(q), mod));
        for (int j = 0; j < K; ++j)
          for (const mpz_class& a :
               {mpz_class(j * q), mpz_class(j * q + 1), mpz_class((j + 1) * q - 1),
                mpz_class(j * q + random_below(rng, q))}) {
            if (64 * a >= (int)(barrett_bound<N>::K * 64) * q) continue;
            uint32_t aw[3];
            oracle::to_words(a, aw, 3, 32);
            barrett_final<N>(aw, mod);
            ASSERT_EQ(oracle::from_words(aw, 3, 32), a % q)
                << "q = " << q.get_str() << " a = " << a.get_str();
          }
      }
  }
}

// Outside its exact range a flavour declines instead of guessing.
TYPED_TEST(BarrettFlavour, DeclinesQOutsideItsRange) {
  constexpr int N = TypeParam::value;
  using F = barrett_flavour<N>;
  barrett_modulus mod;
  EXPECT_FALSE(barrett_prepare<N>(oracle::to_int96(pow2(F::min_bits) - 1), mod));
  EXPECT_TRUE(barrett_prepare<N>(oracle::to_int96(pow2(F::min_bits) + 1), mod));
  EXPECT_TRUE(barrett_prepare<N>(oracle::to_int96(pow2(F::max_bits) - 1), mod));
  EXPECT_FALSE(barrett_prepare<N>(oracle::to_int96(pow2(F::max_bits) + 1), mod));
}

// 2^p mod q against mpz_powm for q = 2kp + 1 at every level the flavour is
// chosen for and the levels its arithmetic also covers (candidates past the
// end of a stage): q at both edges of the level, random q, k = 2^64 - 1 where
// it fits, exponents from 100003 to 4294967291.
TYPED_TEST(BarrettFlavour, ResidueMatchesGmp) {
  constexpr int N = TypeParam::value;
  using F = barrett_flavour<N>;
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(1000 + N);
  std::mt19937 pick(N);
  std::vector<uint32_t> exponents = {100003, 66362159, 3321928703u, 4294967291u};
  for (int i = 0; i < 3; ++i) {
    mpz_class p = 100000 + random_below(rng, mpz_class(4294967295u - 100000));
    mpz_nextprime(p.get_mpz_t(), p.get_mpz_t());
    if (p < mpz_class(4294967295u)) exponents.push_back((uint32_t)p.get_ui());
  }
  const mpz_class k_top = pow2(64) - 1;
  int tested = 0;
  for (int b = first_level(N); b < F::max_bits; ++b) {
    // the stage this q belongs to: its own level, or an earlier start for
    // the flavours that run several levels at once; levels past the last
    // eligible one are the tail of a stage at that last level
    const int stage_top = std::min(b, last_level(N));
    for (uint32_t p : exponents) {
      const mpz_class twice_p = 2 * mpz_class(p);
      const mpz_class k_min = (pow2(b) + twice_p - 2) / twice_p;  // q > 2^b
      const mpz_class k_max = (pow2(b + 1) - 2) / twice_p;        // q < 2^(b + 1)
      if (k_min > k_max) continue;
      std::vector<mpz_class> ks = {k_min, k_min + 1, k_max, k_max - 1};
      if (k_top >= k_min && k_top <= k_max) ks.push_back(k_top);
      for (int i = 0; i < 40; ++i) ks.push_back(k_min + random_below(rng, k_max - k_min + 1));
      for (const mpz_class& k : ks) {
        if (k < k_min || k > k_max) continue;
        const mpz_class q = twice_p * k + 1;
        int bit_min = stage_top;
        if (multi_level(N))
          bit_min = first_level(N) + (int)(pick() % (stage_top - first_level(N) + 1));
        mpz_class r;
        ASSERT_TRUE(flavour_residue(N, p, q, bit_min, r)) << q.get_str();
        ASSERT_EQ(r, oracle::pow2_mod(p, q))
            << "p = " << p << " q = " << q.get_str() << " bit_min = " << bit_min;
        ++tested;
      }
    }
  }
  EXPECT_GT(tested, 100);
}

// The first class of a stage starts a little below 2^bit_min (k_min is
// rounded down to a multiple of 4620): those candidates are exact too.
TYPED_TEST(BarrettFlavour, CandidatesJustBelowTheStage) {
  constexpr int N = TypeParam::value;
  using F = barrett_flavour<N>;
  for (int bit_min = std::max(first_level(N), F::min_bits + 1); bit_min <= last_level(N);
       ++bit_min) {
    for (uint32_t p : {100003u, 66362159u, 4294967291u}) {
      const mpz_class twice_p = 2 * mpz_class(p);
      const mpz_class k_first = (pow2(bit_min) - 1) / twice_p;  // largest k with q < 2^bit_min
      for (int j = 0; j < 3; ++j) {
        const mpz_class q = twice_p * (k_first - 4619 * j) + 1;
        mpz_class r;
        ASSERT_TRUE(flavour_residue(N, p, q, bit_min, r));
        ASSERT_EQ(r, oracle::pow2_mod(p, q)) << "p = " << p << " q = " << q.get_str();
      }
    }
  }
}

}  // namespace
