// The CPU device's fast arithmetic: 2^p mod q against GMP for odd q of every
// size below 2^96, and each of the seventeen kernels launched with
// flavour=fast and flavour=shared on the same candidates: both report exactly
// the candidates GMP finds to divide 2^p - 1.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/params.h"
#include "kernels/kernel_launch.h"
#include "core/int_types.h"
#include "runtime/cpu_device.h"
#include "runtime/runtime.h"
#include "kernels/tf_common.h"
#include "kernels/tf_cpu_fast.h"
#include "kernels/tf_kernels.h"
#include "support/gmp_oracle.h"

typedef unsigned __int128 cpu_u128;

namespace {

cpu_u128 to_u128(const mpz_class& v) {
  uint32_t w[4];
  oracle::to_words(v, w, 4, 32);
  return ((cpu_u128)w[3] << 96) | ((cpu_u128)w[2] << 64) | ((cpu_u128)w[1] << 32) | w[0];
}

// the fast test of the q in groups of G says for each one what GMP says
template <int G>
void expect_residues(uint32_t exponent, const std::vector<mpz_class>& qs) {
  for (size_t first = 0; first < qs.size(); first += G) {
    const unsigned n = (unsigned)std::min<size_t>(G, qs.size() - first);
    cpu_u128 q[G];
    uint32_t expected = 0;
    for (unsigned l = 0; l < n; ++l) {
      q[l] = to_u128(qs[first + l]);
      expected |= (uint32_t)(oracle::pow2_mod(exponent, qs[first + l]) == 1) << l;
    }
    ASSERT_EQ(cpu_mersenne_divides(exponent, q, n), expected)
        << "p " << exponent << " first q " << qs[first].get_str();
  }
}

uint32_t random_exponent(std::mt19937_64& rng) {
  return 100003u + (uint32_t)(rng() % (4294967291ull - 100003u + 1));
}

// q = 2kp + 1 with 2^level <= q < 2^(level + 1), k < 2^64; random exponents
// until one has room at the level
TEST(CpuFastResidue, CandidatesOfEveryLevelMatchGmp) {
  std::mt19937_64 rng(20240611);
  gmp_randclass gmp_rng(gmp_randinit_default);
  gmp_rng.seed(7);
  const uint32_t edge_exponents[] = {100003u, 4294967291u};
  for (int level = 17; level <= 95; ++level) {
    for (int trial = 0; trial < 4; ++trial) {
      uint32_t p = trial < 2 ? edge_exponents[trial] : random_exponent(rng);
      mpz_class lo = ((mpz_class(1) << level) - 1 + 2 * p - 1) / (2 * p);  // ceil((2^L - 1) / 2p)
      mpz_class hi = ((mpz_class(1) << (level + 1)) - 2) / (2 * p);
      const mpz_class k_limit = (mpz_class(1) << 64) - 1;
      if (hi > k_limit) hi = k_limit;
      if (lo < 1) lo = 1;
      if (lo > hi) continue;
      std::vector<mpz_class> qs;
      for (int n = 0; n < 24; ++n) {
        const mpz_class k = n == 0 ? lo : n == 1 ? hi : lo + gmp_rng.get_z_range(hi - lo + 1);
        qs.push_back(oracle::candidate_q(p, k));
      }
      expect_residues<CPU_FAST_LANES>(p, qs);
    }
  }
}

// odd q of every size, the largest ones below 2^96, exponents from small to
// 2^32 - 5; lane groups of several widths mix the sizes
TEST(CpuFastResidue, OddModuliUpTo2To96MatchGmp) {
  std::mt19937_64 rng(99);
  gmp_randclass gmp_rng(gmp_randinit_default);
  gmp_rng.seed(11);
  std::vector<mpz_class> qs;
  for (int bits = 2; bits <= 96; ++bits)
    for (int n = 0; n < 3; ++n) {
      const mpz_class q = gmp_rng.get_z_bits(bits - 1) + (mpz_class(1) << (bits - 1));
      qs.push_back(q | 1);
    }
  const mpz_class top = (mpz_class(1) << 96) - 1;
  for (int j = 0; j < 16; ++j) qs.push_back(top - 2 * j);
  const uint32_t exponents[] = {1, 2, 5, 31, 32, 33, 100003u, (uint32_t)random_exponent(rng),
                                66362159u, 4294967291u};
  for (uint32_t e : exponents) {
    expect_residues<1>(e, qs);
    expect_residues<3>(e, qs);
    expect_residues<CPU_FAST_LANES>(e, qs);
  }
}

// ---- the kernels in both flavours ---------------------------------------------

struct kernel_info {
  int id;
  int lo_bits, hi_bits;  // the shared arithmetic reports q in [2^lo_bits, 2^hi_bits)
};
const kernel_info kKernels[] = {
    {1, 0, 71},   {2, 0, 75},   {3, 0, 95},   {4, 64, 77},  {5, 64, 77},  {6, 64, 89},
    {7, 64, 89},  {8, 64, 89},  {9, 65, 92},  {10, 0, 75},  {11, 0, 95},  {12, 64, 77},
    {13, 64, 77}, {14, 64, 89}, {15, 64, 89}, {16, 64, 89}, {17, 65, 92},
};

// known factors q = 2kp + 1 of 2^p - 1, 2^level <= q < 2^(level + 1)
struct known_factor {
  uint32_t p;
  int level;
  uint64_t k;
};
const known_factor kKnown[] = {
    {100043u, 17, 1ull},
    {142403u, 18, 1ull},
    {110609u, 22, 31ull},
    {46543379u, 26, 1ull},
    {45754003u, 33, 137ull},
    {44398009u, 41, 31535ull},
    {44037739u, 50, 15395292ull},
    {44048113u, 57, 2907175472ull},
    {45123059u, 63, 151613478664ull},
    {44771663u, 64, 388707582508ull},
    {219019u, 64, 57938200339416ull},
    {54816217u, 65, 399062060223ull},
    {3321929477u, 65, 6108537892ull},
    {56170237u, 66, 800425877420ull},
    {51375383u, 69, 6940180143997ull},
    {44706203u, 70, 20117791355665ull},
    {51038681u, 71, 40470748619263ull},
    {53123843u, 74, 341136139967028ull},
    {44401769u, 75, 820402960679431ull},
    {44771663u, 76, 1531507857982321ull},
    {50601073u, 77, 2562182092896927ull},
    {46225631u, 79, 9049188693899824ull},
    {3321929867u, 84, 3004386591017452ull},
    {45070877u, 87, 3412725059359895268ull},
    {44522663u, 88, 4380774209841976161ull},
    {46704803u, 89, 9213974452668953853ull},
    {3321928703u, 90, 216815004777177520ull},
    {3321929843u, 91, 524208687963995637ull},
    {3321931973u, 92, 1239904465059470560ull},
    {3321929867u, 94, 4072971888943874353ull},
};

constexpr unsigned kBlocks = 2;
constexpr uint32_t kBitsPerBlock = 2048;  // sieve-bit kernels
constexpr unsigned kEntries = kBlocks * THREADS_PER_BLOCK;

void use_flavour(const char* flavour) {
  setenv("KORVEX_CPU_DEVICE", flavour, 1);
  rt_cpu_device_reload();
}

class CpuFastKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("KORVEX_CPU_DEVICE");
    saved_env_ = env ? env : "";
    ASSERT_EQ(rt_malloc((void**)&d_res_, RES_WORDS * 4), RT_SUCCESS);
    ASSERT_EQ(rt_malloc((void**)&d_in_, kBlocks * kBitsPerBlock / 8 + kEntries * 4), RT_SUCCESS);
  }
  void TearDown() override {
    rt_free(d_res_);
    rt_free(d_in_);
    setenv("KORVEX_CPU_DEVICE", saved_env_.c_str(), 1);  // the flavour the suite runs with
    rt_cpu_device_reload();
  }

  // factors reported by kernel id for k = k_base + input[i] * NUM_CLASSES
  // (k table) or for the set bits of `input` (sieve-bit kernels)
  std::set<mpz_class> run(int id, uint32_t p, uint64_t k_base, const std::vector<uint32_t>& input,
                          int level) {
    std::vector<uint32_t> res(RES_WORDS, 0);
    rt_memcpy(d_res_, res.data(), RES_WORDS * 4, RT_HOST_TO_DEVICE);
    rt_memcpy(d_in_, input.data(), input.size() * 4, RT_HOST_TO_DEVICE);
    int shiftcount, e;
    starting_power(p, level, &shiftcount, &e);
    const size_t smem = gs_survivor_capacity(kBitsPerBlock) * 4;
    const rt_error err =
        id <= 9 ? launch_ktab_kernel(id, kBlocks, nullptr, p, k_base, d_in_, shiftcount, e, d_res_,
                                     level)
                : launch_gs_kernel(id, kBlocks, smem, p, k_base, d_in_, kBitsPerBlock, shiftcount,
                                   e, d_res_, level);
    EXPECT_EQ(err, RT_SUCCESS) << "kernel " << id;
    EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);
    rt_memcpy(res.data(), d_res_, RES_WORDS * 4, RT_DEVICE_TO_HOST);
    std::set<mpz_class> found;
    EXPECT_LE(res[0], (uint32_t)RES_MAX_FACTORS);
    for (uint32_t j = 0; j < std::min<uint32_t>(res[0], RES_MAX_FACTORS); ++j) {
      const uint32_t w[3] = {res[3 + 3 * j], res[2 + 3 * j], res[1 + 3 * j]};
      found.insert(oracle::from_words(w, 3, id == 1 ? 24 : 32));
    }
    return found;
  }

  std::string saved_env_;
  uint32_t* d_res_ = nullptr;
  uint32_t* d_in_ = nullptr;
};

// Every known factor in each kernel's exact range, with its neighbours in the
// class: a k table of kEntries entries, or sieve bits of which about a third
// are set, the factor's among them. The fast flavour reports GMP's factors
// among the candidates, the shared one those of them in its exact range.
TEST_F(CpuFastKernels, BothFlavoursReportExactlyTheFactors) {
  std::mt19937 rng(5);
  for (const kernel_info& kern : kKernels) {
    const bool gs = kern.id >= 10;
    const uint32_t span = gs ? kBlocks * kBitsPerBlock : kEntries;
    int tested = 0;
    for (const known_factor& f : kKnown) {
      if (f.level < kern.lo_bits || f.level >= kern.hi_bits) continue;
      // the factor at entry / bit `at`; k_base stays above 0
      const uint32_t at = std::min<uint64_t>(rng() % span, (f.k - 1) / NUM_CLASSES);
      const uint64_t k_base = f.k - (uint64_t)at * NUM_CLASSES;
      std::vector<uint32_t> input;
      std::vector<uint64_t> ks;
      if (gs) {
        input.assign(span / 32, 0);
        for (uint32_t i = 0; i < span; ++i)
          if (i == at || rng() % 3 == 0) {
            input[i / 32] |= 1u << (i % 32);
            ks.push_back(k_base + (uint64_t)i * NUM_CLASSES);
          }
      } else {
        for (uint32_t i = 0; i < span; ++i) input.push_back(i);
        for (uint32_t i : input) ks.push_back(k_base + (uint64_t)i * NUM_CLASSES);
      }
      std::set<mpz_class> expected, in_range;
      const mpz_class lo = mpz_class(1) << kern.lo_bits, hi = mpz_class(1) << kern.hi_bits;
      for (uint64_t k : ks) {
        const mpz_class q = oracle::candidate_q(f.p, oracle::from_u64(k));
        if (!oracle::divides_mersenne(f.p, q)) continue;
        expected.insert(q);
        if (q >= lo && q < hi) in_range.insert(q);
      }
      ASSERT_TRUE(expected.count(oracle::candidate_q(f.p, oracle::from_u64(f.k))));
      ++tested;
      use_flavour("flavour=fast");
      ASSERT_TRUE(rt_cpu_device_fast_path());
      const std::set<mpz_class> fast = run(kern.id, f.p, k_base, input, f.level);
      use_flavour("flavour=shared");
      ASSERT_FALSE(rt_cpu_device_fast_path());
      const std::set<mpz_class> shared = run(kern.id, f.p, k_base, input, f.level);
      EXPECT_EQ(fast, expected) << "kernel " << kern.id << " level " << f.level << " p " << f.p;
      EXPECT_EQ(shared, in_range) << "kernel " << kern.id << " level " << f.level << " p " << f.p;
    }
    EXPECT_GE(tested, 3) << "kernel " << kern.id;
  }
}

// Unknown flavours are refused and leave the default (fast) in place.
TEST_F(CpuFastKernels, FlavourKey) {
  use_flavour("");
  EXPECT_TRUE(rt_cpu_device_fast_path());
  use_flavour("flavour=shared,workers=2");
  EXPECT_FALSE(rt_cpu_device_fast_path());
  testing::internal::CaptureStderr();
  use_flavour("flavour=gpu");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rt_cpu_device_fast_path());
  EXPECT_NE(err.find("flavour=gpu"), std::string::npos);
}

}  // namespace
