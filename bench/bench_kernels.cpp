// Throughput of every kernel of the kernel table at its highest stage:
// candidates per second on the CPU device with one worker (per core) in both
// arithmetics (fast: the CPU's own kernels; shared: the GPU arithmetic), and
// with all workers in the fast arithmetic, beside GMP's mpz_powm(2, p, q) on
// the same candidates on one core in the same run, printed as ratios; last,
// the instruction-set form of the fast arithmetic (KORVEX_CPU_DEVICE isa=).
//
//   bench_kernels [seconds per measurement, default 1]
#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/params.h"
#include "kernels/cpu/cpu_pow2.h"
#include "kernels/kernel_launch.h"
#include "core/int_types.h"
#include "kernels/starting_power.h"
#include "runtime/cpu_device.h"
#include "runtime/runtime.h"
#include "kernels/kernel_common.h"

namespace {

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

constexpr uint32_t kExponent = 66362159;
// where k of a stage would not fit 64 bits with kExponent (level 91: the
// barrett92 rows), a prime above 2^26 keeps it in range
constexpr uint32_t kLargeExponent = 100000007;
constexpr unsigned kBlocks = 64;
constexpr unsigned kCandidates = kBlocks * THREADS_PER_BLOCK;  // per launch
// _gs kernels: kBlocks blocks of kBitsPerBlock bits, one in kSurvivorEvery set
// at random (the default GPU sieve leaves about one candidate in five, 19.5 %)
constexpr uint32_t kBitsPerBlock = 8192;
constexpr unsigned kGsBits = kBlocks * kBitsPerBlock;
constexpr unsigned kSurvivorEvery = 5;
unsigned gs_candidates = 0;  // set bits of the _gs launches' array

struct launch_args {
  uint32_t exponent;
  uint64_t k_base;
  uint32_t* d_in;  // k table, or sieve bit array
  int shiftcount, e, bit_min;
  uint32_t* d_res;
};

bool reads_sieve_bits(const kernel_row& row) { return row.input == kernel_input::sieve_bits; }

rt_error launch(const kernel_row& row, const launch_args& a) {
  const bool gs = reads_sieve_bits(row);
  return launch_kernel(
      row.id, kernel_launch_args{.blocks = kBlocks,
                                 .shared_bytes = gs ? gs_survivor_capacity(kBitsPerBlock) * 4 : 0,
                                 .stream = nullptr,
                                 .exponent = a.exponent,
                                 .k_base = a.k_base,
                                 .input = a.d_in,
                                 .bits_per_block = kBitsPerBlock,
                                 .shiftcount = a.shiftcount,
                                 .e = a.e,
                                 .res = a.d_res,
                                 .bit_min = a.bit_min});
}

// candidates per second of back-to-back launches on the current device
double kernel_rate(const kernel_row& row, const launch_args& a, double seconds) {
  launch(row, a);  // warm-up
  rt_device_synchronize();
  long launches = 0;
  const auto t0 = clock_type::now();
  do {
    for (int i = 0; i < 4; ++i) launch(row, a);
    rt_device_synchronize();
    launches += 4;
  } while (seconds_since(t0) < seconds);
  return launches * (double)(reads_sieve_bits(row) ? gs_candidates : kCandidates) /
         seconds_since(t0);
}

// candidates per second of mpz_powm(2, p, q) over the same q, one core
double gmp_rate(uint32_t exponent, uint64_t k_base, double seconds) {
  std::vector<mpz_t> qs(kCandidates);
  for (unsigned n = 0; n < kCandidates; ++n) {
    mpz_init(qs[n]);
    mpz_set_ui(qs[n], (unsigned long)(k_base + (uint64_t)n * NUM_CLASSES));
    mpz_mul_ui(qs[n], qs[n], 2ul * exponent);
    mpz_add_ui(qs[n], qs[n], 1);
  }
  mpz_t r, two, p;
  mpz_inits(r, two, p, nullptr);
  mpz_set_ui(two, 2);
  mpz_set_ui(p, exponent);
  long tested = 0, ones = 0;
  const auto t0 = clock_type::now();
  do {
    for (unsigned n = 0; n < kCandidates; ++n) {
      mpz_powm(r, two, p, qs[n]);
      ones += mpz_cmp_ui(r, 1) == 0;
    }
    tested += kCandidates;
  } while (seconds_since(t0) < seconds);
  const double rate = tested / seconds_since(t0);
  for (auto& q : qs) mpz_clear(q);
  mpz_clears(r, two, p, nullptr);
  if (ones < 0) std::printf("\n");  // keeps the loop observable
  return rate;
}

// the worker count on top of the caller's KORVEX_CPU_DEVICE (e.g. isa=)
void use(const char* workers, kernel_arithmetic arithmetic) {
  static const char* const env = std::getenv("KORVEX_CPU_DEVICE");
  static const std::string caller = env ? env : "";
  setenv("KORVEX_CPU_DEVICE", (caller + "," + workers).c_str(), 1);
  rt_cpu_device_reload();
  select_kernel_arithmetic(arithmetic);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  uint32_t *d_res, *d_ktab, *d_bits;
  if (rt_malloc((void**)&d_res, RES_WORDS * 4) || rt_malloc((void**)&d_ktab, kCandidates * 4) ||
      rt_malloc((void**)&d_bits, kGsBits / 8)) {
    std::fprintf(stderr, "device allocation failed\n");
    return 1;
  }
  std::vector<uint32_t> table(kCandidates), bits(kGsBits / 32, 0);
  for (unsigned n = 0; n < kCandidates; ++n) table[n] = n;
  uint64_t lcg = 12345;
  for (unsigned i = 0; i < kGsBits; ++i) {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    if ((lcg >> 33) % kSurvivorEvery == 0) {
      bits[i / 32] |= 1u << (i % 32);
      ++gs_candidates;
    }
  }
  rt_memcpy(d_ktab, table.data(), kCandidates * 4, RT_HOST_TO_DEVICE);
  rt_memcpy(d_bits, bits.data(), kGsBits / 8, RT_HOST_TO_DEVICE);
  rt_memset(d_res, 0, RES_WORDS * 4);

  const unsigned cores = std::thread::hardware_concurrency();
  std::printf(
      "exponent %u (%u where k would not fit 64 bits), %u candidates per k-table "
      "launch, %u per _gs launch, %.1f s per figure, %u hardware threads\n",
      kExponent, kLargeExponent, kCandidates, gs_candidates, seconds, cores);
  std::printf("%-19s %6s %13s %13s %13s %13s %8s %8s %s\n", "kernel", "bits", "fast 1 core",
              "shared 1 core", "GMP 1 core", "fast all", "fast/GMP", "shrd/GMP", "variant");
  for (const kernel_row& row : kKernelTable) {
    const int bit_min = row.bit_max_at_most - 1;
    launch_args a;
    // a class-0 k with q = 2kp + 1 just above 2^bit_min
    const int b = bit_min - 1;
    const bool fits = b <= 63 || (1ull << 63) / kExponent < (1ull << (127 - b));
    a.exponent = fits ? kExponent : kLargeExponent;
    const uint64_t k = b <= 63 ? (1ull << b) / a.exponent : ((1ull << 63) / a.exponent) << (b - 63);
    a.k_base = (k / NUM_CLASSES + 1) * NUM_CLASSES;
    a.d_in = reads_sieve_bits(row) ? d_bits : d_ktab;
    a.d_res = d_res;
    a.bit_min = bit_min;
    starting_power(a.exponent, bit_min, &a.shiftcount, &a.e);
    // alternate short slices of kernel and baseline and keep the best of
    // each: other load on the machine hits both alike
    double fast = 0, shared = 0, all = 0, gmp = 0;
    for (int round = 0; round < 4; ++round) {
      use("workers=1", kernel_arithmetic::cpu_fast);
      fast = std::max(fast, kernel_rate(row, a, seconds / 4));
      use("workers=1", kernel_arithmetic::gpu);
      shared = std::max(shared, kernel_rate(row, a, seconds / 4));
      gmp = std::max(gmp, gmp_rate(a.exponent, a.k_base, seconds / 4));
    }
    use("", kernel_arithmetic::cpu_fast);
    all = kernel_rate(row, a, seconds);
    std::printf("%-19s %3d-%-2d %13.0f %13.0f %13.0f %13.0f %8.2f %8.2f %s\n", row.name, bit_min,
                bit_min + 1, fast, shared, gmp, all, fast / gmp, shared / gmp,
                cpu_pow2_variant_name());
  }
  rt_free(d_res);
  rt_free(d_ktab);
  rt_free(d_bits);
  return 0;
}
