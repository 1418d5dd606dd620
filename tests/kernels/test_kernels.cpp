// Every kernel of the kernel table launched on the CPU device, in its GPU
// arithmetic and as the CPU fast kernels: known factors of the self-test
// table are reported by every kernel eligible for their stage, and a launch
// reports exactly the factors among its candidates that its arithmetic may
// report (checked with GMP); the result buffer contract; which survivors of a
// sieve segment get tested.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "core/params.h"
#include "engine/kernel_choice.h"
#include "core/int_types.h"
#include "kernels/starting_power.h"
#include "kernels/float/float_mul24.h"
#include "kernels/float/float_mul32.h"
#include "kernels/kernel_common.h"
#include "runtime/cpu_device.h"
#include "runtime/runtime.h"
#include "support/gmp_oracle.h"
#include "support/kernel_launch_fixture.h"

namespace kernel_testing {
namespace {

bool reads_bits(const kernel_row& row) { return row.input == kernel_input::sieve_bits; }

bool eligible(const kernel_row& row, int bit_min, int bit_max) {
  return kernel_is_eligible(kernel_query{.exponent = 0,
                                         .bit_min = bit_min,
                                         .bit_max_current = bit_max,
                                         .gpu_sieving = 1,
                                         .gpu_sieve_min_exp = 0,
                                         .cc_major = 2},
                            row.id) != 0;
}

std::string trace(const kernel_row& row, kernel_arithmetic a, const known_factor& f) {
  return std::string(row.name) + ", " + arithmetic_name(a) + " arithmetic, row " +
         std::to_string(f.index) + " (level " + std::to_string(f.level) + ")";
}

std::set<mpz_class> reportable(const kernel_row& row, kernel_arithmetic a,
                               const std::set<mpz_class>& factors) {
  std::set<mpz_class> r;
  for (const mpz_class& q : factors)
    if (may_report(row, a, q)) r.insert(q);
  return r;
}

using KernelTable = KernelLaunchTest;

// Around every known factor: a k table of 512 class members (the factor among
// them) and a sieve segment of two blocks with a quarter of the bits set (the
// factor's among them), for the stage of the factor's level and, for the
// kernels that run several levels at once, for their lowest stage start.
TEST_F(KernelTable, KnownFactorsAndExactlyTheFactorsAmongTheCandidates) {
  std::mt19937 rng(1);
  constexpr unsigned kEntries = 512;
  constexpr uint32_t kBitsPerBlock = 4096, kBits = 2 * kBitsPerBlock;
  for (const known_factor& f : known_factors()) {
    ASSERT_TRUE(oracle::divides_mersenne(f.p, f.q())) << "row " << f.index;
    ASSERT_EQ((int)mpz_sizeinbase(f.q().get_mpz_t(), 2) - 1, f.level) << "row " << f.index;
    const uint64_t n0 = std::min<uint64_t>(f.k / NUM_CLASSES, rng() % kEntries);
    const uint64_t k_base = f.k - n0 * NUM_CLASSES;
    std::vector<uint32_t> table(kEntries), bits(kBits / 32, 0);
    std::set<mpz_class> table_factors, bit_factors;
    for (uint32_t n = 0; n < kEntries; ++n) {
      table[n] = n;
      if (oracle::divides_mersenne(f.p, candidate(f.p, k_base, n)))
        table_factors.insert(candidate(f.p, k_base, n));
    }
    for (uint32_t n = 0; n < kBits; ++n)
      if (n == n0 || rng() % 4 == 0) {
        bits[n / 32] |= 1u << (n % 32);
        if (oracle::divides_mersenne(f.p, candidate(f.p, k_base, n)))
          bit_factors.insert(candidate(f.p, k_base, n));
      }
    ASSERT_TRUE(table_factors.count(f.q()) && bit_factors.count(f.q()));

    int runs = 0;
    for (const kernel_row& row : kKernelTable) {
      std::vector<int> stage_starts = {f.level};
      if (!row.one_bit_level && std::max(1, row.bit_min_at_least) < f.level)
        stage_starts.push_back(std::max(1, row.bit_min_at_least));
      for (int bit_min : stage_starts) {
        if (!eligible(row, bit_min, f.level + 1)) continue;
        for (kernel_arithmetic a : kArithmetics) {
          SCOPED_TRACE(trace(row, a, f) + " bit_min " + std::to_string(bit_min));
          const launch_result r = reads_bits(row)
                                      ? run(row, a, f.p, k_base, bits, bit_min, kBitsPerBlock)
                                      : run(row, a, f.p, k_base, table, bit_min);
          const std::set<mpz_class> want =
              reportable(row, a, reads_bits(row) ? bit_factors : table_factors);
          EXPECT_TRUE(want.count(f.q()));
          EXPECT_EQ(r.count, want.size());
          EXPECT_EQ(r.factors, want);
          ++runs;
        }
      }
    }
    EXPECT_GT(runs, 0) << "row " << f.index;
  }
}

// Known factors just outside a row's exact range (below 2^64 for the Barrett
// kernels, at and above the top for all): the GPU arithmetic reports none of
// them, the CPU fast kernels each one their result words hold.
TEST_F(KernelTable, FactorsOutsideTheExactRange) {
  for (const kernel_row& row : kKernelTable) {
    int below = 0, above = 0;
    for (const known_factor& f : known_factors()) {
      const bool is_below = f.level < row.exact_lo_bits, is_above = f.level >= row.exact_hi_bits;
      if (!(is_below && below++ < 3) && !(is_above && above++ < 3)) continue;
      std::vector<uint32_t> input(reads_bits(row) ? 8192 / 32 : 256, 0);
      if (reads_bits(row))
        input[0] = 1;  // bit 0: k_base itself
      else
        for (uint32_t n = 0; n < input.size(); ++n) input[n] = n == 0 ? 0 : 1000003 + n;
      for (kernel_arithmetic a : kArithmetics) {
        SCOPED_TRACE(trace(row, a, f));
        const launch_result r = run(row, a, f.p, f.k, input, f.level);
        const std::set<mpz_class> want = reportable(row, a, {f.q()});
        EXPECT_EQ(r.factors, want);
        EXPECT_EQ(r.count, want.size());
      }
    }
    const bool table_reaches_outside = row.exact_lo_bits > 17 || row.exact_hi_bits <= 94;
    EXPECT_EQ(below + above > 0, table_reaches_outside) << row.name;
  }
}

// A table whose first entry is above 0 never tests k_base itself.
TEST_F(KernelTable, TableStartingAboveZeroSkipsKBase) {
  for (const kernel_row& row : kKernelTable) {
    if (reads_bits(row)) continue;
    const known_factor* f = nullptr;
    for (const known_factor& g : known_factors())
      if (!f && eligible(row, g.level, g.level + 1)) f = &g;
    ASSERT_NE(f, nullptr) << row.name;
    std::vector<uint32_t> entries;
    for (uint32_t n = 1; n <= 256; ++n) entries.push_back(n);
    for (uint32_t n : entries)
      ASSERT_FALSE(oracle::divides_mersenne(f->p, candidate(f->p, f->k, n)));
    for (kernel_arithmetic a : kArithmetics) {
      SCOPED_TRACE(trace(row, a, *f));
      EXPECT_EQ(run(row, a, f->p, f->k, entries, f->level).count, 0u);
      std::vector<uint32_t> with_base = entries;
      with_base.back() = 0;  // now the table holds k_base
      std::sort(with_base.begin(), with_base.end());
      const launch_result r = run(row, a, f->p, f->k, with_base, f->level);
      EXPECT_EQ(r.count, 1u);
      EXPECT_EQ(r.factors, std::set<mpz_class>{f->q()});
    }
  }
}

// Two threads of one launch reporting: two slots, count 2, nothing else
// written; twelve factors over launches of one class on concurrent streams:
// count 12, ten slots with ten distinct factors, word 31 never written.
TEST_F(KernelTable, ResultBufferContract) {
  std::vector<rt_stream> streams(3);
  for (auto& s : streams) ASSERT_EQ(rt_stream_create(&s), RT_SUCCESS);
  std::vector<uint32_t*> tables(12);
  for (auto& t : tables) ASSERT_EQ(rt_malloc((void**)&t, 256 * 4), RT_SUCCESS);
  for (const kernel_row& row : kKernelTable) {
    if (reads_bits(row)) continue;
    std::vector<known_factor> fs;
    for (const known_factor& g : known_factors())
      if (fs.size() < 12 && eligible(row, g.level, g.level + 1)) fs.push_back(g);
    ASSERT_EQ(fs.size(), 12u) << row.name;
    for (kernel_arithmetic a : kArithmetics) {
      SCOPED_TRACE(trace(row, a, fs[0]));
      std::vector<uint32_t> entries(256);
      for (uint32_t n = 0; n < 256; ++n) entries[n] = n < 128 ? 1 + n : 2000 + n;
      entries[5] = entries[200] = 0;
      launch_result r = run(row, a, fs[0].p, fs[0].k, entries, fs[0].level);
      EXPECT_EQ(r.count, 2u);
      EXPECT_EQ(r.factors, std::set<mpz_class>{fs[0].q()});
      EXPECT_EQ(r.words[1], r.words[4]);
      EXPECT_EQ(r.words[3], r.words[6]);
      for (int w = 7; w < RES_WORDS; ++w) EXPECT_EQ(r.words[w], kSentinel) << w;

      clear_res();
      std::set<mpz_class> launched;
      select_kernel_arithmetic(a);
      for (size_t i = 0; i < fs.size(); ++i) {
        std::vector<uint32_t> one(256);
        for (uint32_t n = 0; n < 256; ++n) one[n] = n == 100 ? 0 : 1000003 + n;  // k_base = f.k
        ASSERT_EQ(rt_memcpy(tables[i], one.data(), 256 * 4, RT_HOST_TO_DEVICE), RT_SUCCESS);
        int shiftcount, e;
        starting_power(fs[i].p, fs[i].level, &shiftcount, &e);
        ASSERT_EQ(launch_kernel(row.id, kernel_launch_args{.blocks = 1,
                                                           .stream = streams[i % 3],
                                                           .exponent = fs[i].p,
                                                           .k_base = fs[i].k,
                                                           .input = tables[i],
                                                           .shiftcount = shiftcount,
                                                           .e = e,
                                                           .res = d_res_,
                                                           .bit_min = fs[i].level}),
                  RT_SUCCESS);
        launched.insert(fs[i].q());
      }
      r = result(row);
      EXPECT_EQ(r.count, 12u);
      EXPECT_EQ(r.factors.size(), 10u);
      for (const mpz_class& q : r.factors) EXPECT_TRUE(launched.count(q)) << q.get_str();
      EXPECT_EQ(r.words[31], kSentinel);
    }
  }
  for (uint32_t* t : tables) rt_free(t);
  for (auto& s : streams) rt_stream_destroy(s);
}

// A hand-built segment of four blocks: the set bits are tested, a factor in
// the last block is reported, hidden when its bit is cleared; every bit set
// (far more survivors than a block's list holds at once) misses nothing.
TEST_F(KernelTable, SieveBitsChooseExactlyTheCandidates) {
  constexpr uint32_t P = 4096;
  constexpr unsigned kBlocks = 4;
  const uint64_t n_f = 3 * P + 4000;  // near the end of the last block
  for (const kernel_row& row : kKernelTable) {
    if (!reads_bits(row)) continue;
    const known_factor* f = nullptr;
    for (const known_factor& g : known_factors())
      if (!f && g.k > n_f * NUM_CLASSES && eligible(row, g.level, g.level + 1)) f = &g;
    ASSERT_NE(f, nullptr) << row.name;
    const uint64_t k_base = f->k - n_f * NUM_CLASSES;
    std::vector<uint32_t> sparse(kBlocks * P / 32, 0), all(kBlocks * P / 32, ~0u);
    std::set<mpz_class> sparse_factors, all_factors;
    for (uint32_t n = 0; n < kBlocks * P; ++n) {
      const bool set = n % 97 == 0 || n == n_f;
      if (set) sparse[n / 32] |= 1u << (n % 32);
      if (!oracle::divides_mersenne(f->p, candidate(f->p, k_base, n))) continue;
      all_factors.insert(candidate(f->p, k_base, n));
      if (set) sparse_factors.insert(candidate(f->p, k_base, n));
    }
    for (kernel_arithmetic a : kArithmetics) {
      SCOPED_TRACE(trace(row, a, *f));
      std::vector<uint32_t> bits = sparse;
      std::set<mpz_class> want = reportable(row, a, sparse_factors);
      ASSERT_TRUE(want.count(f->q()));
      launch_result r = run(row, a, f->p, k_base, bits, f->level, P);
      EXPECT_EQ(r.factors, want);
      EXPECT_EQ(r.count, want.size());
      bits[n_f / 32] &= ~(1u << (n_f % 32));
      r = run(row, a, f->p, k_base, bits, f->level, P);
      EXPECT_EQ(r.count, want.size() - 1);
      EXPECT_FALSE(r.factors.count(f->q()));
      want = reportable(row, a, all_factors);
      r = run(row, a, f->p, k_base, all, f->level, P);
      EXPECT_EQ(r.factors, want);
      EXPECT_EQ(r.count, want.size());
    }
  }
}

void use_flavour(const char* setting) {
  setenv("KORVEX_CPU_DEVICE", setting, 1);
  rt_cpu_device_reload();
}

// Without a choice of its own the launcher follows the device flavour: a
// factor past a kernel's exact range shows which arithmetic ran. Ids without
// a row are refused.
TEST_F(KernelTable, LaunchFollowsTheDeviceFlavour) {
  const char* saved = std::getenv("KORVEX_CPU_DEVICE");
  const std::string restore = saved ? saved : "";
  const kernel_row& row = *kernel_row_of(KERNEL_75BIT_MUL32);
  const known_factor f = known(112);  // level 75: past the kernel's range
  ASSERT_EQ(f.level, row.exact_hi_bits);
  std::vector<uint32_t> entries(256);
  for (uint32_t n = 0; n < 256; ++n) entries[n] = n;
  for (const char* flavour : {"flavour=fast", "flavour=shared"}) {
    use_flavour(flavour);
    const launch_result r =
        run(row, kernel_arithmetic::device_default, f.p, f.k, entries, f.level - 1);
    EXPECT_EQ(r.factors.count(f.q()), std::string(flavour) == "flavour=fast" ? 1u : 0u) << flavour;
  }
  use_flavour(restore.c_str());
  for (int id : {0, -1, kNumKernels + 1})
    EXPECT_EQ(launch_kernel(id, kernel_launch_args{.blocks = 1,
                                                   .exponent = f.p,
                                                   .k_base = f.k,
                                                   .input = d_input_,
                                                   .shiftcount = 10,
                                                   .e = 97,
                                                   .res = d_res_,
                                                   .bit_min = 74}),
              RT_ERROR_INVALID_VALUE);
}

TEST(StartingPower, MatchesBruteForce) {
  std::mt19937 rng(17);
  std::vector<uint32_t> ps = {100003u,     100043u,     131071u,     131073u,    66362159u,
                              3321928619u, 4294967291u, 2147483647u, 2147483649u};
  for (int i = 0; i < 300; ++i) ps.push_back((100003u + rng() % 4294800000u) | 1u);
  for (uint32_t p : ps) {
    for (int bit_min = 1; bit_min <= 95; ++bit_min) {
      const uint32_t want_min = (uint32_t)std::max(20, bit_min);
      int want_shift = 0;  // largest shift leaving at least max(20, bit_min)
      for (int s = 31; s >= 0; --s)
        if ((p >> s) >= want_min) {
          want_shift = s;
          break;
        }
      int shiftcount, e;
      starting_power(p, bit_min, &shiftcount, &e);
      ASSERT_EQ(shiftcount, want_shift) << p << " " << bit_min;
      ASSERT_EQ((uint32_t)e, p >> want_shift) << p << " " << bit_min;
      ASSERT_LE((uint32_t)e, 2 * want_min - 1);
    }
  }
  int shiftcount, e;
  starting_power(100003, 64, &shiftcount, &e);
  EXPECT_EQ(e, 97);
  EXPECT_EQ(shiftcount, 10);
  EXPECT_EQ(pow2_int192(e).d3, 2u);
}

TEST(ReportFactor, SlotWordsMostSignificantFirst) {
  const mpz_class q = (mpz_class(1) << 70) + (mpz_class(1) << 24) + 5;
  uint32_t res[RES_WORDS] = {0};
  report_factor(res, oracle::to_int72(q));
  report_factor(res, oracle::to_int96(q));
  EXPECT_EQ(res[0], 2u);
  EXPECT_EQ(res[1], 1u << 22);
  EXPECT_EQ(res[2], 1u);
  EXPECT_EQ(res[3], 5u);
  EXPECT_EQ(res[4], 64u);
  EXPECT_EQ(res[5], 0u);
  EXPECT_EQ(res[6], (1u << 24) + 5);
  for (int j = 2; j < 12; ++j) report_factor(res, int96{(uint32_t)j, 0, 0});
  EXPECT_EQ(res[0], 12u);
  EXPECT_EQ(res[3 + 3 * 9], 9u);  // slot 9 holds the tenth factor; the last two only count
  EXPECT_EQ(res[31], 0u);
}

// Records how often each segment bit was handed to the test.
KX_GLOBAL void record_survivors(uint32_t* bit_array, uint32_t bits_per_block, uint32_t* counts) {
  for_each_gs_group<KX_CANDIDATE_LANES>(bit_array, bits_per_block,
                                        [&](const uint64_t* k_offsets, unsigned count) {
                                          for (unsigned l = 0; l < count; ++l)
                                            kx_atomic_inc(&counts[k_offsets[l] / NUM_CLASSES]);
                                        });
}
// the same through the CPU device's one-pass walk, 32 lanes as its own kernels take
KX_GLOBAL void record_survivors_one_pass(uint32_t* bit_array, uint32_t bits_per_block,
                                         uint32_t* counts) {
  for_each_gs_survivor_group<32>(bit_array, bits_per_block,
                                 [&](const uint64_t* k_offsets, unsigned count) {
                                   for (unsigned l = 0; l < count; ++l)
                                     kx_atomic_inc(&counts[k_offsets[l] / NUM_CLASSES]);
                                 });
}

// the same walk handing out bit indices, as the CPU device's own kernels take them
KX_GLOBAL void record_survivor_bits(uint32_t* bit_array, uint32_t bits_per_block,
                                    uint32_t* counts) {
  for_each_gs_survivor_bits<32, uint32_t>(bit_array, bits_per_block,
                                          [&](const uint32_t* bits, unsigned count) {
                                            for (unsigned l = 0; l < count; ++l)
                                              kx_atomic_inc(&counts[bits[l]]);
                                          });
}

// Each set bit of a block's range is tested exactly once and nothing else,
// for every block size, for survivor counts far beyond the list's room
// (several rounds) and for bits beyond the last block (never read); by the
// GPU's walk and by the CPU device's one-pass walk (offsets and bit indices).
TEST_F(KernelTable, SieveBitsTestExactlyTheSurvivors) {
  std::mt19937 rng(4);
  for (auto walk : {record_survivors, record_survivors_one_pass, record_survivor_bits}) {
    for (uint32_t P : {8192u, 16384u, 24576u, 32768u, 1000u, 40000u}) {
      for (int percent : {0, 3, 20, 50, 100}) {
        const unsigned blocks = 3;
        const uint32_t total_bits = blocks * P + 2048;  // the array goes on past the grid
        std::vector<uint32_t> bits((total_bits + 31) / 32, 0);
        for (uint32_t i = 0; i < total_bits; ++i)
          if ((int)(rng() % 100) < percent) bits[i / 32] |= 1u << (i % 32);
        uint32_t* d_counts;
        ASSERT_EQ(rt_malloc((void**)&d_counts, total_bits * 4), RT_SUCCESS);
        std::vector<uint32_t> counts(total_bits, 0);
        rt_memcpy(d_counts, counts.data(), total_bits * 4, RT_HOST_TO_DEVICE);
        rt_memcpy(d_input_, bits.data(), bits.size() * 4, RT_HOST_TO_DEVICE);
        ASSERT_EQ(rt_launch(walk, rt_dim{blocks}, rt_dim{THREADS_PER_BLOCK},
                            gs_survivor_capacity(P) * 4, nullptr, d_input_, P, d_counts),
                  RT_SUCCESS);
        ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
        rt_memcpy(counts.data(), d_counts, total_bits * 4, RT_DEVICE_TO_HOST);
        rt_free(d_counts);
        for (uint32_t i = 0; i < total_bits; ++i) {
          const bool set = (bits[i / 32] >> (i % 32)) & 1;
          ASSERT_EQ(counts[i], set && i < blocks * P ? 1u : 0u)
              << (walk == record_survivors ? "GPU walk"
                  : walk == record_survivors_one_pass ? "one pass"
                                                      : "bit indices")
              << " P=" << P
              << " percent=" << percent << " bit " << i;
        }
      }
    }
  }
}

// The CPU device runs the float-estimate kernels in groups of lanes; one
// candidate per thread (the GPU's form) reports the same factors for the
// same candidates.
TEST(FloatLanes, GroupsReportWhatSingleCandidatesReport) {
  std::mt19937 rng(6);
  for (const known_factor& f : known_factors()) {
    int shiftcount, e;
    starting_power(f.p, f.level, &shiftcount, &e);
    std::vector<uint64_t> offsets;
    const uint64_t n0 = std::min<uint64_t>(f.k / NUM_CLASSES, 50);
    const uint64_t k_base = f.k - n0 * NUM_CLASSES;
    for (uint64_t n = 0; n < 64; ++n) offsets.push_back(n * NUM_CLASSES);
    std::shuffle(offsets.begin(), offsets.end(), rng);
    auto run = [&](auto&& one, auto&& group) {
      uint32_t a[RES_WORDS] = {0}, b[RES_WORDS] = {0};
      for (uint64_t off : offsets) one(&off, a);
      for (size_t i = 0; i < offsets.size(); i += 4) group(&offsets[i], b);
      EXPECT_EQ(b[0], 1u) << "row " << f.index;  // the known factor among them
      EXPECT_TRUE(std::equal(a, a + 4, b)) << "row " << f.index;
    };
    if (f.level + 1 <= 71)
      run(
          [&](const uint64_t* o, uint32_t* res) {
            test_candidates_mul24<24, 1>(f.p, k_to_int72(k_base), o, 1, shiftcount, pow2_int144(e),
                                         res);
          },
          [&](const uint64_t* o, uint32_t* res) {
            test_candidates_mul24<24, 4>(f.p, k_to_int72(k_base), o, 4, shiftcount, pow2_int144(e),
                                         res);
          });
    if (f.level + 1 <= 75)
      run(
          [&](const uint64_t* o, uint32_t* res) {
            test_candidates_mul32<32, 75, 1>(f.p, k_to_int96(k_base), o, 1, shiftcount,
                                             pow2_int192(e), res);
          },
          [&](const uint64_t* o, uint32_t* res) {
            test_candidates_mul32<32, 75, 4>(f.p, k_to_int96(k_base), o, 4, shiftcount,
                                             pow2_int192(e), res);
          });
    run(
        [&](const uint64_t* o, uint32_t* res) {
          test_candidates_mul32<32, 95, 1>(f.p, k_to_int96(k_base), o, 1, shiftcount,
                                           pow2_int192(e), res);
        },
        [&](const uint64_t* o, uint32_t* res) {
          test_candidates_mul32<32, 95, 4>(f.p, k_to_int96(k_base), o, 4, shiftcount,
                                           pow2_int192(e), res);
        });
  }
}

}  // namespace
}  // namespace kernel_testing
