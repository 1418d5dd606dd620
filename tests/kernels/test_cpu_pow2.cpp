// Every instruction-set form of cpu_mersenne_divides that this CPU supports,
// against GMP on one table of candidates: the self-test's known factors (all
// levels up to 2^96) and their neighbours, q = 2^e -+ 1 with exponents they
// divide and ones they do not, q just below 2^96 and at the ends of each
// form's limb ranges, and odd q of every size. Batches of every length up to
// 64 mix the sizes; every factor of the self-test's in each lane of a full
// call; factors beside the tops of the AVX2 forms' 30-bit and 31-bit limbs,
// the 52-bit limb boundary and 2^96 in each lane; the AVX2 limb layouts'
// bounds in exact integers. That AVX-512 code sits only in the form's own
// functions. Then the isa key that forces a form.
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "kernels/cpu/cpu_pow2.h"
#include "core/params.h"
#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/pow2_avx2.h"
#include "runtime/cpu_device.h"
#include "selftest/selftest.h"
#include "support/gmp_oracle.h"

namespace {

typedef unsigned __int128 u128;

constexpr unsigned kMax = kCpuPow2MaxCandidates;  // candidates per call

u128 to_u128(const mpz_class& v) {
  uint32_t w[4];
  oracle::to_words(v, w, 4, 32);
  return ((u128)w[3] << 96) | ((u128)w[2] << 64) | ((u128)w[1] << 32) | w[0];
}

mpz_class from_u128(u128 v) {
  return (oracle::from_u64((uint64_t)(v >> 64)) << 64) + oracle::from_u64((uint64_t)v);
}

struct candidate {
  u128 q;
  bool divides;  // GMP's answer
};

// candidates per exponent
std::map<uint32_t, std::vector<candidate>> candidate_table() {
  std::map<uint32_t, std::vector<mpz_class>> qs;
  const mpz_class one = 1;
  for (const selftest_case& c : self_test_cases) {
    const mpz_class q = oracle::candidate_q(c.exponent, oracle::from_u64(c.k));
    qs[c.exponent].push_back(q);
    qs[c.exponent].push_back(q + 2 * c.exponent);  // the next k
    qs[c.exponent + 2].push_back(q);
  }
  // 2^e - 1 divides 2^(m e) - 1, 2^e + 1 divides 2^(2 m e) - 1
  for (uint32_t e = 2; e <= 96; ++e)
    for (uint32_t m : {1u, 3u, 1000003u / e}) {
      qs[m * e].push_back((one << e) - 1);
      qs[m * e + 1].push_back((one << e) - 1);
      if (e <= 95) {
        qs[2 * m * e].push_back((one << e) + 1);
        qs[2 * m * e + 1].push_back((one << e) + 1);
      }
    }
  // the ends of the ranges: just below 2^96, around the tops of the AVX2
  // forms' limb layouts (2^80 - 2^58 was an earlier one) and 2^62 (the
  // scalar start needs no remainder above it); odd q of every size
  std::mt19937_64 rng(31);
  gmp_randclass gmp_rng(gmp_randinit_default);
  gmp_rng.seed(17);
  const uint32_t exponents[] = {1, 2, 5, 31, 63, 64, 65, 127, 128, 100003u, 66362159u, 4294967291u};
  for (uint32_t p : exponents) {
    for (int j = 0; j < 8; ++j) {
      qs[p].push_back((one << 96) - 1 - 2 * j);
      qs[p].push_back((one << 80) - (one << 58) - 1 - 2 * j);
      qs[p].push_back((one << 80) - (one << 58) + 1 + 2 * j);
      for (const avx2_layout& y : kAvx2Layout) {
        qs[p].push_back(from_u128(y.top) - 1 - 2 * j);
        qs[p].push_back(from_u128(y.top) + 1 + 2 * j);
      }
      qs[p].push_back((one << 62) + 1 + 2 * j);
    }
    for (int bits = 2; bits <= 96; ++bits)
      qs[p].push_back((gmp_rng.get_z_bits(bits - 1) + (one << (bits - 1))) | 1);
    std::shuffle(qs[p].begin(), qs[p].end(), rng);
  }
  std::map<uint32_t, std::vector<candidate>> table;
  for (auto& [p, list] : qs)
    for (const mpz_class& q : list)
      if (q > 1 && q < (one << 96))
        table[p].push_back({to_u128(q), oracle::divides_mersenne(p, q)});
  return table;
}

TEST(CpuPow2, EveryFormAgreesWithGmp) {
  const auto table = candidate_table();
  size_t positives = 0;
  for (const auto& [p, list] : table)
    for (const candidate& c : list) positives += c.divides;
  ASSERT_GT(positives, 3000u);  // the table holds true factors at every level
  int forms = 0;
  for (const cpu_pow2_variant* v : cpu_pow2_variants()) {
    if (!v->supported()) continue;
    ++forms;
    unsigned batch = 1;
    for (const auto& [p, list] : table) {
      for (size_t first = 0; first < list.size(); first += batch, batch = batch % kMax + 1) {
        const unsigned n = (unsigned)std::min<size_t>(batch, list.size() - first);
        u128 q[kMax];
        uint64_t expected = 0;
        for (unsigned i = 0; i < n; ++i) {
          q[i] = list[first + i].q;
          expected |= (uint64_t)list[first + i].divides << i;
        }
        const uint64_t got = v->divides(p, q, n);
        if (got != expected) {
          const unsigned i = __builtin_ctzll(got ^ expected);
          FAIL() << v->name << ": p " << p << " q " << (uint64_t)(q[i] >> 64) << ":"
                 << (uint64_t)q[i] << " expected " << ((expected >> i) & 1) << " in lane " << i
                 << " of " << n;
        }
      }
    }
  }
  EXPECT_GE(forms, 1);
}

// A batch of k = k_base + k_index[i] NUM_CLASSES for divides_k, with GMP's
// answers (false where q = 2kp + 1 is 1 or not below 2^96: such lanes are
// never set)
struct k_batch {
  uint32_t p;
  uint64_t k_base;
  std::vector<uint32_t> index;
  uint64_t expected = 0;
};

k_batch make_k_batch(uint32_t p, uint64_t k_base, std::vector<uint32_t> index) {
  k_batch b{p, k_base, std::move(index)};
  for (size_t i = 0; i < b.index.size(); ++i) {
    const mpz_class k = oracle::from_u64(k_base) + mpz_class(b.index[i]) * NUM_CLASSES;
    const mpz_class q = oracle::candidate_q(p, k);
    if (q > 1 && q < (mpz_class(1) << 96) && oracle::divides_mersenne(p, q))
      b.expected |= 1ull << i;
  }
  return b;
}

// every self-test factor among neighbours of its class, in batches of every
// length, the factor's lane moving; then the edges: the AVX2 forms' limb
// layouts (q about their tops, and 2^80 - 2^58, an earlier top), q beyond
// 2^96 in part of a batch, k_base + index
// past 2^64, k = 0, q too small for the start 2^e without a remainder
std::vector<k_batch> k_batches() {
  std::vector<k_batch> batches;
  std::mt19937_64 rng(5);
  unsigned n = 1;
  for (const selftest_case& c : self_test_cases) {
    const uint32_t lane = (uint32_t)(rng() % n),
                   back = (uint32_t)std::min<uint64_t>(c.k / NUM_CLASSES, 1000);
    std::vector<uint32_t> index(n);
    for (unsigned i = 0; i < n; ++i) index[i] = back + (i == lane ? 0 : (uint32_t)(rng() % 64 + 1));
    batches.push_back(make_k_batch(c.exponent, c.k - (uint64_t)back * NUM_CLASSES, index));
    n = n % kMax + 1;
  }
  const mpz_class one = 1;
  const std::pair<mpz_class, uint32_t> edges[] = {{(one << 80) - (one << 58), 66362159u},
                                                  {from_u128(kAvx2Layout[0].top), 66362159u},
                                                  {one << 86, 66362159u},
                                                  {from_u128(kAvx2Layout[1].top), 66362159u},
                                                  {one << 80, 66362159u},
                                                  {one << 64, 66362159u},
                                                  {one << 96, 4294967291u}};
  // the edge inside the second group of 32 of a full call
  std::vector<uint32_t> around(kMax);
  for (uint32_t i = 0; i < kMax; ++i) around[i] = i;
  for (const auto& [edge, p] : edges) {
    const uint64_t k = mpz_class((edge - 1) / (2 * p)).get_ui();
    batches.push_back(make_k_batch(p, k - 40 * NUM_CLASSES, around));
  }
  batches.push_back(make_k_batch(3, ~0ull - 5 * NUM_CLASSES, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  batches.push_back(make_k_batch(66362159u, 0, {0, 1, 2, 3, 4, 5, 6, 7}));
  batches.push_back(make_k_batch(31, 1, {0, 1, 2, 3, 4, 5, 6, 7, 100, 1000}));
  return batches;
}

TEST(CpuPow2, EveryFormFromKAgreesWithGmp) {
  const auto batches = k_batches();
  unsigned positives = 0;
  for (const k_batch& b : batches) positives += __builtin_popcountll(b.expected);
  ASSERT_GT(positives, 2800u);
  for (const cpu_pow2_variant* v : cpu_pow2_variants()) {
    if (!v->supported()) continue;
    for (const k_batch& b : batches) {
      const uint64_t got = v->divides_k(b.p, b.k_base, b.index.data(), (unsigned)b.index.size());
      ASSERT_EQ(got, b.expected) << v->name << ": p " << b.p << " k_base " << b.k_base
                                 << " first index " << b.index[0];
    }
  }
}

// Full calls of 64, where some forms step part of the lanes apart from the
// others: each self-test factor in one lane (case by case through all 64)
// among the next k of its class, from q and from k
TEST(CpuPow2, FactorInEveryLaneOfAFullCall) {
  const unsigned n = kMax;
  for (const cpu_pow2_variant* v : cpu_pow2_variants()) {
    if (!v->supported()) continue;
    unsigned c = 0;
    for (const selftest_case& t : self_test_cases) {
      const unsigned lane = c++ % n;
      const uint64_t back = std::min<uint64_t>(t.k / NUM_CLASSES, lane);
      std::vector<uint32_t> index(n);
      for (unsigned i = 0; i < n; ++i) index[i] = (uint32_t)(i == lane ? back : back + 1 + i);
      const k_batch b = make_k_batch(t.exponent, t.k - back * NUM_CLASSES, index);
      ASSERT_TRUE((b.expected >> lane) & 1) << t.exponent << " " << t.k;
      ASSERT_EQ(v->divides_k(b.p, b.k_base, b.index.data(), n), b.expected)
          << v->name << ": p " << t.exponent << " k " << t.k << " lane " << lane;
      u128 q[n];
      bool fits = true;
      for (unsigned i = 0; i < n; ++i) {
        const mpz_class x = oracle::candidate_q(
            b.p, oracle::from_u64(b.k_base) + mpz_class(index[i]) * NUM_CLASSES);
        fits = fits && x < (mpz_class(1) << 96);
        q[i] = to_u128(x);
      }
      if (fits) {
        ASSERT_EQ(v->divides(b.p, q, n), b.expected)
            << v->name << ": p " << t.exponent << " q of k " << t.k << " lane " << lane;
      }
    }
  }
}

// q (from q) or k (from k) for one exponent, as a batch of both
struct edge_group {
  uint32_t p;
  std::vector<mpz_class> k;  // from k: one class's k; empty from q alone
  std::vector<mpz_class> q;
};

void expect_group(const cpu_pow2_variant& v, const edge_group& g, unsigned factor_lane) {
  const unsigned n = (unsigned)g.q.size();
  u128 q[kMax];
  uint64_t expected = 0;
  for (unsigned i = 0; i < n; ++i) {
    q[i] = to_u128(g.q[i]);
    expected |= (uint64_t)oracle::divides_mersenne(g.p, g.q[i]) << i;
  }
  ASSERT_TRUE((expected >> factor_lane) & 1) << "p " << g.p << " q " << g.q[factor_lane].get_str();
  EXPECT_EQ(v.divides(g.p, q, n), expected)
      << v.name << ": from q, p " << g.p << " factor in lane " << factor_lane << " of " << n;
  if (g.k.empty()) return;
  const mpz_class k_base = *std::min_element(g.k.begin(), g.k.end());
  uint32_t index[kMax];
  for (unsigned i = 0; i < n; ++i) {
    const mpz_class offset = (g.k[i] - k_base) / NUM_CLASSES;
    ASSERT_TRUE(offset.fits_ulong_p() && offset.get_ui() <= ~0u);
    index[i] = (uint32_t)offset.get_ui();
  }
  EXPECT_EQ(v.divides_k(g.p, k_base.get_ui(), index, n), expected)
      << v.name << ": from k, p " << g.p << " factor in lane " << factor_lane << " of " << n;
}

// A factor beside an edge where a form's arithmetic changes (a limb count,
// a limb boundary, the top 2^96), from q (k = 0) or from k
struct edge_factor {
  uint32_t p;
  mpz_class k;  // 0: q alone
  mpz_class q;
};

// Each factor in each lane of groups whose other lanes lie on the factor's
// side of the edge or on the other side, from q and from k, in full calls
// and in calls that end at the factor's lane. Not across 2^96: q beyond it
// is no input of the q form (k_batches has lanes beyond it from k).
void expect_factors_beside(const mpz_class& edge, std::initializer_list<edge_factor> factors) {
  for (const cpu_pow2_variant* v : cpu_pow2_variants()) {
    if (!v->supported()) continue;
    for (const edge_factor& f : factors) {
      ASSERT_TRUE(oracle::divides_mersenne(f.p, f.q)) << f.q.get_str();
      ASSERT_TRUE(f.k == 0 || oracle::candidate_q(f.p, f.k) == f.q) << f.q.get_str();
      const int side = f.q < edge ? -1 : 1;  // away from the edge on the factor's side
      for (const bool across : {false, true}) {
        if (across && edge == mpz_class(1) << 96) continue;
        // the other lanes' q: odd q (or the class's next k) from the edge on the
        // factor's side or across it
        const int way = across ? -side : side;
        mpz_class first_k = f.k;
        if (across && f.k != 0) {
          const mpz_class steps = (edge - f.q) / (mpz_class(f.p) * 2 * NUM_CLASSES) + way;
          first_k = f.k + steps * NUM_CLASSES;
        }
        for (unsigned lane = 0; lane < kMax; ++lane) {
          edge_group g{f.p, {}, {}};
          for (unsigned i = 0; i < kMax; ++i) {
            if (i == lane) {
              if (f.k != 0) g.k.push_back(f.k);
              g.q.push_back(f.q);
              continue;
            }
            const int j = (int)i + 1;
            if (f.k != 0) {
              g.k.push_back(first_k + way * j * NUM_CLASSES);
              g.q.push_back(oracle::candidate_q(f.p, g.k.back()));
            } else {
              g.q.push_back(across ? edge + way * (2 * j - 1) : f.q + way * 2 * j);
            }
            ASSERT_EQ(g.q.back() < edge, way < 0);
          }
          expect_group(*v, g, lane);
          g.q.resize(lane + 1);
          if (!g.k.empty()) g.k.resize(lane + 1);
          expect_group(*v, g, lane);
        }
      }
    }
  }
}

// The top of the AVX2 forms' three limbs. (2^26 - 1)(2^60 -+ 1), 2^26 - 1
// on either side of the top, divide 2^4680 - 1 (27 divides the first); the
// two factors of the k form are divisors of 2^p - 1 made of primes whose
// order divides 5040, found by a search beside the top.
TEST(CpuPow2, FactorsAtTheThreeLimbTopInEveryLane) {
  const mpz_class one = 1, top = from_u128(kAvx2Layout[0].top);
  ASSERT_EQ(top, (one << 86) - (one << 60));
  const mpz_class below_k("741673448047488419"), above_k("105916753204691929");
  expect_factors_beside(top, {
                                 {4680, 0, ((one << 26) - 1) * ((one << 60) - 1)},
                                 {4680, 0, ((one << 26) - 1) * ((one << 60) + 1)},
                                 {52158960u, below_k, oracle::candidate_q(52158960u, below_k)},
                                 {365268960u, above_k, oracle::candidate_q(365268960u, above_k)},
                             });
}

// The bound argument of the AVX2 forms (pow2_avx2.cpp) for each limb layout,
// in exact integers at the extremes: q below the top, a < 4q, every limb and
// m at its largest. REDC(a^2) < 2q; every operand of vpmuludq (limbs, the
// square's doubled limbs, m) below 2^32; every 64-bit column below 2^64 when
// its digit reads it and after the upper half's doubling and carries.
TEST(CpuPow2, Avx2LimbLayoutsHoldTheirBounds) {
  const mpz_class one = 1, word = one << 64, half = one << 32;
  for (const avx2_layout& y : kAvx2Layout) {
    const int L = y.limbs, b = y.bits;
    const std::string name = std::to_string(L) + "x" + std::to_string(b);
    const mpz_class R = one << (L * b), q_max = from_u128(y.top) - 1, a_max = 4 * q_max - 1;
    const mpz_class full = (one << b) - 1;
    // the largest limb i of any x <= x_max
    const auto limb = [&](const mpz_class& x_max, int i) {
      const mpz_class top_limb = x_max >> (b * i);
      return top_limb < full ? top_limb : full;
    };
    std::vector<mpz_class> a(L), q(L), m(L), column(2 * L, 0);
    mpz_class m_total = 0;
    for (int i = 0; i < L; ++i) {
      a[i] = limb(a_max, i);
      q[i] = limb(q_max, i);
      m[i] = y.cut_every_m || i == L - 1 ? full : half - 1;  // vpmuludq reads 32 bits of m
      m_total += m[i] << (b * i);
      EXPECT_LT(2 * a[i], half) << name << ": doubled limb " << i;
      EXPECT_LT(q[i], half) << name;
    }
    // (a^2 + m q) / R < 2q for a < 4q, q <= q_max: 16 q + m < 2R
    EXPECT_LT(16 * q_max + m_total, 2 * R) << name << ": REDC(a^2) may reach 2q";
    for (int i = 0; i < L; ++i)
      for (int j = i; j < L; ++j) column[i + j] += (i == j ? 1 : 2) * a[i] * a[j];
    for (int i = 0; i < L; ++i) {
      for (int j = 0; j < L; ++j) column[i + j] += m[i] * q[j];
      EXPECT_LT(column[i], word) << name << ": column " << i;
      column[i + 1] += column[i] >> b;
    }
    for (int i = L; i < 2 * L - 1; ++i) column[i] *= 2;  // a step that doubles
    for (int i = L; i < 2 * L - 1; ++i) {
      EXPECT_LT(column[i], word) << name << ": upper column " << i;
      column[i + 1] += column[i] >> b;
    }
  }
}

// The top of the AVX2 forms' 31-bit limbs, 2^89: 2^89 - 1 (prime), 2^89 + 1
// (dividing 2^178 - 1), (2^29 -+ 1)(2^60 +- 1) on either side (dividing
// 2^3480 - 1 and 2^5220 - 1: 27 divides the second); the factors of the k form are divisors of
// 2^p - 1 made of primes whose order divides 5040, found by a search beside
// the top.
TEST(CpuPow2, FactorsAtThe31BitLimbTopInEveryLane) {
  const mpz_class one = 1, top = from_u128(kAvx2Layout[1].top);
  ASSERT_EQ(top, one << 89);
  const mpz_class below_k("106187585196479624"), above_k("780434973489415201");
  expect_factors_beside(top, {
                                 {89, 0, top - 1},
                                 {178, 0, top + 1},
                                 {3480, 0, ((one << 29) - 1) * ((one << 60) + 1)},
                                 {5220, 0, ((one << 29) + 1) * ((one << 60) - 1)},
                                 {2914390080u, below_k, oracle::candidate_q(2914390080u, below_k)},
                                 {396557280u, above_k, oracle::candidate_q(396557280u, above_k)},
                             });
}

// The avx512-ifma form's edges, run on every form: its limb boundary 2^52
// (2^52 -+ 1 divide 2^104 - 1; self-test factors from k just above and just
// below) and the top 2^96: 2^96 - 1, 2^95 + 1, and a divisor of 2^397 - 1
// found by trial division (a factor of the k form this close to 2^96 needs
// an exponent above 2^31: none is at hand).
TEST(CpuPow2, FactorsAtTheIfmaLimbEdgesInEveryLane) {
  const mpz_class one = 1;
  const mpz_class k_above = 4386292, k_below = 429489;
  expect_factors_beside(one << 52,
                        {
                            {104, 0, (one << 52) + 1},
                            {104, 0, (one << 52) - 1},
                            {775342583u, k_above, oracle::candidate_q(775342583u, k_above)},
                            {3321929587u, k_below, oracle::candidate_q(3321929587u, k_below)},
                        });
  expect_factors_beside(one << 96,
                        {
                            {96, 0, (one << 96) - 1},
                            {190, 0, (one << 95) + 1},
                            {397, 0, mpz_class("48663264978548104646392577273")},
                        });
  bool ifma = false;
  for (const cpu_pow2_variant* v : cpu_pow2_variants())
    ifma = ifma || (std::string(v->name) == "avx512-ifma" && v->supported());
  if (!ifma) GTEST_SKIP() << "this CPU (or its OS) lacks AVX-512 IFMA: avx512-ifma untested";
}

// The lines a command writes, or none where it cannot run
std::vector<std::string> command_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) lines.emplace_back(buffer);
  pclose(pipe);
  return lines;
}

// A CPU without AVX-512 must never run an AVX-512 instruction: in this
// binary every function that holds one (an EVEX prefix, 0x62, in 64-bit
// code) is a local symbol, one of the form's own, never a weak or global one
// that the linker could have picked for other callers (an inline function of
// a shared header compiled with the form's instructions).
TEST(CpuPow2, Avx512CodeOnlyInTheFormsOwnFunctions) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string binary(self, (size_t)length);
  const std::vector<std::string> code = command_lines("objdump -d -w '" + binary + "'");
  if (code.empty()) GTEST_SKIP() << "objdump is not available";
  std::set<std::string> evex;  // functions holding an EVEX instruction
  std::string function;
  for (const std::string& line : code) {
    const size_t open = line.find(" <"), close = line.rfind(">:");
    if (!line.empty() && line[0] != ' ' && open != std::string::npos && close != std::string::npos) {
      function = line.substr(open + 2, close - open - 2);
      continue;
    }
    const size_t tab = line.find(":\t");
    if (tab != std::string::npos && line.compare(tab + 2, 3, "62 ") == 0) evex.insert(function);
  }
  ASSERT_FALSE(evex.empty()) << "the avx512-ifma form's functions were not found";
  std::map<std::string, char> binding;
  for (const std::string& line : command_lines("nm '" + binary + "'")) {
    char type;
    char name[2048];
    if (std::sscanf(line.c_str(), "%*s %c %2047s", &type, name) == 2) binding[name] = type;
  }
  for (const std::string& f : evex) {
    ASSERT_TRUE(binding.count(f)) << f;
    EXPECT_EQ(binding[f], 't') << f << " holds AVX-512 code and is not local";
  }
}

// isa=NAME runs that form; a name that is not available warns and leaves the
// fastest supported form in place
TEST(CpuPow2, IsaKeyForcesAForm) {
  const char* env = std::getenv("KORVEX_CPU_DEVICE");
  const std::string saved = env ? env : "";
  const cpu_pow2_variant* fastest = nullptr;
  for (const cpu_pow2_variant* v : cpu_pow2_variants()) {
    if (!v->supported()) continue;
    fastest = v;
    setenv("KORVEX_CPU_DEVICE", (std::string("isa=") + v->name).c_str(), 1);
    rt_cpu_device_reload();
    EXPECT_STREQ(cpu_pow2_variant_name(), v->name);
  }
  ASSERT_NE(fastest, nullptr);
  setenv("KORVEX_CPU_DEVICE", "", 1);
  rt_cpu_device_reload();
  EXPECT_STREQ(cpu_pow2_variant_name(), fastest->name);
  setenv("KORVEX_CPU_DEVICE", "isa=vax", 1);
  rt_cpu_device_reload();
  testing::internal::CaptureStderr();
  EXPECT_STREQ(cpu_pow2_variant_name(), fastest->name);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("isa=vax"), std::string::npos);
  setenv("KORVEX_CPU_DEVICE", saved.c_str(), 1);
  rt_cpu_device_reload();
}

}  // namespace
