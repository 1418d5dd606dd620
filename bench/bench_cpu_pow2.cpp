// The CPU device's test of candidates, every instruction-set form this CPU
// supports, per bit level: nanoseconds per candidate on one core, from q
// (divides) and straight from k as the kernels call it (divides_k), beside
// GMP's mpz_powm(2, p, q) on the same kind of candidates on the same core, as
// a ratio.
// For the AVX2 and AVX-512 forms also the cost of one squaring step per
// candidate (lane) in core cycles, beside the port bound of its instructions
// on this core: the step from the difference of two exponents' squaring
// counts on the same q (none and 26, none of them doubling), the clock from a
// chain of dependent adds, the bound from the step's own mix of vpmuludq,
// shifts and vpaddq run without dependences (the pipes' single rates beside
// it; with scalar lanes, a full group's: its registers' mix and its scalar
// lanes' mont_square_adx, each on values that do not depend on the last
// step's); and the same with what every step takes from memory, each
// register's value loaded and stored and the moduli as the REDC multiplies'
// memory operands: a group's values and moduli do not fit the 16 vector
// registers (that mix, its chains cut by the loads, can also run faster than
// the first: the lower of the two is the bound); for avx512-ifma the mix of
// its multiply-adds, shifts, adds and zero copies on zmm registers); and what
// a candidate costs beside its steps, from q and from k; and from those a
// candidate from k at the exponent's own squarings, in cycles (the figure
// bench/tf_share.sh sets beside a run's share in the arithmetic).
//
// A virtual CPU's speed may change from one moment to the next (the host's
// other work), so every figure that compares two things times them in short
// slices (well under a millisecond) one after the other, a few hundred
// times over, and takes the ratio per round: the medians of the rounds, with
// the first and third quartiles where a ratio is the figure. Where the
// core is shared with other work (a virtual CPU whose physical core the host
// also gives to others) the step and its bound slow unequally (the bound's cycles rise from their
// idle figure, e.g. 2.66 to 3.05 at 30-bit limbs on a Zen 5 core, the ratio from 1.33 to 1.60): the
// step's figures keep the rounds whose bound is within 5 % of the run's fast ones, and say how
// many.
//
//   bench_cpu_pow2 [seconds per figure, default 1] [exponent, default 66362159] [form, default all]
//                  [bit levels, e.g. 70,85, default all]
#include <gmp.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/montgomery64.h"
#include "kernels/cpu/pow2_avx2.h"
#include "kernels/cpu/pow2_avx512.h"
#include "kernels/cpu/pow2_plan.h"

namespace {

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

constexpr unsigned kCandidates = 4096;
constexpr unsigned kBatch = kCpuPow2MaxCandidates;  // candidates per call, as the kernels pass them

struct level_candidates {
  uint64_t k_base;
  std::vector<uint32_t> k_index;  // one class's k: k_base + index * NUM_CLASSES
  std::vector<unsigned __int128> q;
};

// the candidates' k of a level stay below 2^64
bool level_fits(uint32_t p, int level) {
  const unsigned __int128 k = ((unsigned __int128)1 << level) / (2 * (unsigned __int128)p) + 1;
  return k + (unsigned __int128)kCandidates * NUM_CLASSES < (unsigned __int128)1 << 64;
}

// q = 2kp + 1 for one class's k from just above 2^level / 2p
level_candidates candidates(uint32_t p, int level) {
  level_candidates c;
  c.k_base = (uint64_t)(((unsigned __int128)1 << level) / (2 * (unsigned __int128)p) + 1);
  for (unsigned i = 0; i < kCandidates; ++i) {
    c.k_index.push_back(i);
    c.q.push_back(2 * ((unsigned __int128)c.k_base + (uint64_t)i * NUM_CLASSES) * p + 1);
  }
  return c;
}

// the first quartile, the median and the third of a figure's rounds
struct spread {
  double low, median, high;
};

spread spread_of(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const auto at = [&](double f) {
    const double i = f * (double)(x.size() - 1);
    const size_t j = (size_t)i;
    return j + 1 < x.size() ? x[j] + (i - (double)j) * (x[j + 1] - x[j]) : x[j];
  };
  return {at(0.25), at(0.5), at(0.75)};
}

uint64_t sink;  // the calls' results, so that none is left out

// nanoseconds per candidate of one pass of `call` over candidates from .. to
template <typename Call>
double slice_ns(Call&& call, unsigned from, unsigned to) {
  const auto t0 = clock_type::now();
  for (unsigned i = from; i < to; i += kBatch) sink ^= call(i);
  return seconds_since(t0) * 1e9 / (to - from);
}

double q_ns(const cpu_pow2_variant& v, uint32_t p, const level_candidates& c, unsigned n) {
  return slice_ns([&](unsigned i) { return v.divides(p, &c.q[i], kBatch); }, 0, n);
}

double k_ns(const cpu_pow2_variant& v, uint32_t p, const level_candidates& c, unsigned n) {
  return slice_ns([&](unsigned i) { return v.divides_k(p, c.k_base, &c.k_index[i], kBatch); }, 0,
                  n);
}

// mpz_powm(2, p, q) on a level's candidates, a window of them at a time
class gmp_candidates {
 public:
  gmp_candidates(uint32_t p, const level_candidates& c) : q_(c.q.size()) {
    for (size_t i = 0; i < c.q.size(); ++i) {
      mpz_init(q_[i]);
      mpz_import(q_[i], 1, -1, sizeof c.q[i], 0, 0, &c.q[i]);
    }
    mpz_inits(r_, two_, e_, nullptr);
    mpz_set_ui(two_, 2);
    mpz_set_ui(e_, p);
  }
  ~gmp_candidates() {
    for (auto& q : q_) mpz_clear(q);
    mpz_clears(r_, two_, e_, nullptr);
  }
  // nanoseconds per candidate over the next n of them
  double slice_ns(unsigned n) {
    const auto t0 = clock_type::now();
    for (unsigned i = 0; i < n; ++i, next_ = (next_ + 1) % q_.size()) {
      mpz_powm(r_, two_, e_, q_[next_]);
      sink += mpz_cmp_ui(r_, 1) == 0;
    }
    return seconds_since(t0) * 1e9 / n;
  }

 private:
  std::vector<mpz_t> q_;
  mpz_t r_, two_, e_;
  size_t next_ = 0;
};

// at least this many rounds per figure, more while the seconds last
constexpr int kMinRounds = 100;

// ---- the core's clock and pipes ----------------------------------------------

constexpr long kRepeats = 20000000;

double timed(void (*f)(long), long n) {
  f(n / 16);  // warm-up: the clock ramps
  const auto t0 = clock_type::now();
  f(n);
  return seconds_since(t0);
}

// 16 dependent adds per round: 16 cycles
void add_chain(long n) {
  uint64_t x = 0;
  for (long i = 0; i < n; ++i)
    asm volatile(
        ".rept 16\n\t"
        "addq $1, %0\n\t"
        ".endr"
        : "+r"(x));
}

// 12 independent registers, 24 instructions of one kind per round
#define KX_PIPE_RUN(name, body)                                                              \
  __attribute__((target("avx2"))) void name(long n) {                                        \
    for (long i = 0; i < n; ++i)                                                             \
      asm volatile(".rept 2\n\t" body ".endr"                                                \
                   :                                                                         \
                   :                                                                         \
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", \
                     "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");          \
  }
#define KX_TWELVE(op)                                                    \
  op " %%ymm15, %%ymm0, %%ymm0\n\t" op " %%ymm15, %%ymm1, %%ymm1\n\t" op \
     " %%ymm15, %%ymm2, %%ymm2\n\t" op " %%ymm15, %%ymm3, %%ymm3\n\t" op \
     " %%ymm15, %%ymm4, %%ymm4\n\t" op " %%ymm15, %%ymm5, %%ymm5\n\t" op \
     " %%ymm15, %%ymm6, %%ymm6\n\t" op " %%ymm15, %%ymm7, %%ymm7\n\t" op \
     " %%ymm15, %%ymm8, %%ymm8\n\t" op " %%ymm15, %%ymm9, %%ymm9\n\t" op \
     " %%ymm15, %%ymm10, %%ymm10\n\t" op " %%ymm15, %%ymm11, %%ymm11\n\t"
#define KX_TWELVE_SHIFT                                                                     \
  "vpsrlq $1, %%ymm0, %%ymm0\n\tvpsrlq $1, %%ymm1, %%ymm1\n\tvpsrlq $1, %%ymm2, %%ymm2\n\t" \
  "vpsrlq $1, %%ymm3, %%ymm3\n\tvpsrlq $1, %%ymm4, %%ymm4\n\tvpsrlq $1, %%ymm5, %%ymm5\n\t" \
  "vpsrlq $1, %%ymm6, %%ymm6\n\tvpsrlq $1, %%ymm7, %%ymm7\n\tvpsrlq $1, %%ymm8, %%ymm8\n\t" \
  "vpsrlq $1, %%ymm9, %%ymm9\n\tvpsrlq $1, %%ymm10, %%ymm10\n\tvpsrlq $1, %%ymm11, %%ymm11\n\t"
KX_PIPE_RUN(mul_run, KX_TWELVE("vpmuludq"))
KX_PIPE_RUN(add_run, KX_TWELVE("vpaddq"))
KX_PIPE_RUN(shift_run, KX_TWELVE_SHIFT)
// 6 multiplies and 6 shifts on 12 registers, twice per round
KX_PIPE_RUN(mul_shift_run,
            "vpmuludq %%ymm15, %%ymm0, %%ymm0\n\tvpsrlq $1, %%ymm1, %%ymm1\n\t"
            "vpmuludq %%ymm15, %%ymm2, %%ymm2\n\tvpsrlq $1, %%ymm3, %%ymm3\n\t"
            "vpmuludq %%ymm15, %%ymm4, %%ymm4\n\tvpsrlq $1, %%ymm5, %%ymm5\n\t"
            "vpmuludq %%ymm15, %%ymm6, %%ymm6\n\tvpsrlq $1, %%ymm7, %%ymm7\n\t"
            "vpmuludq %%ymm15, %%ymm8, %%ymm8\n\tvpsrlq $1, %%ymm9, %%ymm9\n\t"
            "vpmuludq %%ymm15, %%ymm10, %%ymm10\n\tvpsrlq $1, %%ymm11, %%ymm11\n\t")

// The step's exact mix of instructions without its dependences: `ops` as one
// round of multiplies, shifts and adds (with Memory also what a step must
// take from memory: the value's loads and stores between steps, and the
// moduli q and n that the REDC's multiplies read, as their memory operands:
// a group's moduli do not fit the registers beside its columns), the kinds
// spread evenly in program order over 12 registers (enough to cover the
// multiply's latency).
constexpr int mix_length(const avx2_step_ops& ops, bool memory) {
  return ops.multiplies + ops.shifts + ops.others + (memory ? 2 * ops.values : 0);
}

// the kind of instruction i: at each place the kind furthest behind its even
// share (0 multiply, 1 shift, 2 add, 3 load, 4 store, 5 multiply by a
// modulus in memory)
constexpr int kind_of(int i, const avx2_step_ops& ops, bool memory) {
  const int n = mix_length(ops, memory), values = memory ? ops.values : 0,
            moduli = memory ? ops.moduli : 0;
  const int count[6] = {ops.multiplies - moduli, ops.shifts, ops.others, values, values, moduli};
  int used[6] = {0, 0, 0, 0, 0, 0}, kind = 2;
  for (int j = 0; j <= i; ++j) {
    kind = -1;
    for (int k = 0; k < 6; ++k)
      if (used[k] < count[k] &&
          (kind < 0 || (j + 1) * count[k] - used[k] * n > (j + 1) * count[kind] - used[kind] * n))
        kind = k;
    ++used[kind];
  }
  return kind;
}

template <int Kind>
__attribute__((always_inline, target("avx2"))) inline void mix_op(__m256i& x, __m256i k,
                                                                  __m256i& slot,
                                                                  const __m256i& modulus) {
  if constexpr (Kind == 0)
    asm volatile("vpmuludq %1, %0, %0" : "+x"(x) : "x"(k));
  else if constexpr (Kind == 1)
    asm volatile("vpsrlq $1, %0, %0" : "+x"(x));
  else if constexpr (Kind == 3)
    asm volatile("vmovdqa %1, %0" : "=x"(x) : "m"(slot));
  else if constexpr (Kind == 4)
    asm volatile("vmovdqa %1, %0" : "=m"(slot) : "x"(x));
  else if constexpr (Kind == 5)
    asm volatile("vpmuludq %1, %0, %0" : "+x"(x) : "m"(modulus));
  else
    asm volatile("vpaddq %1, %0, %0" : "+x"(x) : "x"(k));
}

template <int Y, bool Memory, size_t... I>
__attribute__((always_inline, target("avx2"))) inline void mix_round(__m256i (&r)[12], __m256i k,
                                                                     __m256i (&slots)[24],
                                                                     std::index_sequence<I...>) {
  (mix_op<kind_of((int)I, avx2_ops_per_step(kAvx2Layout[Y]), Memory)>(r[I % 12], k, slots[I % 12],
                                                                      slots[12 + I % 12]),
   ...);
}

// one scalar lane's plain step, mont_square_adx, on values that do not
// depend on the last step's (the empty asm makes a0 and a1 new to the
// compiler; the result is kept, no instruction added)
__attribute__((always_inline)) inline void scalar_op(uint64_t& a0, uint64_t& a1, uint64_t q0,
                                                     uint64_t q1, uint64_t n0) {
  asm("" : "+r"(a0), "+r"(a1));
  const u128 x = mont_square_adx((u128)a1 << 64 | a0, q0, q1, n0);
  asm volatile("" ::"r"((uint64_t)x), "r"((uint64_t)(x >> 64)));
}

// registers W .. V of a batch, each one register-step's mix, with the S
// scalar lanes spread between them as the kernel spreads them
template <int Y, int V, int S, bool Memory, int W = 0>
__attribute__((always_inline, target("avx2"))) inline void batch_round(__m256i (&r)[12], __m256i k,
                                                                       __m256i (&slots)[24],
                                                                       uint64_t& a0, uint64_t& a1,
                                                                       uint64_t q0, uint64_t q1,
                                                                       uint64_t n0) {
  if constexpr (W < V) {
    mix_round<Y, Memory>(
        r, k, slots,
        std::make_index_sequence<mix_length(avx2_ops_per_step(kAvx2Layout[Y]), Memory)>());
    for (int l = W * S / V; l < (W + 1) * S / V; ++l) scalar_op(a0, a1, q0, q1, n0);
    batch_round<Y, V, S, Memory, W + 1>(r, k, slots, a0, a1, q0, q1, n0);
  }
}

// rounds of V register-steps of layout Y and S scalar lane-steps; the registers pass
// from round to round as plain values (an array that lives across the loop
// stays in memory)
template <int Y, int V, int S, bool Memory = false>
__attribute__((target("avx2"), noinline)) void mix_run(long n) {
  // the values' slots, then the moduli's (read only: a load from a slot
  // just stored would wait for the store)
  alignas(32) __m256i slots[24];
  for (__m256i& x : slots) x = _mm256_set1_epi64x(3);
  __m256i r0 = _mm256_set1_epi64x(1), r1 = r0, r2 = r0, r3 = r0, r4 = r0, r5 = r0, r6 = r0, r7 = r0,
          r8 = r0, r9 = r0, r10 = r0, r11 = r0;
  const __m256i k = _mm256_set1_epi64x(5);
  uint64_t a0 = 12345, a1 = 678, q0 = 0x9E3779B97F4A7C15ull, q1 = 0x2545F,
           n0 = mont_neg_inverse(q0);
  for (long i = 0; i < n; ++i) {
    __m256i r[12] = {r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11};
    batch_round<Y, V, S, Memory>(r, k, slots, a0, a1, q0, q1, n0);
    r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3], r4 = r[4], r5 = r[5], r6 = r[6], r7 = r[7],
    r8 = r[8], r9 = r[9], r10 = r[10], r11 = r[11];
  }
  const __m256i x = _mm256_xor_si256(_mm256_xor_si256(r0, r1), _mm256_xor_si256(r2, r3)),
                y = _mm256_xor_si256(_mm256_xor_si256(r4, r5), _mm256_xor_si256(r6, r7)),
                z = _mm256_xor_si256(_mm256_xor_si256(r8, r9), _mm256_xor_si256(r10, r11));
  if (_mm256_extract_epi64(_mm256_xor_si256(x, _mm256_xor_si256(y, z)), 0) == 42) std::printf(" ");
}

// ---- the AVX-512 IFMA form's pipes ------------------------------------------

#define KX_IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))

// 24 vpmadd52luq on 12 independent zmm registers per round
KX_IFMA_TARGET void ifma_run(long n) {
  for (long i = 0; i < n; ++i)
    asm volatile(
        ".rept 2\n\t"
        ".irp r, 0,1,2,3,4,5,6,7,8,9,10,11\n\t"
        "vpmadd52luq %%zmm14, %%zmm15, %%zmm\\r\n\t"
        ".endr\n\t"
        ".endr" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
              "xmm10", "xmm11", "xmm14", "xmm15");
}

// the step's ops as the AVX2 mix's kinds: multiply-adds, shifts, adds, and
// the zero copies in the place of loads
constexpr avx2_step_ops ifma_mix_ops() {
  const ifma_step_ops o = ifma_ops_per_step();
  return {o.multiplies, o.shifts, o.others, o.doubling, o.copies, 0};
}

// The ops name their registers themselves: zmm0 .. zmm15 take the results,
// zmm16 and zmm17 serve as sources (their values do not matter to the
// timing), so that the compiler adds no copies of its own.
#define KX_ZMM_CLOBBERS                                                                    \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
template <int Kind, int Reg>
__attribute__((always_inline)) KX_IFMA_TARGET inline void ifma_mix_op() {
  if constexpr (Kind == 0)
    asm volatile("vpmadd52luq %%zmm16, %%zmm17, %%zmm%c0" ::"i"(Reg) : KX_ZMM_CLOBBERS);
  else if constexpr (Kind == 1)
    asm volatile("vpsrlq $1, %%zmm%c0, %%zmm%c0" ::"i"(Reg) : KX_ZMM_CLOBBERS);
  else if constexpr (Kind == 2)
    asm volatile("vpaddq %%zmm16, %%zmm%c0, %%zmm%c0" ::"i"(Reg) : KX_ZMM_CLOBBERS);
  else if constexpr (Kind == 3)
    asm volatile("vmovdqa64 %%zmm16, %%zmm%c0" ::"i"(Reg) : KX_ZMM_CLOBBERS);
  // kind 4 (the AVX2 mix's stores) has no counterpart: one copy per zero
}

template <size_t... I>
__attribute__((always_inline)) KX_IFMA_TARGET inline void ifma_mix_round(
    std::index_sequence<I...>) {
  (ifma_mix_op<kind_of((int)I, ifma_mix_ops(), true), (int)(I % 16)>(), ...);
}

// rounds of two register-steps' mix spread over 16 registers
__attribute__((noinline)) KX_IFMA_TARGET void ifma_mix_run(long n) {
  for (long i = 0; i < n; ++i) {
    ifma_mix_round(std::make_index_sequence<mix_length(ifma_mix_ops(), true)>());
    ifma_mix_round(std::make_index_sequence<mix_length(ifma_mix_ops(), true)>());
  }
}

// per cycle vpmadd52luq, and cycles per lane-step of the step's mix
struct ifma_rates {
  double ifma, step_mix;
};

ifma_rates measure_ifma(double ghz) {
  double best = 0, mix = 0;
  for (int round = 0; round < 7; ++round) {
    best = std::max(best, 24.0 * kRepeats / timed(ifma_run, kRepeats) / 1e9);
    mix = std::max(mix, kRepeats / 4 / timed(ifma_mix_run, kRepeats / 4) / 1e9);
  }
  return {best / ghz, ghz / mix / (2 * kIfmaLanes)};
}

struct core_rates {
  double ghz;
  double mul, shift, mul_shift, add;  // instructions per cycle
  double step_mix[kAvx2Layouts];      // cycles per round of a step's mix, per layout
  // cycles per lane-step of a full group's mix with scalar lanes (avx2-adx), per layout
  double group_mix[kAvx2Layouts];
};

template <int Y>
constexpr int kScalarLanes = avx2_adx_scalar_lanes(kAvx2Layout[Y]);
template <int Y>
constexpr int kRegistersBeside = avx2_registers_beside(kScalarLanes<Y>);

// a layout's mixes: [0] one register's step, [1] a full group's with its
// scalar lanes; [.][1] the same with the loads and stores of values and moduli
template <int Y>
constexpr void (*kMixes[2][2])(long) = {{mix_run<Y, 1, 0>, mix_run<Y, 1, 0, true>},
                                        {mix_run<Y, kRegistersBeside<Y>, kScalarLanes<Y>>,
                                         mix_run<Y, kRegistersBeside<Y>, kScalarLanes<Y>, true>}};
constexpr int kMixLanes[2] = {4, 4 * kAvx2GroupRegisters};
void (*const (*const kAvx2LayoutMixes[kAvx2Layouts])[2])(long) = {kMixes<0>, kMixes<1>, kMixes<2>};

// the core's clock from a chain of dependent adds, best of 7
double timed_clock() {
  double ghz = 0;
  for (int round = 0; round < 7; ++round)
    ghz = std::max(ghz, 16.0 * kRepeats / timed(add_chain, kRepeats) / 1e9);
  return ghz;
}

core_rates measure_core() {
  core_rates r;
  r.ghz = 0;
  double best[4] = {0, 0, 0, 0}, mix[kAvx2Layouts] = {}, group[kAvx2Layouts] = {};
  void (*runs[4])(long) = {mul_run, shift_run, mul_shift_run, add_run};
  // the best of each: least disturbed (the core may be shared with other
  // work in some of the rounds)
  for (int round = 0; round < 7; ++round) {
    r.ghz = std::max(r.ghz, 16.0 * kRepeats / timed(add_chain, kRepeats) / 1e9);
    for (int i = 0; i < 4; ++i)
      best[i] = std::max(best[i], 24.0 * kRepeats / timed(runs[i], kRepeats) / 1e9);
    for (int i = 0; i < kAvx2Layouts; ++i) {
      mix[i] =
          std::max(mix[i], kRepeats / 4 / timed(kAvx2LayoutMixes[i][0][0], kRepeats / 4) / 1e9);
      group[i] =
          std::max(group[i], kRepeats / 32 / timed(kAvx2LayoutMixes[i][1][0], kRepeats / 32) / 1e9);
    }
  }
  r.mul = best[0] / r.ghz;
  r.shift = best[1] / r.ghz;
  r.mul_shift = best[2] / r.ghz;
  r.add = best[3] / r.ghz;
  for (int i = 0; i < kAvx2Layouts; ++i) {
    r.step_mix[i] = r.ghz / mix[i];
    r.group_mix[i] = r.ghz / group[i] / 32;
  }
  return r;
}

// A form's squaring step with R = 2^r_bits, on q of `level` bits, beside
// its port bound (`bounds[0]` run n times executes n * bound_lanes
// lane-steps of the step's mix, `bounds[1]`, if any, the same with the
// loads and stores of values and moduli), and what a candidate costs beside its steps,
// measured directly: an exponent below 2^6 takes no squaring at all (from k
// only up to 70 bits: k < 2^64 keeps q of such an exponent below 2^71), 63
// 2^26 takes 26 and no doubling, so that the step is most of the difference
// of the two. A round times the clock, the bounds and the two exponents one
// after the other, each in a slice of tens of microseconds.
struct step_costs {
  spread per_step;          // cycles per lane-step
  spread bound[2];          // cycles per lane-step of the bounds' mixes
  spread ratio[2];          // of the step to each bound, per round
  double fixed_q, fixed_k;  // cycles per candidate beside its steps
  int p_steps;              // squarings of the run's exponent p
  size_t kept, rounds;      // the rounds the figures take, of all
};

constexpr unsigned kStepCandidates = 1024;  // per slice

step_costs step_cycles(const cpu_pow2_variant& v, uint32_t p, int r_bits, int level,
                       void (*const bounds[2])(long), int bound_lanes, double seconds) {
  const uint32_t long_p = 63u << 26, no_step_p = 61;
  const int steps = plan_inverse_pow2(long_p, 6, r_bits).squarings;
  const level_candidates c = candidates(66362159u, level), no_step = candidates(no_step_p, level);
  // as many lane-steps in a bound's slice as in the step's
  const long bound_rounds = (long)kStepCandidates * steps / bound_lanes;
  const long clock_rounds = 4096;
  const int n_bounds = bounds[1] ? 2 : 1;
  std::vector<double> per_step, bound[2], ratio[2], fixed_q, fixed_k;
  const auto t0 = clock_type::now();
  for (int round = 0; round < kMinRounds || seconds_since(t0) < seconds; ++round) {
    auto t = clock_type::now();
    add_chain(clock_rounds);
    const double ghz = 16.0 * clock_rounds / seconds_since(t) / 1e9;
    double bound_ns[2];
    for (int i = 0; i < n_bounds; ++i) {
      t = clock_type::now();
      bounds[i](bound_rounds);
      bound_ns[i] = seconds_since(t) * 1e9 / ((double)bound_rounds * bound_lanes);
    }
    const double b = q_ns(v, long_p, c, kStepCandidates),
                 a = q_ns(v, no_step_p, c, kStepCandidates);
    const double step_ns = (b - a) / steps;
    per_step.push_back(step_ns * ghz);
    for (int i = 0; i < n_bounds; ++i) {
      bound[i].push_back(bound_ns[i] * ghz);
      ratio[i].push_back(step_ns / bound_ns[i]);
    }
    fixed_q.push_back(a * ghz);
    if (level <= 70) fixed_k.push_back(k_ns(v, no_step_p, no_step, kStepCandidates) * ghz);
  }
  // the rounds whose bound took at most 5 % more cycles than the tenth of
  // the run's fastest (not its fastest: one slice's clock can be misread): a
  // core shared with other work in some rounds slows the bound and the step
  // unequally
  std::vector<double> sorted = bound[0];
  std::sort(sorted.begin(), sorted.end());
  const double fast = sorted[sorted.size() / 10];
  std::vector<size_t> kept;
  for (size_t r = 0; r < bound[0].size(); ++r)
    if (bound[0][r] <= 1.05 * fast) kept.push_back(r);
  const auto of_kept = [&](const std::vector<double>& x) {
    std::vector<double> y;
    for (size_t r : kept) y.push_back(x[r]);
    return spread_of(y);
  };
  step_costs s{of_kept(per_step),
               {},
               {},
               of_kept(fixed_q).median,
               level <= 70 ? of_kept(fixed_k).median : -1,
               plan_inverse_pow2(p, 6, r_bits).squarings,
               kept.size(),
               per_step.size()};
  for (int i = 0; i < n_bounds; ++i) {
    s.bound[i] = of_kept(bound[i]);
    s.ratio[i] = of_kept(ratio[i]);
  }
  return s;
}

// "x 1.23 (1.21-1.25)": a ratio's median and quartiles
void print_ratio(const spread& r) { std::printf("x %.3f (%.3f-%.3f)", r.median, r.low, r.high); }

void print_step(const char* what, const step_costs& s, bool memory) {
  std::printf("%s: %.2f cycles per lane-step, port bound %.2f ", what, s.per_step.median,
              s.bound[0].median);
  print_ratio(s.ratio[0]);
  if (memory) {
    std::printf(", with the loads and stores of values and moduli %.2f ", s.bound[1].median);
    print_ratio(s.ratio[1]);
  }
  std::printf("; a candidate beside its steps %.1f cycles from q", s.fixed_q);
  if (s.fixed_k >= 0) std::printf(", %.1f from k", s.fixed_k);
  // the k path of the run's exponent in cycles, for bench/tf_share.sh
  if (s.fixed_k >= 0)
    std::printf("; from k %.1f cycles per candidate at %d squarings",
                s.fixed_k + s.p_steps * s.per_step.median, s.p_steps);
  std::printf(" (%zu of %zu rounds)\n", s.kept, s.rounds);
}

// the AVX2 forms in layout y (R = 2^(L b)), on q of `level` bits in its range
void avx2_step_cycles(const cpu_pow2_variant& v, uint32_t p, int y, int level, double seconds) {
  const avx2_layout& layout = kAvx2Layout[y];
  // the extra steps do not double: the bound is the mix of a plain step, of
  // the vector registers alone or of a full group with its scalar lanes
  const int group = std::strcmp(v.name, "avx2-adx") == 0;
  const step_costs s = step_cycles(v, p, layout.limbs * layout.bits, level,
                                   kAvx2LayoutMixes[y][group], kMixLanes[group], seconds);
  char what[96];
  std::snprintf(what, sizeof what, "%s %d limbs of %d bits (q of %d bits)", v.name, layout.limbs,
                layout.bits, level);
  print_step(what, s, true);
}

// a level's candidates from q, from k and by GMP, in rounds of three slices
// of a few hundred microseconds each
void level_figures(const cpu_pow2_variant& v, uint32_t p, int level, double seconds) {
  const level_candidates c = candidates(p, level);
  gmp_candidates gmp(p, c);
  constexpr unsigned kGmpSlice = 256;
  std::vector<double> from_q, from_k, by_gmp, q_ratio, k_ratio;
  const auto t0 = clock_type::now();
  for (int round = 0; round < kMinRounds || seconds_since(t0) < seconds; ++round) {
    from_q.push_back(q_ns(v, p, c, kCandidates));
    from_k.push_back(k_ns(v, p, c, kCandidates));
    by_gmp.push_back(gmp.slice_ns(kGmpSlice));
    q_ratio.push_back(by_gmp.back() / from_q.back());
    k_ratio.push_back(by_gmp.back() / from_k.back());
  }
  const spread k = spread_of(k_ratio);
  std::printf("%-10s %3d-%-2d %10.1f %10.1f %10.1f %8.2f %8.2f (%.2f-%.2f)\n", v.name, level,
              level + 1, spread_of(from_q).median, spread_of(from_k).median,
              spread_of(by_gmp).median, spread_of(q_ratio).median, k.median, k.low, k.high);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const uint32_t p = argc > 2 ? (uint32_t)std::strtoul(argv[2], nullptr, 10) : 66362159u;
  const char* only = argc > 3 && std::strcmp(argv[3], "all") != 0 ? argv[3] : nullptr;
  std::vector<int> levels = {64, 70, 72, 75, 76, 77, 80, 85, 88, 91, 94, 95};
  if (argc > 4) {
    levels.clear();
    for (const char* s = argv[4]; *s; ++s) {  // "70,85": stops at anything else
      char* end;
      levels.push_back((int)std::strtol(s, &end, 10));
      if (end == s || *end != ',') break;
      s = end;
    }
  }
  std::printf("exponent %u, %.1f s per figure, ns per candidate on one core\n", p, seconds);
  std::printf("%-10s %6s %10s %10s %10s %8s %8s (quartiles)\n", "variant", "bits", "q ns", "k ns",
              "GMP ns", "q x GMP", "k x GMP");
  for (const cpu_pow2_variant* v : cpu_pow2_variants()) {
    if (!v->supported() || (only && std::strcmp(v->name, only) != 0)) continue;
    for (int level : levels) {
      if (!level_fits(p, level)) {
        std::printf("%-10s %3d-%-2d k of exponent %u above 2^64: skipped\n", v->name, level,
                    level + 1, p);
        continue;
      }
      level_figures(*v, p, level, seconds);
    }
    if (std::strcmp(v->name, "avx2") == 0 || std::strcmp(v->name, "avx2-adx") == 0) {
      static const core_rates r = measure_core();
      static bool printed = false;
      if (!printed) {
        std::printf(
            "core: %.2f GHz; per cycle %.2f vpmuludq, %.2f shifts, %.2f of both mixed, "
            "%.2f vpaddq; per layout a step's mix in cycles per register, a full "
            "group's with its scalar lanes per lane:",
            r.ghz, r.mul, r.shift, r.mul_shift, r.add);
        for (int y = 0; y < kAvx2Layouts; ++y)
          std::printf(" %dx%d bits %.2f, %.2f with %d;", kAvx2Layout[y].limbs, kAvx2Layout[y].bits,
                      r.step_mix[y], r.group_mix[y], avx2_adx_scalar_lanes(kAvx2Layout[y]));
        std::printf("\n");
      }
      printed = true;
      // a q of each layout: 70, 88 and 90 bits
      const int level_of[kAvx2Layouts] = {70, 88, 90};
      for (int y = 0; y < kAvx2Layouts; ++y) avx2_step_cycles(*v, p, y, level_of[y], seconds);
    }
    if (std::strcmp(v->name, "avx512-ifma") == 0) {
      const double ghz = timed_clock();
      const ifma_rates r = measure_ifma(ghz);
      std::printf(
          "core: %.2f GHz; per cycle %.2f vpmadd52luq; a step's mix in %.2f cycles per lane\n", ghz,
          r.ifma, r.step_mix);
      void (*const bounds[2])(long) = {ifma_mix_run, nullptr};
      for (int level : {70, 90}) {
        char what[48];
        std::snprintf(what, sizeof what, "%s (q of %d bits)", v->name, level);
        print_step(what, step_cycles(*v, p, kIfmaRBits, level, bounds, 2 * kIfmaLanes, seconds),
                   false);
      }
    }
  }
  return 0;
}
