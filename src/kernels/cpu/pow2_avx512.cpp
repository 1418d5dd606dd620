// cpu_mersenne_divides for CPUs with AVX-512 IFMA: Montgomery arithmetic over
// two limbs of 52 bits (R = 2^104) for every odd q < 2^96, eight candidates
// per 512-bit register (one per 64-bit lane). vpmadd52luq / vpmadd52huq
// multiply the low 52 bits of two lanes and add the low / high 52 bits of
// the 104-bit product to a 64-bit accumulator, so every operand of a
// multiply must be a whole limb below 2^52: the accumulators may grow past
// 52 bits, the limbs that are multiplied never do.
//
// Between steps a value is a = a_0 + a_1 2^52 < 4q < 2^98, carried: a_0 <
// 2^52, a_1 < 2^46; q = q_0 + q_1 2^52, q_1 < 2^44. lo(x y), hi(x y) are the
// low and high 52 bits of x y. One step, column by column (column i weighs
// 2^(52 i)):
//   square (t = 2 a_1 < 2^47, a_0 t < 2^99):
//     c_0 = lo(a_0 a_0)
//     c_1 = hi(a_0 a_0) + lo(a_0 t)
//     c_2 = hi(a_0 t) + lo(a_1 a_1)          hi(a_0 t) < 2^47
//     c_3 = hi(a_1 a_1)                      < 2^40
//   REDC digit 0: m_0 = lo(c_0 n'), n' = -q^-1 mod 2^52, so that c_0 +
//     lo(m_0 q_0) = 0 mod 2^52; both are below 2^52, so that sum is 0 when
//     c_0 = 0 and 2^52 otherwise: its carry is ceil(c_0 / 2^52) =
//     (c_0 + 2^52 - 1) >> 52, and lo(m_0 q_0) is never formed.
//     c_1 += hi(m_0 q_0) + lo(m_0 q_1) + carry_0     c_1 < 4 2^52 + 1
//     c_2 += hi(m_0 q_1)                              (< 2^44)
//   REDC digit 1: m_1 = lo(c_1 n') reads the low 52 bits of c_1, which are
//     all the digit needs; c_1 + lo(m_1 q_0) is c_1 rounded up to a multiple
//     of 2^52, its carry ceil(c_1 / 2^52) = (c_1 + 2^52 - 1) >> 52 <= 4.
//     c_2 += hi(m_1 q_0) + lo(m_1 q_1) + carry_1     c_2 < 2^47 + 3 2^52 + 2^44 + 5 < 2^54
//     c_3 += hi(m_1 q_1)                              c_3 < 2^40 + 2^44
//   REDC(a^2) = c_2 + c_3 2^52 (doubled: c_2 < 2^55, c_3 < 2^46, both added
//     to themselves), carried: a_1 = c_3 + (c_2 >> 52), and a_0 is c_2
//     itself, a lazy limb: the multiplies read its low 52 bits, c_2 mod
//     2^52, and nothing else reads it inside the loop.
// Every 64-bit column holds without overflow. m = m_0 + m_1 2^52 < R, so
// REDC(a^2) = (a^2 + m q) / R < 16 q^2 / R + q < 2q (16q < 2^100 < R), and its
// double is below 4q: no comparison and no subtraction inside the loop, and
// a_1 < 2^46 again.
//
// The start is 2^e (pow2_plan.h), never reduced: e <= 72 when the plan
// squares at all (its leading bits f >= 32), e <= 103 when not. Where 2^e >=
// 4q (q < 2^70) the first REDC is below 2^144 / R + q = 2^40 + q, its double
// below 2^41 + 2q, and the second REDC below (2^41 + 2q)^2 / R + q < q + 2,
// so at most q + 1 < 2q: from there on the bounds above hold, and before it
// every limb is below 2^51 and every column far below 2^64.
//
// The end: REDC(a) of a < 4q, or of a = 2^e < R without a squaring (c_0 =
// a_0 mod 2^52, c_1 = a_1, c_2 = c_3 = 0, the same two digits), is (a + m q)
// / R < q + 1, so at most q, and it is 1 exactly when q divides 2^p - 1 (it
// is never q: 2^-p is not 0 mod q).
//
// A call's candidates, up to 64, are up to eight registers stepped side by
// side. Four are enough chains for the multiply-add's latency, and their
// values, moduli and n' (20 registers) stay in the 32 vector registers for
// the whole loop; eight do not fit (part of their moduli and columns go
// through memory, on the load and store ports beside the multipliers) but
// fill the multipliers' gaps that four leave: 0.94-0.97 cycles per
// lane-step against 1.03-1.10, the k path 5 % faster (bench_cpu_pow2 on a
// Zen 5 core, medians of 10 alternated runs). Only the functions below with
// the target attribute hold AVX-512 code: nothing from a shared header is
// instantiated with it.
#include "kernels/cpu/pow2_avx512.h"

// GCC 12's AVX-512 intrinsics fill their unused pass-through operand from a
// deliberately uninitialised value, which -Wuninitialized reports
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/pow2_plan.h"

#define IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))
#define IFMA_INLINE inline __attribute__((always_inline, target("avx512f,avx512ifma")))

namespace {

typedef unsigned __int128 u128;
typedef __m512i v8;

constexpr int kLeadBits = 6;  // 2^6 <= log2 R
constexpr uint64_t kMask = (1ull << kIfmaLimbBits) - 1;
constexpr int kMaxRegisters = kIfmaMaxRegisters;
constexpr unsigned kGroup = kIfmaLanes * kMaxRegisters;
static_assert(kGroup == kCpuPow2MaxCandidates);

IFMA_INLINE v8 lo(v8 acc, v8 x, v8 y) { return _mm512_madd52lo_epu64(acc, x, y); }
IFMA_INLINE v8 hi(v8 acc, v8 x, v8 y) { return _mm512_madd52hi_epu64(acc, x, y); }
IFMA_INLINE v8 add(v8 a, v8 b) { return _mm512_add_epi64(a, b); }
IFMA_INLINE v8 broadcast(uint64_t x) { return _mm512_set1_epi64((long long)x); }
IFMA_INLINE v8 low_limb(v8 a) { return _mm512_and_si512(a, broadcast(kMask)); }
IFMA_INLINE v8 high_part(v8 a) { return _mm512_srli_epi64(a, kIfmaLimbBits); }
// ceil(c / 2^52): the carry out of a column once m q has made it 0 mod 2^52
IFMA_INLINE v8 round_up_carry(v8 c) { return high_part(add(c, broadcast(kMask))); }

// eight candidates' moduli and -q^-1 mod 2^52 (in n's low 52 bits)
struct moduli {
  v8 q0, q1, n;
};

// -q^-1 mod 2^52, right in its low 52 bits (the bits every multiply reads;
// nothing else reads n): x = 3q ^ 2 is right to 5 bits, e = 1 - q x is 0
// mod 2^5, and each step x += x e, e = e^2 (then q x = 1 - e^2) doubles that
// (10, 20, 40, 80). lo() reads only the low 52 bits of its factors and x may
// run past them, so no step masks: four multiply-adds and three squarings,
// the x and e chains side by side.
IFMA_INLINE v8 neg_inverse(v8 q0) {
  const v8 zero = _mm512_setzero_si512();
  v8 x = _mm512_xor_si512(add(q0, add(q0, q0)), broadcast(2));
  v8 e = _mm512_sub_epi64(broadcast(1), lo(zero, q0, x));
  for (int i = 0; i < 4; ++i) {
    x = lo(x, x, e);
    if (i < 3) e = lo(zero, e, e);
  }
  return _mm512_sub_epi64(zero, x);
}

// The two digits of REDC on V registers' columns c[r][0 .. 3], their
// operations alternating register by register; leaves c[r][2], c[r][3].
template <int V>
IFMA_INLINE void redc_digits(v8 (&c)[V][4], const moduli* g) {
  const v8 zero = _mm512_setzero_si512();
  for (int i = 0; i < 2; ++i) {
    v8 m[V], carry[V], part[V];
    for (int r = 0; r < V; ++r) m[r] = lo(zero, c[r][i], g[r].n);
    for (int r = 0; r < V; ++r) carry[r] = round_up_carry(c[r][i]);
    // two partial sums of column i + 1, so that the two products do not wait
    // for each other
    for (int r = 0; r < V; ++r) part[r] = lo(carry[r], m[r], g[r].q1);
    for (int r = 0; r < V; ++r) c[r][i + 1] = hi(c[r][i + 1], m[r], g[r].q0);
    for (int r = 0; r < V; ++r) c[r][i + 2] = hi(c[r][i + 2], m[r], g[r].q1);
    for (int r = 0; r < V; ++r) c[r][i + 1] = add(c[r][i + 1], part[r]);
  }
}

// one squaring step on V registers of values a0, a1, doubled when kDouble
template <int V, bool kDouble>
IFMA_INLINE void step_registers(const moduli* g, v8* a0, v8* a1) {
  const v8 zero = _mm512_setzero_si512();
  v8 c[V][4];
  for (int r = 0; r < V; ++r) {
    const v8 twice = add(a1[r], a1[r]);
    c[r][0] = lo(zero, a0[r], a0[r]);
    c[r][1] = lo(hi(zero, a0[r], a0[r]), a0[r], twice);
    c[r][2] = lo(hi(zero, a0[r], twice), a1[r], a1[r]);
    c[r][3] = hi(zero, a1[r], a1[r]);
  }
  redc_digits<V>(c, g);
  for (int r = 0; r < V; ++r) {
    if constexpr (kDouble) {
      c[r][2] = add(c[r][2], c[r][2]);
      c[r][3] = add(c[r][3], c[r][3]);
    }
    a0[r] = c[r][2];  // its low 52 bits: all that the multiplies read of it
    a1[r] = add(c[r][3], high_part(c[r][2]));
  }
}

// The plan's squarings on V registers of candidates (moduli gs), from the
// start 2^e; bit 8r + l of the result: lane l of register r divides.
template <int V>
IFMA_TARGET __attribute__((noinline)) uint64_t run_plan(const pow2_plan& plan, const moduli* gs) {
  const u128 start = (u128)1 << plan.start_exponent;
  moduli g[V];
  v8 a0[V], a1[V];
  for (int r = 0; r < V; ++r) {
    g[r] = gs[r];
    a0[r] = broadcast((uint64_t)start & kMask);
    a1[r] = broadcast((uint64_t)(start >> kIfmaLimbBits));
  }
  for (int bit = plan.squarings - 1; bit >= 0; --bit) {
    if ((plan.doublings >> bit) & 1)
      step_registers<V, true>(g, a0, a1);
    else
      step_registers<V, false>(g, a0, a1);
  }
  const v8 zero = _mm512_setzero_si512(), one = broadcast(1);
  v8 c[V][4];
  for (int r = 0; r < V; ++r) c[r][0] = low_limb(a0[r]), c[r][1] = a1[r], c[r][2] = c[r][3] = zero;
  redc_digits<V>(c, g);
  uint64_t found = 0;
  for (int r = 0; r < V; ++r) {
    // carried: c_2 (< 2^55) low limb 1, nothing above it in c_2 or c_3
    const __mmask8 low_one = _mm512_cmpeq_epi64_mask(c[r][2], one);
    const __mmask8 high_zero = _mm512_cmpeq_epi64_mask(c[r][3], zero);
    found |= (uint64_t)(low_one & high_zero) << (kIfmaLanes * r);
  }
  return found;
}

// run_plan on nv <= V registers
template <int V = kMaxRegisters>
uint64_t run_registers(int nv, const pow2_plan& plan, const moduli* g) {
  if constexpr (V > 1)
    if (nv < V) return run_registers<V - 1>(nv, plan, g);
  return run_plan<V>(plan, g);
}

pow2_plan plan_for(uint32_t exponent) { return plan_inverse_pow2(exponent, kLeadBits, kIfmaRBits); }

// n <= 64 odd q: limbs from the two 64-bit words of each q, lanes past n
// repeating q[0]
IFMA_TARGET uint64_t divides_group(const pow2_plan& plan, const u128* q, unsigned n) {
  const int nv = (int)(n + kIfmaLanes - 1) / kIfmaLanes;
  alignas(64) u128 padded[kGroup];
  if (n < (unsigned)kIfmaLanes * nv) {
    for (int i = 0; i < kIfmaLanes * nv; ++i) padded[i] = q[(unsigned)i < n ? i : 0];
    q = padded;
  }
  // the words of lane l at 2l, 2l + 1 of the two registers' sixteen
  const v8 even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0),
           odd = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
  moduli g[kMaxRegisters];
  for (int r = 0; r < nv; ++r) {
    const v8 x = _mm512_loadu_si512(q + kIfmaLanes * r),
             y = _mm512_loadu_si512(q + kIfmaLanes * r + kIfmaLanes / 2);
    const v8 low = _mm512_permutex2var_epi64(x, even, y),
             high = _mm512_permutex2var_epi64(x, odd, y);
    g[r].q0 = low_limb(low);
    g[r].q1 = _mm512_or_si512(high_part(low), _mm512_slli_epi64(high, 64 - kIfmaLimbBits));
    g[r].n = neg_inverse(g[r].q0);
  }
  return run_registers(nv, plan, g);
}

uint64_t divides(uint32_t exponent, const u128* q, unsigned n) {
  if (n == 0) return 0;  // no register to step: nothing set up
  return divides_group(plan_for(exponent), q, n) & lanes_below(n);
}

// What the k path needs of an exponent, kept per thread for the last one:
// the plan and the largest k whose q = 2kp + 1 is below 2^96
struct k_limits {
  uint32_t exponent = 0;
  pow2_plan plan;
  uint64_t k_max;
};

const k_limits& limits_of(uint32_t exponent) {
  static thread_local k_limits cached;
  if (cached.exponent == exponent) return cached;
  cached.plan = plan_for(exponent);
  const u128 k_max = (((u128)1 << 96) - 2) / (2 * (u128)exponent);
  cached.k_max = k_max > ~0ull ? ~0ull : (uint64_t)k_max;
  cached.exponent = exponent;
  return cached;
}

// at most 64 candidates: k formed in vector registers, then q = 2kp + 1 in
// limbs straight from k when every k is in range (k > 0, q < 2^96, and the
// sum did not pass 2^64: then k >= k_base), else q formed one by one. 2kp = 2p k_lo + 2p k_hi
// 2^52 with k_lo = k mod 2^52, k_hi = k >> 52 < 2^12 (2p < 2^33: every
// product below 2^104, and 2p k_hi below 2^52).
IFMA_TARGET uint64_t divides_k_group(uint32_t exponent, uint64_t k_base, const uint32_t* k_index,
                                     unsigned n) {
  const k_limits& lim = limits_of(exponent);
  const int nv = (int)(n + kIfmaLanes - 1) / kIfmaLanes;
  const v8 base = broadcast(k_base), classes = broadcast(NUM_CLASSES),
           zero = _mm512_setzero_si512(), two_p = broadcast(2 * (uint64_t)exponent);
  const v8 lo_bound = broadcast(std::max<uint64_t>(1, k_base)), hi_bound = broadcast(lim.k_max);
  moduli g[kMaxRegisters];
  __mmask8 outside = 0;
  for (int r = 0; r < nv; ++r) {
    __m256i index;
    if (kIfmaLanes * (r + 1) <= (int)n) {
      index = _mm256_loadu_si256((const __m256i*)(k_index + kIfmaLanes * r));
    } else {
      alignas(32) uint32_t padded[kIfmaLanes];
      for (int l = 0; l < kIfmaLanes; ++l)
        padded[l] = k_index[kIfmaLanes * r + l < (int)n ? kIfmaLanes * r + l : 0];
      index = _mm256_load_si256((const __m256i*)padded);
    }
    const v8 k = add(base, _mm512_mul_epu32(_mm512_cvtepu32_epi64(index), classes));
    outside |= _mm512_cmplt_epu64_mask(k, lo_bound) | _mm512_cmpgt_epu64_mask(k, hi_bound);
    const v8 k_lo = low_limb(k);
    g[r].q0 = _mm512_or_si512(lo(zero, k_lo, two_p), broadcast(1));  // 2p k_lo is even
    g[r].q1 = hi(lo(zero, high_part(k), two_p), k_lo, two_p);
    g[r].n = neg_inverse(g[r].q0);
  }
  if (!outside) return run_registers(nv, lim.plan, g);
  u128 q[kGroup];
  const uint64_t tested = candidates_of_k(exponent, k_base, k_index, n, q);
  return divides_group(lim.plan, q, n) & tested;
}

uint64_t divides_k(uint32_t exponent, uint64_t k_base, const uint32_t* k_index, unsigned n) {
  if (n == 0) return 0;
  return divides_k_group(exponent, k_base, k_index, n) & lanes_below(n);
}

// AVX-512F and IFMA, and the OS saves the opmask and zmm state (XCR0: SSE,
// AVX, opmask, ZMM_Hi256, Hi16_ZMM)
bool supported() {
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512ifma")) return false;
  unsigned eax, ebx, ecx, edx;
  __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
  if (!((ecx >> 27) & 1)) return false;  // OSXSAVE: xgetbv is there
  uint32_t xcr0, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  constexpr uint32_t kState = 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7;
  return (xcr0 & kState) == kState;
}

}  // namespace

extern const cpu_pow2_variant cpu_pow2_avx512_ifma = {"avx512-ifma", supported, divides, divides_k};
