// The CPU device's fast arithmetic: 2^p mod q against GMP for odd q of every
// size below 2^96; the device's flavour key. The CPU fast kernels themselves
// are checked with every row of the kernel table in test_kernels.cpp.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernels/cpu/cpu_pow2.h"
#include "runtime/cpu_device.h"
#include "support/gmp_oracle.h"

typedef unsigned __int128 cpu_u128;

// candidates per call of the fast test
constexpr int CPU_FAST_LANES = kCpuPow2MaxCandidates;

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
    uint64_t expected = 0;
    for (unsigned l = 0; l < n; ++l) {
      q[l] = to_u128(qs[first + l]);
      expected |= (uint64_t)(oracle::pow2_mod(exponent, qs[first + l]) == 1) << l;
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
  const uint32_t exponents[] = {
      1, 2, 5, 31, 32, 33, 100003u, (uint32_t)random_exponent(rng), 66362159u, 4294967291u};
  for (uint32_t e : exponents) {
    expect_residues<1>(e, qs);
    expect_residues<3>(e, qs);
    expect_residues<CPU_FAST_LANES>(e, qs);
  }
}

void use_flavour(const char* flavour) {
  setenv("KORVEX_CPU_DEVICE", flavour, 1);
  rt_cpu_device_reload();
}

class CpuFastKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("KORVEX_CPU_DEVICE");
    saved_env_ = env ? env : "";
  }
  void TearDown() override {
    setenv("KORVEX_CPU_DEVICE", saved_env_.c_str(), 1);  // the flavour the suite runs with
    rt_cpu_device_reload();
  }
  std::string saved_env_;
};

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
