// Barrett kernel throughput: candidates per second per core of the twelve
// Barrett kernels on a one-worker CPU device, beside GMP's mpz_powm on the
// same candidates in the same run, printed as a ratio.
//
//   bench_barrett [seconds per kernel and per baseline, default 2]
#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/params.h"
#include "kernels/int_types.h"
#include "kernels/runtime/runtime.h"
#include "kernels/tf_common.h"
#include "kernels/tf_kernels.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

constexpr uint32_t kExponent = 66362159;
// The sieve-bit launches divide the same candidates into blocks of 32 times as many, so this has
// to stay a multiple of 32: 64 gives them 2 blocks.
constexpr unsigned kBlocks = 64;
constexpr unsigned kCandidates = kBlocks * THREADS_PER_BLOCK;  // one launch
constexpr int kRounds = 5;

struct point {
  int n;          // barrett width
  int id;         // k-table kernel id; the sieve-bit one is id + 8
  int bit_min;    // stage bit_min .. bit_min + 1
};
// In each row bit_min + 1 is at most n, so the stage stays within the kernel's width.
const point kPoints[] = {{76, 4, 64}, {77, 5, 76}, {79, 6, 78},
                         {87, 7, 80}, {88, 8, 87}, {92, 9, 91}};

struct launch_args {
  uint32_t p;
  int96 k_base;
  uint32_t* d_in;
  int shiftcount;
  int192 b_preinit;
  uint32_t* d_res;
  // bit_min - 63, passed only to the 87, 88 and 92 kernels; at bit_min 80 it is 17.
  int bm63;
};

// Maps a kernel id to its launch: 4 to 9 take one k index per candidate, 12 to 17 take sieve bits
// and also need P and shared memory. Any other id gives an error, which kernel_rate treats like a
// failed launch.
rt_error launch(int id, const launch_args& a) {
  const rt_dim grid{kBlocks}, block{THREADS_PER_BLOCK};
  const size_t smem = gs_survivor_capacity(THREADS_PER_BLOCK * 32) * 4;
  const uint32_t P = THREADS_PER_BLOCK * 32;  // bits per block: kCandidates in total
  // THREADS_PER_BLOCK cancels out: 64 * THREADS_PER_BLOCK candidates over 32 * THREADS_PER_BLOCK
  // bits per block leave 2 blocks.
  const rt_dim gs_grid{kCandidates / P};
  switch (id) {
    case 4: return rt_launch(korvex_barrett76, grid, block, 0, nullptr, a.p, a.k_base, a.d_in, a.shiftcount, a.b_preinit, a.d_res);
    case 5: return rt_launch(korvex_barrett77, grid, block, 0, nullptr, a.p, a.k_base, a.d_in, a.shiftcount, a.b_preinit, a.d_res);
    case 6: return rt_launch(korvex_barrett79, grid, block, 0, nullptr, a.p, a.k_base, a.d_in, a.shiftcount, a.b_preinit, a.d_res);
    case 7: return rt_launch(korvex_barrett87, grid, block, 0, nullptr, a.p, a.k_base, a.d_in, a.shiftcount, a.b_preinit, a.d_res, a.bm63);
    case 8: return rt_launch(korvex_barrett88, grid, block, 0, nullptr, a.p, a.k_base, a.d_in, a.shiftcount, a.b_preinit, a.d_res, a.bm63);
    case 9: return rt_launch(korvex_barrett92, grid, block, 0, nullptr, a.p, a.k_base, a.d_in, a.shiftcount, a.b_preinit, a.d_res, a.bm63);
    case 12: return rt_launch(korvex_barrett76_gs, gs_grid, block, smem, nullptr, a.p, a.k_base, a.d_in, P, a.shiftcount, a.b_preinit, a.d_res);
    case 13: return rt_launch(korvex_barrett77_gs, gs_grid, block, smem, nullptr, a.p, a.k_base, a.d_in, P, a.shiftcount, a.b_preinit, a.d_res);
    case 14: return rt_launch(korvex_barrett79_gs, gs_grid, block, smem, nullptr, a.p, a.k_base, a.d_in, P, a.shiftcount, a.b_preinit, a.d_res);
    case 15: return rt_launch(korvex_barrett87_gs, gs_grid, block, smem, nullptr, a.p, a.k_base, a.d_in, P, a.shiftcount, a.b_preinit, a.d_res, a.bm63);
    case 16: return rt_launch(korvex_barrett88_gs, gs_grid, block, smem, nullptr, a.p, a.k_base, a.d_in, P, a.shiftcount, a.b_preinit, a.d_res, a.bm63);
    case 17: return rt_launch(korvex_barrett92_gs, gs_grid, block, smem, nullptr, a.p, a.k_base, a.d_in, P, a.shiftcount, a.b_preinit, a.d_res, a.bm63);
  }
  return RT_ERROR_INVALID_VALUE;
}

// candidates per second of kernel id over launches of kCandidates
double kernel_rate(int id, const launch_args& a, double seconds) {
  uint64_t done = 0;
  const clock_type::time_point t0 = clock_type::now();
  do {
    // Synchronizing after each launch keeps unfinished work out of the count; a failure ends the
    // program, since a rate from it would mean nothing.
    if (launch(id, a) != RT_SUCCESS || rt_device_synchronize() != RT_SUCCESS) {
      std::fprintf(stderr, "launch of kernel %d failed\n", id);
      std::exit(1);
    }
    done += kCandidates;
  } while (seconds_since(t0) < seconds);
  // The clock is read again because the last launch usually overruns the slice, and its candidates
  // are counted in full.
  return done / seconds_since(t0);
}

// candidates per second of mpz_powm(2, p, q) over the same candidates
double gmp_rate(uint32_t p, unsigned __int128 k_base, double seconds) {
  mpz_t q, r, two, e;
  mpz_inits(q, r, two, e, nullptr);
  mpz_set_ui(two, 2);
  mpz_set_ui(e, p);
  uint64_t done = 0, factors = 0;
  const clock_type::time_point t0 = clock_type::now();
  do {
    for (unsigned i = 0; i < kCandidates; ++i) {
      // Same k as the kernels test: entry i stands for k_base + i * NUM_CLASSES. The sum needs 128
      // bits, as k passes 2^64 in the 91-bit stage.
      const unsigned __int128 k = k_base + (uint64_t)i * NUM_CLASSES;
      // mpz_set_ui takes one unsigned long, so k goes in as its high half, a shift by 64, then its
      // low half.
      mpz_set_ui(q, (unsigned long)(uint64_t)(k >> 64));
      mpz_mul_2exp(q, q, 64);
      mpz_add_ui(q, q, (unsigned long)(uint64_t)k);
      // 2ul widens the product to unsigned long before q = 2kp + 1 is formed.
      mpz_mul_ui(q, q, 2ul * p);
      mpz_add_ui(q, q, 1);
      mpz_powm(r, two, e, q);
      // A residue of 1 means that q divides 2^p - 1.
      factors += mpz_cmp_ui(r, 1) == 0;
    }
    done += kCandidates;
  } while (seconds_since(t0) < seconds);
  const double rate = done / seconds_since(t0);
  mpz_clears(q, r, two, e, nullptr);
  if (factors == ~0ull) std::printf("\n");  // keeps the loop's result alive
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0; each slice then still does one full pass, because both
  // timing loops test the time at the end.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // Set ahead of the first runtime call, replacing any value already in the environment.
  setenv("KORVEX_CPU_DEVICE", "workers=1,mp=1", 1);  // one core
  if (rt_set_device(0) != RT_SUCCESS) return 1;
  uint32_t *d_in, *d_res;
  if (rt_malloc((void**)&d_in, kCandidates * 4) != RT_SUCCESS ||
      rt_malloc((void**)&d_res, RES_WORDS * 4) != RT_SUCCESS)
    return 1;
  std::vector<uint32_t> ktab(kCandidates);
  for (unsigned i = 0; i < kCandidates; ++i) ktab[i] = i;
  // Every bit is set, so no candidate is sieved out and the sieve-bit kernels get as many as the
  // plain ones.
  const std::vector<uint32_t> all_bits(kCandidates / 32, ~0u);

  std::printf("p = %u, %u candidates per launch, one core, %.1f s per measurement\n", kExponent,
              kCandidates, seconds);
  std::printf("%-22s %-7s %14s %14s %8s\n", "kernel", "stage", "kernel cand/s", "GMP cand/s",
              "ratio");
  for (const point& pt : kPoints) {
    // first class member above 2^bit_min (class of k = 0 mod 4620 is fine
    // for timing: every candidate costs the same)
    const unsigned __int128 k_base =
        (((unsigned __int128)1 << pt.bit_min) / (2ull * kExponent) / NUM_CLASSES + 1) *
        NUM_CLASSES;
    // Low word first. At bit_min 64 k_base is about 1.39e11, giving a middle word of 32 and a top
    // word of 0; at 91 it is about 1.87e19 and the top word is 1.
    const int96 k96{(uint32_t)k_base, (uint32_t)(k_base >> 32), (uint32_t)(k_base >> 64)};
    int shiftcount, e;
    starting_power(kExponent, pt.bit_min, &shiftcount, &e);
    // One set of arguments serves both kernels of a row; only the contents of d_in change between
    // them.
    launch_args a{kExponent, k96, d_in, shiftcount, pow2_int192(e), d_res,
                  pt.bit_min - 63};
    rt_memset(d_res, 0, RES_WORDS * 4);
    for (int gs = 0; gs < 2; ++gs) {
      // For the first row this is 4, then 12.
      const int id = pt.id + 8 * gs;
      if (gs)
        rt_memcpy(d_in, all_bits.data(), all_bits.size() * 4, RT_HOST_TO_DEVICE);
      else
        rt_memcpy(d_in, ktab.data(), ktab.size() * 4, RT_HOST_TO_DEVICE);
      // alternating slices, best of each: the machine may be shared
      double rate = 0, gmp = 0;
      // With the default 2 s each slice lasts 0.4 s, and the whole run at least 6 * 2 * 2 * 2 = 48
      // s. GMP is timed anew for each kernel, so both sides see similar load.
      for (int round = 0; round < kRounds; ++round) {
        gmp = std::max(gmp, gmp_rate(kExponent, k_base, seconds / kRounds));
        rate = std::max(rate, kernel_rate(id, a, seconds / kRounds));
      }
      char name[32], stage[16];
      std::snprintf(name, sizeof name, "barrett%d_mul32%s", pt.n, gs ? "_gs" : "");
      std::snprintf(stage, sizeof stage, "%d-%d", pt.bit_min, pt.bit_min + 1);
      // A ratio above 1 means the kernel outran GMP; the two best slices may come from different
      // rounds.
      std::printf("%-22s %-7s %14.0f %14.0f %7.2fx\n", name, stage, rate, gmp, rate / gmp);
    }
  }
  rt_free(d_in);
  rt_free(d_res);
  return 0;
}
