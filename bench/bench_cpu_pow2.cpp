// The CPU device's test of candidates, every instruction-set form this CPU
// supports, per bit level: nanoseconds per candidate on one core, from q
// (divides) and straight from k as the kernels call it (divides_k), beside
// GMP's mpz_powm(2, p, q) on the same candidates on the same core, the two
// measured in alternating slices (best slice of each kept), as a ratio.
// For the AVX2 and AVX-512 forms also the cost of one squaring step per candidate (lane)
// in core cycles, beside the port bound of its instructions on this core:
// the step from the difference of two exponents' squaring counts on the
// same q (none and 26, none of them doubling), the clock from a chain of
// dependent adds, both with the bound timed round by round and the rounds'
// medians taken, the bound from the step's own mix of vpmuludq, shifts
// and vpaddq run without dependences (the pipes' single rates beside it;
// with scalar lanes, a full group's: its registers' mix and its scalar lanes'
// mont_square_adx, each on values that do not depend on the last step's; and
// the same with each register's value loaded and stored, as every step does:
// a group's values do not fit the 16 vector registers; for avx512-ifma the
// mix of its multiply-adds, shifts, adds and zero copies on zmm registers);
// and what a candidate costs beside its steps, from q and from k.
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

template <typename Call>
double ns_per_candidate(Call&& call, double seconds) {
  long tested = 0;
  uint64_t sink = 0;
  const auto t0 = clock_type::now();
  do {
    for (unsigned i = 0; i < kCandidates; i += kBatch) sink ^= call(i);
    tested += kCandidates;
  } while (seconds_since(t0) < seconds);
  if (sink == ~0ull) std::printf(" ");
  return seconds_since(t0) * 1e9 / tested;
}

double q_ns(const cpu_pow2_variant& v, uint32_t p, const level_candidates& c, double seconds) {
  return ns_per_candidate([&](unsigned i) { return v.divides(p, &c.q[i], kBatch); }, seconds);
}

double k_ns(const cpu_pow2_variant& v, uint32_t p, const level_candidates& c, double seconds) {
  return ns_per_candidate(
      [&](unsigned i) { return v.divides_k(p, c.k_base, &c.k_index[i], kBatch); }, seconds);
}

double gmp_ns(uint32_t p, const level_candidates& c, double seconds) {
  std::vector<mpz_t> mq(c.q.size());
  for (size_t i = 0; i < c.q.size(); ++i) {
    mpz_init(mq[i]);
    mpz_import(mq[i], 1, -1, sizeof c.q[i], 0, 0, &c.q[i]);
  }
  mpz_t r, two, e;
  mpz_inits(r, two, e, nullptr);
  mpz_set_ui(two, 2);
  mpz_set_ui(e, p);
  long tested = 0, ones = 0;
  const auto t0 = clock_type::now();
  do {
    for (auto& q : mq) {
      mpz_powm(r, two, e, q);
      ones += mpz_cmp_ui(r, 1) == 0;
    }
    tested += (long)mq.size();
  } while (seconds_since(t0) < seconds);
  const double ns = seconds_since(t0) * 1e9 / tested;
  for (auto& q : mq) mpz_clear(q);
  mpz_clears(r, two, e, nullptr);
  if (ones < 0) std::printf(" ");
  return ns;
}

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
// round of multiplies, shifts and adds (with Memory also the value's loads
// and stores between steps), the kinds spread evenly in program order over 12
// registers (enough to cover the multiply's latency).
constexpr int mix_length(const avx2_step_ops& ops, bool memory) {
  return ops.multiplies + ops.shifts + ops.others + (memory ? 2 * ops.values : 0);
}

// the kind of instruction i: at each place the kind furthest behind its even
// share (0 multiply, 1 shift, 2 add, 3 load, 4 store)
constexpr int kind_of(int i, const avx2_step_ops& ops, bool memory) {
  const int n = mix_length(ops, memory), values = memory ? ops.values : 0;
  const int count[5] = {ops.multiplies, ops.shifts, ops.others, values, values};
  int used[5] = {0, 0, 0, 0, 0}, kind = 2;
  for (int j = 0; j <= i; ++j) {
    kind = -1;
    for (int k = 0; k < 5; ++k)
      if (used[k] < count[k] &&
          (kind < 0 || (j + 1) * count[k] - used[k] * n > (j + 1) * count[kind] - used[kind] * n))
        kind = k;
    ++used[kind];
  }
  return kind;
}

template <int Kind>
__attribute__((always_inline, target("avx2"))) inline void mix_op(__m256i& x, __m256i k,
                                                                  __m256i& slot) {
  if constexpr (Kind == 0)
    asm volatile("vpmuludq %1, %0, %0" : "+x"(x) : "x"(k));
  else if constexpr (Kind == 1)
    asm volatile("vpsrlq $1, %0, %0" : "+x"(x));
  else if constexpr (Kind == 3)
    asm volatile("vmovdqa %1, %0" : "=x"(x) : "m"(slot));
  else if constexpr (Kind == 4)
    asm volatile("vmovdqa %1, %0" : "=m"(slot) : "x"(x));
  else
    asm volatile("vpaddq %1, %0, %0" : "+x"(x) : "x"(k));
}

template <int Y, bool Memory, size_t... I>
__attribute__((always_inline, target("avx2"))) inline void mix_round(__m256i (&r)[12], __m256i k,
                                                                     __m256i (&slots)[12],
                                                                     std::index_sequence<I...>) {
  (mix_op<kind_of((int)I, avx2_ops_per_step(kAvx2Layout[Y]), Memory)>(r[I % 12], k, slots[I % 12]),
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
__attribute__((always_inline, target("avx2"))) inline void batch_round(
    __m256i (&r)[12], __m256i k, __m256i (&slots)[12], uint64_t& a0, uint64_t& a1, uint64_t q0,
    uint64_t q1, uint64_t n0) {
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
  alignas(32) __m256i slots[12];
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
    asm volatile(".rept 2\n\t"
                 ".irp r, 0,1,2,3,4,5,6,7,8,9,10,11\n\t"
                 "vpmadd52luq %%zmm14, %%zmm15, %%zmm\\r\n\t"
                 ".endr\n\t"
                 ".endr" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm14", "xmm15");
}

// the step's ops as the AVX2 mix's kinds: multiply-adds, shifts, adds, and
// the zero copies in the place of loads
constexpr avx2_step_ops ifma_mix_ops() {
  const ifma_step_ops o = ifma_ops_per_step();
  return {o.multiplies, o.shifts, o.others, o.doubling, o.copies};
}

// The ops name their registers themselves: zmm0 .. zmm15 take the results,
// zmm16 and zmm17 serve as sources (their values do not matter to the
// timing), so that the compiler adds no copies of its own.
#define KX_ZMM_CLOBBERS                                                                         \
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
__attribute__((always_inline)) KX_IFMA_TARGET inline void ifma_mix_round(std::index_sequence<I...>) {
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
  // cycles per lane-step of a full group's mix with scalar lanes (avx2-adx), per layout, and of
  // the same with each register's value loaded and stored
  double group_mix[kAvx2Layouts], group_mix_memory[kAvx2Layouts];
};

template <int Y>
constexpr int kScalarLanes = avx2_adx_scalar_lanes(kAvx2Layout[Y]);
template <int Y>
constexpr int kRegistersBeside = avx2_registers_beside(kScalarLanes<Y>);

// a layout's mixes: one register's step, a full group's, and with memory
template <int Y>
constexpr void (*kMixes[3])(long) = {mix_run<Y, 1, 0>,
                                     mix_run<Y, kRegistersBeside<Y>, kScalarLanes<Y>>,
                                     mix_run<Y, kRegistersBeside<Y>, kScalarLanes<Y>, true>};
void (*const* const kAvx2LayoutMixes[kAvx2Layouts])(long) = {kMixes<0>, kMixes<1>, kMixes<2>};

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
  double best[4] = {0, 0, 0, 0}, mix[kAvx2Layouts] = {}, group[kAvx2Layouts] = {},
         memory[kAvx2Layouts] = {};
  void (*runs[4])(long) = {mul_run, shift_run, mul_shift_run, add_run};
  void (*const* const* mixes)(long) = kAvx2LayoutMixes;
  // the best of each: least disturbed (the core's other hardware thread, if
  // any, may run someone else's work in some of the rounds)
  for (int round = 0; round < 7; ++round) {
    r.ghz = std::max(r.ghz, 16.0 * kRepeats / timed(add_chain, kRepeats) / 1e9);
    for (int i = 0; i < 4; ++i)
      best[i] = std::max(best[i], 24.0 * kRepeats / timed(runs[i], kRepeats) / 1e9);
    for (int i = 0; i < kAvx2Layouts; ++i) {
      mix[i] = std::max(mix[i], kRepeats / 4 / timed(mixes[i][0], kRepeats / 4) / 1e9);
      group[i] = std::max(group[i], kRepeats / 32 / timed(mixes[i][1], kRepeats / 32) / 1e9);
      memory[i] = std::max(memory[i], kRepeats / 32 / timed(mixes[i][2], kRepeats / 32) / 1e9);
    }
  }
  r.mul = best[0] / r.ghz;
  r.shift = best[1] / r.ghz;
  r.mul_shift = best[2] / r.ghz;
  r.add = best[3] / r.ghz;
  for (int i = 0; i < kAvx2Layouts; ++i) {
    r.step_mix[i] = r.ghz / mix[i];
    r.group_mix[i] = r.ghz / group[i] / 32;
    r.group_mix_memory[i] = r.ghz / memory[i] / 32;
  }
  return r;
}

// a form's squaring step with R = 2^r_bits, on q of `level` bits, beside
// its port bound (`bound` run n times executes n * bound_lanes lane-steps of
// the step's mix), and what a candidate costs beside its steps, measured
// directly: an exponent below 2^6 takes no squaring at all (from k only up
// to 70 bits: k < 2^64 keeps q of such an exponent below 2^71), 63 2^26
// takes 26 and no doubling, so that the step is most of the difference of
// the two (a difference of a few steps is mostly the two figures' noise). Each round
// times the clock, the bound and the step one after the other, so that a
// change of the clock between rounds cancels in the round's ratio; the
// figures are the medians of the rounds'.
struct step_costs {
  double per_step;          // cycles per lane-step
  double bound;             // cycles per lane-step of the bound's mix
  double ratio;             // of the two, per round
  double fixed_q, fixed_k;  // cycles per candidate beside its steps
};

double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const size_t n = x.size();
  return n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
}

step_costs step_cycles(const cpu_pow2_variant& v, int r_bits, int level, void (*bound)(long),
                       long bound_rounds, int bound_lanes, double seconds) {
  const uint32_t long_p = 63u << 26, no_step_p = 61;
  const pow2_plan long_plan = plan_inverse_pow2(long_p, 6, r_bits);
  const int steps = long_plan.squarings;
  const level_candidates c = candidates(66362159u, level), no_step = candidates(no_step_p, level);
  std::vector<double> per_step, bounds, ratios, fixed_q, fixed_k;
  for (int round = 0; round < 9; ++round) {
    const double ghz = 16.0 * (kRepeats / 4) / timed(add_chain, kRepeats / 4) / 1e9;
    const double bound_ns = timed(bound, bound_rounds) * 1e9 / ((double)bound_rounds * bound_lanes);
    const double a = q_ns(v, no_step_p, c, seconds / 8), b = q_ns(v, long_p, c, seconds / 8);
    const double step_ns = (b - a) / steps;
    per_step.push_back(step_ns * ghz);
    bounds.push_back(bound_ns * ghz);
    ratios.push_back(step_ns / bound_ns);
    fixed_q.push_back(a * ghz);
    if (level <= 70) fixed_k.push_back(k_ns(v, no_step_p, no_step, seconds / 16) * ghz);
  }
  return {median(per_step), median(bounds), median(ratios), median(fixed_q),
          level <= 70 ? median(fixed_k) : -1};
}

void print_fixed(const step_costs& s) {
  std::printf("; a candidate beside its steps %.1f cycles from q", s.fixed_q);
  if (s.fixed_k >= 0) std::printf(", %.1f from k", s.fixed_k);
  std::printf("\n");
}

// the AVX2 forms in layout y (R = 2^(L b)), on q of `level` bits in its range
void avx2_step_cycles(const cpu_pow2_variant& v, int y, int level, const core_rates& r,
                      double seconds) {
  const avx2_layout& layout = kAvx2Layout[y];
  // the extra steps do not double: the bound is the mix of a plain step, of
  // the vector registers alone or of a full group with its scalar lanes
  const bool scalar_lanes = std::strcmp(v.name, "avx2-adx") == 0;
  void (*const* mixes)(long) = kAvx2LayoutMixes[y];
  const step_costs s =
      scalar_lanes
          ? step_cycles(v, layout.limbs * layout.bits, level, mixes[1], kRepeats / 32, 32, seconds)
          : step_cycles(v, layout.limbs * layout.bits, level, mixes[0], kRepeats / 4, 4, seconds);
  std::printf("%s %d limbs of %d bits (q of %d bits): %.2f cycles per lane-step, port bound "
              "%.2f (x %.2f, median of rounds)",
              v.name, layout.limbs, layout.bits, level, s.per_step, s.bound, s.ratio);
  if (scalar_lanes) {
    const double memory = r.group_mix_memory[y];
    std::printf(", with the values' loads and stores %.2f (x %.2f)", memory, s.per_step / memory);
  }
  print_fixed(s);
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
  std::printf("%-10s %6s %10s %10s %10s %8s %8s\n", "variant", "bits", "q ns", "k ns", "GMP ns",
              "q x GMP", "k x GMP");
  for (const cpu_pow2_variant* v : cpu_pow2_variants()) {
    if (!v->supported() || (only && std::strcmp(v->name, only) != 0)) continue;
    for (int level : levels) {
      if (!level_fits(p, level)) {
        std::printf("%-10s %3d-%-2d k of exponent %u above 2^64: skipped\n", v->name, level,
                    level + 1, p);
        continue;
      }
      const level_candidates c = candidates(p, level);
      double from_q = 1e30, from_k = 1e30, gmp = 1e30;
      for (int round = 0; round < 4; ++round) {
        from_q = std::min(from_q, q_ns(*v, p, c, seconds / 8));
        from_k = std::min(from_k, k_ns(*v, p, c, seconds / 8));
        gmp = std::min(gmp, gmp_ns(p, c, seconds / 4));
      }
      std::printf("%-10s %3d-%-2d %10.1f %10.1f %10.1f %8.2f %8.2f\n", v->name, level, level + 1,
                  from_q, from_k, gmp, gmp / from_q, gmp / from_k);
    }
    if (std::strcmp(v->name, "avx2") == 0 || std::strcmp(v->name, "avx2-adx") == 0) {
      static const core_rates r = measure_core();
      static bool printed = false;
      if (!printed) {
        std::printf("core: %.2f GHz; per cycle %.2f vpmuludq, %.2f shifts, %.2f of both mixed, "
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
      for (int y = 0; y < kAvx2Layouts; ++y) avx2_step_cycles(*v, y, level_of[y], r, seconds);
    }
    if (std::strcmp(v->name, "avx512-ifma") == 0) {
      const double ghz = timed_clock();
      const ifma_rates r = measure_ifma(ghz);
      std::printf("core: %.2f GHz; per cycle %.2f vpmadd52luq; a step's mix in %.2f cycles per lane\n",
                  ghz, r.ifma, r.step_mix);
      for (int level : {70, 90}) {
        const step_costs s =
            step_cycles(*v, kIfmaRBits, level, ifma_mix_run, kRepeats / 4, 2 * kIfmaLanes, seconds);
        std::printf("%s (q of %d bits): %.2f cycles per lane-step, port bound %.2f (x %.2f, median "
                    "of rounds)",
                    v->name, level, s.per_step, s.bound, s.ratio);
        print_fixed(s);
      }
    }
  }
  return 0;
}
