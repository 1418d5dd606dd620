// The twelve Barrett kernels launched on the CPU device: known factors at
// levels 64 to 92 must be reported by every eligible kernel, in the k-table
// and in the sieve-bit form, and exactly the factors among the candidates a
// launch is given (checked with GMP) are reported.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/params.h"
#include "kernels/kernel_launch.h"
#include "core/int_types.h"
#include "runtime/runtime.h"
#include "kernels/tf_common.h"
#include "kernels/tf_kernels.h"
#include "support/gmp_oracle.h"

namespace {

struct known_factor {
  int index;  // row of the self-test table
  uint32_t p;
  int level;  // 2^level <= q < 2^(level + 1)
  uint64_t k;
};

const known_factor kKnown[] = {
    {673, 44771663, 64, 388707582508ULL},
    {674, 47124109, 64, 367568050475ULL},
    {2836, 219019, 64, 57938200339416ULL},
    {675, 54816217, 65, 399062060223ULL},
    {2838, 103591, 65, 194799544986833ULL},
    {1511, 3321929477U, 65, 6108537892ULL},
    {677, 56170237, 66, 800425877420ULL},
    {2, 49635893, 67, 2822192209735ULL},
    {2843, 434501, 67, 209354999900008ULL},
    {9, 45496807, 68, 3487330257020ULL},
    {25, 51375383, 69, 6940180143997ULL},
    {57, 47644171, 70, 24735972078953ULL},
    {70, 51038681, 71, 40470748619263ULL},
    {78, 44136217, 72, 69197114113932ULL},
    {88, 53076719, 73, 120985819416700ULL},
    {106, 53123843, 74, 341136139967028ULL},
    {112, 44401769, 75, 820402960679431ULL},
    {122, 44771663, 76, 1531507857982321ULL},
    {132, 50601073, 77, 2562182092896927ULL},
    {142, 45202517, 78, 3569633727095439ULL},
    {152, 46225631, 79, 9049188693899824ULL},
    {161, 46225631, 80, 16967228800596705ULL},
    {166, 46093277, 81, 49990591894665315ULL},
    {1532, 3321931973U, 81, 619799423671728ULL},
    {176, 47325301, 83, 169867166823863856ULL},
    {1535, 3321929867U, 84, 3004386591017452ULL},
    {186, 44838337, 85, 629046709115243727ULL},
    {191, 45606203, 86, 1072914688130819961ULL},
    {196, 45070877, 87, 3412725059359895268ULL},
    {201, 44522663, 88, 4380774209841976161ULL},
    {206, 46704803, 89, 9213974452668953853ULL},
    {210, 51612269, 90, 17856408109488433059ULL},
    {1547, 3321928703U, 90, 216815004777177520ULL},
    {1548, 3321929843U, 91, 524208687963995637ULL},
    {1552, 3321931973U, 92, 1239904465059470560ULL},  // no Barrett kernel is eligible
};

// The six Barrett widths; the k-table kernel has id `id`, the sieve-bit one id + 8.
struct barrett_kernel {
  int n;
  int id;
};
const barrett_kernel kKernels[] = {{76, 4}, {77, 5}, {79, 6}, {87, 7}, {88, 8}, {92, 9}};

// stage bit_min .. bit_max_current (eligibility of the kernel selection)
bool eligible(int n, int bit_min, int bit_max) {
  if (n <= 79) return bit_min >= 64 && bit_max <= n;
  return bit_min >= 65 && bit_max <= n && bit_max == bit_min + 1;
}

mpz_class candidate(uint32_t p, uint64_t k_base, uint64_t offset) {
  return oracle::candidate_q(p, oracle::from_u64(k_base) + oracle::from_u64(offset) * NUM_CLASSES);
}

std::set<std::string> reported(const uint32_t* res) {
  std::set<std::string> out;
  for (uint32_t j = 0; j < std::min<uint32_t>(res[0], RES_MAX_FACTORS); ++j) {
    const uint32_t words[3] = {res[3 + 3 * j], res[2 + 3 * j], res[1 + 3 * j]};
    out.insert(oracle::from_words(words, 3, 32).get_str());
  }
  return out;
}

class BarrettLaunch : public ::testing::Test {
 protected:
  static constexpr unsigned kBlocks = 2;
  static constexpr unsigned kEntries = kBlocks * THREADS_PER_BLOCK;  // k table of the grid
  static constexpr uint32_t kBitsPerBlock = 4096;

  void SetUp() override {
    ASSERT_EQ(rt_set_device(0), RT_SUCCESS);
    ASSERT_EQ(rt_malloc((void**)&d_res_, RES_WORDS * 4), RT_SUCCESS);
    ASSERT_EQ(rt_malloc((void**)&d_words_, std::max(kBlocks * kBitsPerBlock / 8, kEntries * 4)),
              RT_SUCCESS);
  }
  void TearDown() override {
    rt_free(d_res_);
    rt_free(d_words_);
  }

  struct stage {
    uint32_t p;
    int bit_min;
    int shiftcount, e;  // the stage's starting power 2^e
  };
  static stage make_stage(uint32_t p, int bit_min) {
    stage s{p, bit_min, 0, 0};
    starting_power(p, bit_min, &s.shiftcount, &s.e);
    return s;
  }

  // k-table launch of kernel id over `entries`; returns RES
  std::vector<uint32_t> run_ktab(int id, const stage& s, uint64_t k_base,
                                 const std::vector<uint32_t>& entries) {
    EXPECT_EQ(rt_memcpy(d_words_, entries.data(), entries.size() * 4, RT_HOST_TO_DEVICE), 0);
    const unsigned blocks = (unsigned)entries.size() / THREADS_PER_BLOCK;
    return finish([&] {
      return launch_ktab_kernel(id, blocks, nullptr, s.p, k_base, d_words_, s.shiftcount, s.e,
                                d_res_, s.bit_min);
    });
  }

  // sieve-bit launch of kernel id over the bit array `words`
  std::vector<uint32_t> run_gs(int id, const stage& s, uint64_t k_base,
                               const std::vector<uint32_t>& words) {
    EXPECT_EQ(rt_memcpy(d_words_, words.data(), words.size() * 4, RT_HOST_TO_DEVICE), 0);
    const unsigned blocks = (unsigned)(words.size() * 32 / kBitsPerBlock);
    const size_t shared = gs_survivor_capacity(kBitsPerBlock) * 4;
    return finish([&] {
      return launch_gs_kernel(id, blocks, shared, s.p, k_base, d_words_, kBitsPerBlock,
                              s.shiftcount, s.e, d_res_, s.bit_min);
    });
  }

  template <typename Launch>
  std::vector<uint32_t> finish(Launch&& launch) {
    std::vector<uint32_t> res(RES_WORDS, 0);
    EXPECT_EQ(rt_memset(d_res_, 0, RES_WORDS * 4), 0);
    EXPECT_EQ(launch(), RT_SUCCESS);
    EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);
    EXPECT_EQ(rt_memcpy(res.data(), d_res_, RES_WORDS * 4, RT_DEVICE_TO_HOST), 0);
    return res;
  }

  uint32_t* d_res_ = nullptr;
  uint32_t* d_words_ = nullptr;
};

// factors among the candidates k_base + offset * 4620, by GMP
std::set<std::string> expected_factors(uint32_t p, uint64_t k_base,
                                       const std::vector<uint64_t>& offsets) {
  std::set<std::string> out;
  for (uint64_t n : offsets) {
    const mpz_class q = candidate(p, k_base, n);
    if (oracle::divides_mersenne(p, q)) out.insert(q.get_str());
  }
  return out;
}

// Every eligible kernel reports the known factor of every row, in a k table
// of 512 candidates (factor in the second block) and in a sieve segment of
// two blocks with a third of the bits set (the factor's among them), for
// the stage of the factor's level and, for the kernels that run several
// levels at once, for a stage starting at 64.
TEST_F(BarrettLaunch, KnownFactorsAreReportedByEveryEligibleKernel) {
  std::mt19937 rng(4620);
  for (const known_factor& f : kKnown) {
    const mpz_class q = oracle::candidate_q(f.p, oracle::from_u64(f.k));
    ASSERT_TRUE(oracle::divides_mersenne(f.p, q)) << f.index;

    // k table: entries n_f - 2 t_f + 2 t, entry t_f is the factor
    const uint64_t n_f = std::min<uint64_t>(f.k / NUM_CLASSES, 1000);
    const uint32_t t_f = (uint32_t)std::min<uint64_t>(THREADS_PER_BLOCK + 44, n_f / 2);
    const uint64_t k_base = f.k - n_f * NUM_CLASSES;
    std::vector<uint32_t> entries(kEntries);
    std::vector<uint64_t> offsets;
    for (uint32_t t = 0; t < kEntries; ++t) {
      entries[t] = (uint32_t)(n_f - 2 * t_f + 2 * t);
      offsets.push_back(entries[t]);
    }
    const std::set<std::string> want_ktab = expected_factors(f.p, k_base, offsets);
    ASSERT_TRUE(want_ktab.count(q.get_str()));

    // sieve bits: the factor at bit n_f, a third of the others set
    std::vector<uint32_t> words(kBlocks * kBitsPerBlock / 32, 0);
    offsets.clear();
    for (uint64_t i = 0; i < kBlocks * kBitsPerBlock; ++i) {
      if (i == n_f || rng() % 3 == 0) {
        words[i / 32] |= 1u << (i % 32);
        offsets.push_back(i);
      }
    }
    const std::set<std::string> want_gs = expected_factors(f.p, k_base, offsets);

    int runs = 0;
    for (const barrett_kernel& kern : kKernels) {
      std::vector<int> stage_starts = {f.level};
      if (f.level > 64) stage_starts.push_back(64);
      for (int bit_min : stage_starts) {
        const int bit_max = f.level + 1;
        if (!eligible(kern.n, bit_min, bit_max)) continue;
        const stage s = make_stage(f.p, bit_min);
        SCOPED_TRACE("row " + std::to_string(f.index) + " barrett" + std::to_string(kern.n) +
                     " bit_min " + std::to_string(bit_min));
        std::vector<uint32_t> res = run_ktab(kern.id, s, k_base, entries);
        EXPECT_EQ(res[0], want_ktab.size());
        EXPECT_EQ(reported(res.data()), want_ktab);
        res = run_gs(kern.id + 8, s, k_base, words);
        EXPECT_EQ(res[0], want_gs.size());
        EXPECT_EQ(reported(res.data()), want_gs);
        ++runs;
      }
    }
    if (f.level <= 91)
      EXPECT_GT(runs, 0) << "row " << f.index;
    else
      EXPECT_EQ(runs, 0);
  }
}

// Hand-built segments: exactly the set bits are tested. A cleared factor
// bit hides the factor; a block with every bit set (more survivors than
// the survivor list holds at once) still reports it.
TEST_F(BarrettLaunch, SieveBitsChooseExactlyTheCandidates) {
  const known_factor rows[] = {kKnown[7], kKnown[20], kKnown[32]};  // levels 67, 79, 90
  for (const known_factor& f : rows) {
    const int n = f.level <= 78 ? 76 : f.level <= 86 ? 87 : 92;
    const barrett_kernel kern = *std::find_if(std::begin(kKernels), std::end(kKernels),
                                              [&](const barrett_kernel& k) { return k.n == n; });
    const int bit_min = f.level;
    const stage s = make_stage(f.p, bit_min);
    const mpz_class q = oracle::candidate_q(f.p, oracle::from_u64(f.k));
    // the factor sits in the second block
    const uint64_t n_f = kBitsPerBlock + 777;
    ASSERT_GE(f.k, n_f * NUM_CLASSES);
    const uint64_t k_base = f.k - n_f * NUM_CLASSES;
    SCOPED_TRACE("row " + std::to_string(f.index));

    std::vector<uint32_t> words(kBlocks * kBitsPerBlock / 32, 0);
    words[n_f / 32] = 1u << (n_f % 32);
    std::vector<uint32_t> res = run_gs(kern.id + 8, s, k_base, words);
    EXPECT_EQ(res[0], 1u);
    EXPECT_EQ(reported(res.data()), std::set<std::string>{q.get_str()});

    std::fill(words.begin(), words.end(), ~0u);
    words[n_f / 32] &= ~(1u << (n_f % 32));
    std::vector<uint64_t> all;
    for (uint64_t i = 0; i < kBlocks * kBitsPerBlock; ++i)
      if (i != n_f) all.push_back(i);
    const std::set<std::string> others = expected_factors(f.p, k_base, all);
    res = run_gs(kern.id + 8, s, k_base, words);
    EXPECT_EQ(reported(res.data()), others);
    EXPECT_EQ(res[0], others.size());

    words[n_f / 32] |= 1u << (n_f % 32);
    std::set<std::string> with = others;
    with.insert(q.get_str());
    res = run_gs(kern.id + 8, s, k_base, words);
    EXPECT_EQ(reported(res.data()), with);
    EXPECT_EQ(res[0], with.size());
  }
}

}  // namespace
