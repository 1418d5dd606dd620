// cpu_mersenne_divides for CPUs with AVX2: Montgomery arithmetic over limbs
// of b bits, four candidates per 256-bit register (one per 64-bit lane,
// vpmuludq forms four 32 x 32 -> 64-bit products at once), in the limb
// layouts of kAvx2Layout: L = 3 limbs of 30 bits (R = 2^90) for q below
// 2^86 - 2^60, 3 of 31 bits (R = 2^93) below 2^89, 4 of 28 bits (R = 2^112)
// above.
//
// REDC digit i: m_i = c_i n' (n' = -q^-1 mod 2^32; vpmuludq reads the low 32
// bits of c_i and later of m_i, and m_i mod 2^b makes c_i + m_i q divisible
// by 2^b), m_i q added to the columns i .. i + L - 1, then the carry of
// column i moves up. Values between steps are a < 4q in carried limbs (a
// doubling is made on the REDC's upper columns before their carries), and
// REDC(a^2) < 2q, so that its double is < 4q: no comparison and no
// subtraction inside the loop. Where only the last digit's m is cut to b
// bits (30 and 28 bits), the others stay below 2^32: the multiple of q added
// is m q with m < (1 + 2^(33 - 2b)) R, REDC(a^2) < a^2 / R + (1 + 2^(33 - 2b))
// q, and 16q <= (1 - 2^-26) R at three limbs (16q < 2^-12 R at four) keeps
// it below 2q. With every m cut (31 bits), m < R and 16q <= R suffices.
//
// The 64-bit columns hold without carries inside a step; a column when its
// digit reads it, at its largest:
// - 30-bit limbs: a_0, a_1 < 2^30, a_2 < 2^28 (a < 4q < 2^88), q_2 < 2^26,
//   m_0, m_1 < 2^32, m_2 < 2^30:
//     column 1: 2 a_0 a_1 + m_0 q_1 + m_1 q_0 + carry < 2^61 + 2^63 + 2^33
//     column 2: 2 a_0 a_2 + a_1^2 + m_0 q_2 + m_1 q_1 + m_2 q_0 + carry < 2^63
//   and the upper columns, 3 and 4, stay below 2^61 (2^62 doubled).
// - 31-bit limbs: a_0, a_1 < 2^31, a_2 < 2^29 (a < 4q < 2^91), q_2 < 2^27,
//   every m < 2^31 (the doubled limbs 2 a_1, 2 a_2 still below 2^32):
//     column 0: a_0^2 + m_0 q_0 < 2^63, its carry < 2^32
//     column 1: 2 a_0 a_1 + m_0 q_1 + m_1 q_0 + carry < 4 (2^31 - 1)^2 + 2^32
//               < 2^64 - 2^33 (it just holds: with m uncut it would not)
//     column 2: 2 a_0 a_2 + a_1^2 + m_0 q_2 + m_1 q_1 + m_2 q_0 + carry
//               < 2^61 + 3 2^62 + 2^58 + 2^33 < 2^64
//     column 3: 2 a_1 a_2 + m_1 q_2 + m_2 q_1 + carry < 2^61 + 2^58 + 2^62 +
//               2^33, below 2^64 doubled; column 4 below 2^60 doubled.
// - 28-bit limbs: a_0 .. a_2 < 2^28, a_3 < 2^14, m_i q_j < 2^60, at most
//   four of them and two of the square's per column: below 2^63.
// A test (CpuPow2.Avx2LimbLayoutsHoldTheirBounds) works these out for each
// layout in exact integers.
//
// The last REDC(a) cuts every m to b bits and is at most q, so it is 1
// exactly when q divides 2^p - 1.
//
// A call's candidates go in groups of up to 32, each up to 8 registers.
// Each register's value goes through memory between steps. A REDC digit is
// a chain of two multiplies, an add, a shift and an add, so the core needs
// several registers' chains side by side. A full group (group_step) runs
// its registers as a pipeline of stages in instructions placed by hand, five
// registers at five points of their steps at once, with few values in
// vector registers; a group that is not full squares kInterleave registers
// at a time with their operations alternating in program order (the
// compiler's form, step_group). Both form every column from the same terms,
// so the bounds above hold for both.
#include "kernels/cpu/pow2_avx2.h"

#include <immintrin.h>

#include <algorithm>

#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/montgomery64.h"
#include "kernels/cpu/pow2_plan.h"
#include "kernels/cpu/pow2_scalar.h"

#define AVX2_INLINE inline __attribute__((always_inline, target("avx2")))

namespace {

// layout I of kAvx2Layout as constants
template <int I>
struct layout {
  static constexpr int index = I;
  static constexpr avx2_layout of = kAvx2Layout[I];
  static constexpr int L = of.limbs, b = of.bits;
  static constexpr bool cut_every_m = of.cut_every_m;
  static constexpr uint64_t mask = (1ull << b) - 1;
  static constexpr u128 top = of.top;
};
constexpr int kLeadBits = 6;  // 2^6 <= log2 R for every layout
constexpr int kMaxRegisters = kAvx2GroupRegisters;
typedef __m256i v4;

AVX2_INLINE v4 mul(v4 a, v4 b) { return _mm256_mul_epu32(a, b); }
AVX2_INLINE v4 add(v4 a, v4 b) { return _mm256_add_epi64(a, b); }
template <class F>
AVX2_INLINE v4 low_limb(v4 a) {
  return _mm256_and_si256(a, _mm256_set1_epi64x(F::mask));
}
template <class F>
AVX2_INLINE v4 carry(v4 a) {
  return _mm256_srli_epi64(a, F::b);
}

// four candidates' moduli, limbs low first, and -q^-1 mod 2^32
template <class F>
struct moduli {
  v4 q[F::L];
  v4 n;
};

// -q^-1 mod 2^32 from the low 32 bits of q: 3q ^ 2 is right to 5 bits, each
// Newton step doubles that (10, 20, 40)
AVX2_INLINE v4 neg_inverse(v4 q) {
  v4 x = _mm256_xor_si256(add(q, add(q, q)), _mm256_set1_epi64x(2));
  for (int i = 0; i < 3; ++i) x = mul(x, _mm256_sub_epi64(_mm256_set1_epi64x(2), mul(q, x)));
  return _mm256_sub_epi64(_mm256_setzero_si256(), x);
}

// c[r][0 .. 2L) holds T of register r of G; REDC digits From .. To of it
// (m and the carry of c_i + m q), kExact cutting every m to b bits (the
// last REDC), else only the last one. The G registers' operations alternate
// in program order, so that the core's scheduler sees independent chains side
// by side.
template <class F, int G, bool kExact, int From = 0, int To = F::L>
AVX2_INLINE void redc_digits(v4 (&c)[G][2 * F::L], const moduli<F>* g) {
#pragma GCC unroll 4
  for (int i = From; i < To; ++i) {
    v4 m[G], low[G];
#pragma GCC unroll 8
    for (int r = 0; r < G; ++r) {
      m[r] = mul(c[r][i], g[r].n);
      if (kExact || F::cut_every_m || i == F::L - 1) m[r] = low_limb<F>(m[r]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < G; ++r) low[r] = add(c[r][i], mul(m[r], g[r].q[0]));  // divisible by 2^b
#pragma GCC unroll 4
    for (int j = 1; j < F::L; ++j)
#pragma GCC unroll 8
      for (int r = 0; r < G; ++r) c[r][i + j] = add(c[r][i + j], mul(m[r], g[r].q[j]));
#pragma GCC unroll 8
    for (int r = 0; r < G; ++r) c[r][i + 1] = add(c[r][i + 1], carry<F>(low[r]));
  }
}

// after the digits: the upper half c[r][L .. 2L) doubled when kDouble (its
// top column is still zero) and carried into limbs
template <class F, int G, bool kDouble>
AVX2_INLINE void carry_upper(v4 (&c)[G][2 * F::L]) {
  if constexpr (kDouble)
#pragma GCC unroll 4
    for (int i = F::L; i < 2 * F::L - 1; ++i)
#pragma GCC unroll 8
      for (int r = 0; r < G; ++r) c[r][i] = add(c[r][i], c[r][i]);
#pragma GCC unroll 4
  for (int i = F::L; i < 2 * F::L - 1; ++i)
#pragma GCC unroll 8
    for (int r = 0; r < G; ++r) {
      c[r][i + 1] = add(c[r][i + 1], carry<F>(c[r][i]));
      c[r][i] = low_limb<F>(c[r][i]);
    }
}

// leaves REDC(T), doubled when kDouble, in c[r][L .. 2L), carried
template <class F, int G, bool kExact, bool kDouble = false>
AVX2_INLINE void redc(v4 (&c)[G][2 * F::L], const moduli<F>* g) {
  redc_digits<F, G, kExact>(c, g);
  carry_upper<F, G, kDouble>(c);
}

// c[r] = a[r]^2 in columns
template <class F, int G>
AVX2_INLINE void square(const v4 (&a)[G][F::L], v4 (&c)[G][2 * F::L]) {
  v4 twice[G][F::L];
#pragma GCC unroll 4
  for (int i = 1; i < F::L; ++i)
#pragma GCC unroll 8
    for (int r = 0; r < G; ++r) twice[r][i] = add(a[r][i], a[r][i]);
#pragma GCC unroll 8
  for (int k = 0; k < 2 * F::L; ++k)
#pragma GCC unroll 8
    for (int r = 0; r < G; ++r) c[r][k] = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int i = 0; i < F::L; ++i) {
#pragma GCC unroll 8
    for (int r = 0; r < G; ++r) c[r][2 * i] = add(c[r][2 * i], mul(a[r][i], a[r][i]));
#pragma GCC unroll 4
    for (int j = i + 1; j < F::L; ++j)
#pragma GCC unroll 8
      for (int r = 0; r < G; ++r) c[r][i + j] = add(c[r][i + j], mul(a[r][i], twice[r][j]));
  }
}

// the step's result in the upper half of c as the next value
template <class F, int G>
AVX2_INLINE void store_value(const v4 (&c)[G][2 * F::L], v4 (*a)[F::L]) {
#pragma GCC unroll 4
  for (int i = 0; i < F::L; ++i)
#pragma GCC unroll 8
    for (int r = 0; r < G; ++r) a[r][i] = c[r][F::L + i];
}

template <class F, int G>
AVX2_INLINE void load_value(const v4 (*a)[F::L], v4 (&x)[G][F::L]) {
#pragma GCC unroll 8
  for (int r = 0; r < G; ++r)
#pragma GCC unroll 4
    for (int i = 0; i < F::L; ++i) x[r][i] = a[r][i];
}

// registers stepped side by side in a group that is not full (fewer than 29
// candidates, no scalar lanes): four, measured 6 % faster at three limbs than
// five and six (bench_cpu_pow2 on a Zen 5 core).
constexpr int kInterleave = 4;

// one step on the G registers of values at a
template <class F, int G, bool kDouble>
AVX2_INLINE void step_group(const moduli<F>* g, v4 (*a)[F::L]) {
  v4 x[G][F::L], c[G][2 * F::L];
  load_value<F, G>(a, x);
  square<F, G>(x, c);
  redc<F, G, false, kDouble>(c, g);
  store_value<F, G>(c, a);
}

// Candidates stepped in 64-bit registers beside the vector registers (forms
// with BMI2 and ADX): Montgomery arithmetic with R = 2^128 by
// mont_square_adx, on the integer multiplier and ALUs, which the vector loop
// leaves idle. Every candidate of a group takes the same squarings and
// doublings (the plan's leading bits are the same for both R); only the start
// differs. Values stay below 4q as in the scalar forms (scalar_lanes).

// one step on scalar lanes From .. To
template <int S, int From, int To, bool kDouble>
CPU_INLINE void step_scalar(scalar_lanes<S>& s) {
  if constexpr (From < To)
#pragma GCC unroll 16
    for (int l = From; l < To; ++l) {
      const u128 x = mont_square_adx(s.a[l], s.q0[l], s.q1[l], s.n[l]);
      s.a[l] = kDouble ? x + x : x;
    }
}

// one step on registers v .. nv of values, G at a time, the rest fewer
template <class F, int G, bool kDouble>
AVX2_INLINE void step_some(const moduli<F>* g, v4 (*a)[F::L], int v, int nv) {
#pragma GCC unroll 1
  for (; v + G <= nv; v += G) step_group<F, G, kDouble>(g + v, a + v);
  if constexpr (G > 1)
    if (v < nv) step_some<F, G - 1, kDouble>(g, a, v, nv);
}

// ---- a full group's step, its instructions in an order of our own ----
//
// A full group (7 registers beside 4 scalar lanes, or 8) is stepped as a
// pipeline: each register's step is cut into stages (stage_plan), and a slot
// runs stage K of register T - K for every K, so that the out-of-order core
// always holds five registers' chains at five different points of their
// steps. The pipeline runs on across steps: a step's last slots start the
// next step's first registers (their squares only read values this step has
// already stored), and the first stages of the run's first step run once
// before the loop (the run's last step starts none). What a stage leaves for
// the next one is all that stays in vector registers between slots, and a
// column exists only from the digit that first adds to it (the square's
// upper columns are formed there, from the limbs reloaded and 2 a_{L-1},
// kept in memory from the square). Live between slots, at three limbs: the
// square's columns 0-2, digit 0's columns 1-2, digit 1's 2-3 and digit 2's
// 3-4, 9 registers; at four limbs 3 columns after each of the four stages
// before the carries, 12; and the mask. That leaves room in the 16 for a
// stage's m, carry, product and the square's limbs (GCC may keep the mask
// in memory where a stage needs its register). q and n are the multiplies'
// memory operands, on the load ports beside the vector pipes, as are the
// limbs reloaded.
//
// Each instruction is one volatile asm statement: GCC keeps them in the
// order written (it moves nothing across a volatile asm) and merges none,
// and picks their registers itself; with the live values counted above it
// needs no spill at three limbs and a few at four. Every column gets the same
// terms as in the compiler's form (step_group), so the bounds of the header
// hold as they are.

namespace op {
AVX2_INLINE v4 mul(v4 a, v4 b) {
  v4 r;
  asm volatile("vpmuludq %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
}
AVX2_INLINE v4 mul_by(v4 a, const v4& b) {
  v4 r;
  asm volatile("vpmuludq %2, %1, %0" : "=x"(r) : "x"(a), "m"(b));
  return r;
}
AVX2_INLINE v4 add(v4 a, v4 b) {
  v4 r;
  asm volatile("vpaddq %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
}
AVX2_INLINE v4 mask(v4 a, v4 b) {
  v4 r;
  asm volatile("vpand %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
  return r;
}
template <int B>
AVX2_INLINE v4 shift(v4 a) {
  v4 r;
  asm volatile("vpsrlq %2, %1, %0" : "=x"(r) : "x"(a), "i"(B));
  return r;
}
AVX2_INLINE v4 load(const v4& m) {
  v4 r;
  asm volatile("vmovdqa %1, %0" : "=x"(r) : "m"(m));
  return r;
}
AVX2_INLINE void store(v4& m, v4 x) { asm volatile("vmovdqa %1, %0" : "=m"(m) : "x"(x)); }
}  // namespace op

// what a full group's step reads and writes
template <class F>
struct group_memory {
  const moduli<F>* g;
  v4 (*a)[F::L];
  v4* twice;  // 2 a_{L-1} of each register, from its square to its digits
  v4 mask;    // F::mask in every lane
};

// part P of one register's step on its columns c: 0 the square's columns 0
// .. L - 1, 1 + i REDC digit i (forming column i + L - 1 first when i > 0),
// L + 1 the upper half's doubling and carries, and the value stored
template <class F, int P, bool kDouble>
AVX2_INLINE void part(const group_memory<F>& mem, int r, v4 (&c)[2 * F::L]) {
  constexpr int L = F::L;
  // a new column's cross product is a_k 2 a_{L-1}: true up to four limbs
  static_assert(L <= 4);
  const moduli<F>& g = mem.g[r];
  v4(&a)[L] = mem.a[r];
  if constexpr (P == 0) {
    v4 x[L], t[L];
#pragma GCC unroll 4
    for (int i = 0; i < L; ++i) x[i] = op::load(a[i]);
#pragma GCC unroll 4
    for (int j = 1; j < L; ++j) t[j] = op::add(x[j], x[j]);
    op::store(mem.twice[r], t[L - 1]);
#pragma GCC unroll 4
    for (int k = 0; k < L; ++k)
#pragma GCC unroll 4
      for (int i = 0; 2 * i <= k; ++i) {
        const v4 p = op::mul(x[i], 2 * i == k ? x[i] : t[k - i]);
        c[k] = i == 0 ? p : op::add(c[k], p);
      }
  } else if constexpr (P <= L) {
    constexpr int i = P - 1, top = i + L - 1;
    v4 m = op::mul_by(c[i], g.n);
    if constexpr (F::cut_every_m || i == L - 1) m = op::mask(m, mem.mask);
    const v4 low = op::add(op::mul_by(m, g.q[0]), c[i]);  // divisible by 2^b
    c[i + 1] = op::add(c[i + 1], op::shift<F::b>(low));
#pragma GCC unroll 4
    for (int j = 1; j < L - 1; ++j) c[i + j] = op::add(c[i + j], op::mul_by(m, g.q[j]));
    v4 high = op::mul_by(m, g.q[L - 1]);
    if constexpr (i > 0) {
#pragma GCC unroll 4
      for (int k = top - (L - 1); 2 * k <= top; ++k) {
        const v4 x = op::load(a[k]);
        high = op::add(high, 2 * k == top ? op::mul(x, x) : op::mul_by(x, mem.twice[r]));
      }
      c[top] = high;
    } else {
      c[top] = op::add(c[top], high);
    }
  } else {
    if constexpr (kDouble)
#pragma GCC unroll 4
      for (int j = L; j < 2 * L - 1; ++j) c[j] = op::add(c[j], c[j]);
#pragma GCC unroll 4
    for (int j = L; j < 2 * L - 1; ++j) {
      const v4 h = op::shift<F::b>(c[j]);
      c[j + 1] = j + 1 < 2 * L - 1 ? op::add(c[j + 1], h) : h;
      op::store(a[j - L], op::mask(c[j], mem.mask));
    }
    op::store(a[L - 1], c[2 * L - 1]);
  }
}

// The parts of each stage (end: one past a stage's last part) and the order
// of the stages in a slot, per limb count: the fastest measured (the step
// on a Zen 5 core against the compiler's form, the two alternated in one
// process, medians of 300 rounds): at three limbs one part per stage, the
// youngest register first (each stage then finds its input a whole slot
// back): 0.876 of the compiler's step at 30-bit limbs, 0.895 at 31 (the
// oldest first 0.95 at 31, four stages 0.98); at four limbs the square and
// digit 0 together, the oldest first (the square, which needs the most
// registers, where the others' temporaries are gone): 0.915 (the youngest
// first 0.94, six stages 0.96). The pipeline emptied at each step's end
// measured 5-6 % slower than run on across steps, and in that form two
// registers per stage in lockstep 0.99-1.04 of the compiler's step at 31-bit
// and four limbs, against 0.88-0.90 for one.
template <int L>
struct stage_plan;
template <>
struct stage_plan<3> {
  static constexpr int count = 5, end[count] = {1, 2, 3, 4, 5}, order[count] = {0, 1, 2, 3, 4};
};
template <>
struct stage_plan<4> {
  static constexpr int count = 5, end[count] = {2, 3, 4, 5, 6}, order[count] = {4, 3, 2, 1, 0};
};

template <class F, int P, int End, bool kDouble>
AVX2_INLINE void parts(const group_memory<F>& mem, int r, v4 (&c)[2 * F::L]) {
  if constexpr (P < End) {
    part<F, P, kDouble>(mem, r, c);
    parts<F, P + 1, End, kDouble>(mem, r, c);
  }
}

template <class F>
using group_columns = v4[kMaxRegisters][2 * F::L];

// stage K of slot T: register T - K of this step, or (kAhead) past the V
// registers the next step's register T - K - V
template <class F, int V, bool kDouble, bool kAhead, int T, int K>
AVX2_INLINE void stage(const group_memory<F>& mem, group_columns<F>& c) {
  using plan = stage_plan<F::L>;
  constexpr int r = T - K, begin = K == 0 ? 0 : plan::end[K - 1];
  if constexpr (r >= 0 && r < V) {
    parts<F, begin, plan::end[K], kDouble>(mem, r, c[r]);
  } else if constexpr (kAhead && r >= V) {
    static_assert(K < plan::count - 1, "the next step's registers never reach their carries");
    parts<F, begin, plan::end[K], kDouble>(mem, r - V, c[r - V]);
  }
}

template <class F, int V, bool kDouble, bool kAhead, int T, int I = 0>
AVX2_INLINE void slot(const group_memory<F>& mem, group_columns<F>& c) {
  using plan = stage_plan<F::L>;
  if constexpr (I < plan::count) {
    stage<F, V, kDouble, kAhead, T, plan::order[I]>(mem, c);
    slot<F, V, kDouble, kAhead, T, I + 1>(mem, c);
  }
}

// slots T .. End - 1, the S scalar lanes spread evenly between them
template <class F, int V, int S, bool kDouble, bool kAhead, int T0, int End, int T = T0>
AVX2_INLINE void slots(const group_memory<F>& mem, scalar_lanes<S>& s, group_columns<F>& c) {
  constexpr int n = End - T0, i = T - T0;
  if constexpr (T < End) {
    slot<F, V, kDouble, kAhead, T>(mem, c);
    step_scalar<S, i * S / n, (i + 1) * S / n, kDouble>(s);
    slots<F, V, S, kDouble, kAhead, T0, End, T + 1>(mem, s, c);
  }
}

template <class F>
AVX2_INLINE group_memory<F> memory_of(const moduli<F>* g, v4 (*a)[F::L], v4* twice) {
  group_memory<F> mem{g, a, twice, _mm256_set1_epi64x(F::mask)};
  // new to the compiler at each step, so that it forms the operands'
  // addresses from them in place instead of keeping each in a register of
  // its own (loop-invariant)
  asm("" : "+r"(mem.g), "+r"(mem.a), "+r"(mem.twice));
  return mem;
}

// the first stages of the first step, before the loop
template <class F, int V>
AVX2_INLINE void group_start(const moduli<F>* g, v4 (*a)[F::L], v4* twice, group_columns<F>& c) {
  scalar_lanes<0> none;
  slots<F, V, 0, false, false, 0, stage_plan<F::L>::count - 1>(memory_of<F>(g, a, twice), none, c);
}

// one step of a full group of V registers and S scalar lanes: V slots, the
// last of them also starting the next step unless this is the last one
template <class F, int V, int S, bool kDouble, bool kLast = false>
AVX2_INLINE void group_step(const moduli<F>* g, v4 (*a)[F::L], v4* twice, scalar_lanes<S>& s,
                            group_columns<F>& c) {
  constexpr int K = stage_plan<F::L>::count;
  slots<F, V, S, kDouble, !kLast, K - 1, V + K - 1>(memory_of<F>(g, a, twice), s, c);
}

// registers beside S scalar lanes in a full group of 32 candidates
template <int S>
constexpr int kRegistersBeside = avx2_registers_beside(S);

// The squarings of the plan on nv registers of candidates whose values
// start in a, and on the S scalar lanes of s (then nv is
// kRegistersBeside<S>); bit 4v + l of the result: candidate l of register v
// divides, bit 4 nv + l: scalar lane l.
template <class F, int S>
__attribute__((target("avx2"), noinline)) uint32_t run_plan(const pow2_plan& plan,
                                                            const moduli<F>* g, v4 (*a)[F::L],
                                                            int nv, scalar_lanes<S>& s) {
  constexpr int V = kRegistersBeside<S>;
  if (nv == V) {
    alignas(32) v4 twice[kMaxRegisters];
    group_columns<F> c;
    if (plan.squarings > 0) {
      group_start<F, V>(g, a, twice, c);
      for (int bit = plan.squarings - 1; bit > 0; --bit) {
        if ((plan.doublings >> bit) & 1)
          group_step<F, V, S, true>(g, a, twice, s, c);
        else
          group_step<F, V, S, false>(g, a, twice, s, c);
      }
      if (plan.doublings & 1)
        group_step<F, V, S, true, true>(g, a, twice, s, c);
      else
        group_step<F, V, S, false, true>(g, a, twice, s, c);
    }
  } else {
    for (int bit = plan.squarings - 1; bit >= 0; --bit) {
      if ((plan.doublings >> bit) & 1)
        step_some<F, kInterleave, true>(g, a, 0, nv);
      else
        step_some<F, kInterleave, false>(g, a, 0, nv);
    }
  }
  // out of the Montgomery form: REDC(a) <= q, which is 1 or not
  uint32_t found = 0;
  const v4 one = _mm256_set1_epi64x(1), zero = _mm256_setzero_si256();
#pragma GCC unroll 1
  for (int v = 0; v < nv; ++v) {
    v4 c[1][2 * F::L];
#pragma GCC unroll 4
    for (int i = 0; i < F::L; ++i) {
      c[0][i] = a[v][i];
      c[0][F::L + i] = zero;
    }
    redc<F, 1, true>(c, g + v);
    v4 equal = _mm256_cmpeq_epi64(c[0][F::L], one);
#pragma GCC unroll 4
    for (int i = 1; i < F::L; ++i)
      equal = _mm256_and_si256(equal, _mm256_cmpeq_epi64(c[0][F::L + i], zero));
    found |= (uint32_t)_mm256_movemask_pd(_mm256_castsi256_pd(equal)) << (4 * v);
  }
  if constexpr (S > 0)
    for (int l = 0; l < S; ++l) found |= (uint32_t)s.divides(l) << (4 * nv + l);
  return found;
}

pow2_plan plan_for(uint32_t exponent, const avx2_layout& y) {
  return plan_inverse_pow2(exponent, kLeadBits, y.limbs * y.bits);
}

// 2^start mod q as limbs, for start < 128: the shift itself when it is below
// 4q, else its remainder (only for q far below the kernels' ranges)
template <class F>
void start_limbs(int start, u128 q, uint64_t* limbs) {
  const int q_bits =
      128 - (q >> 64 ? __builtin_clzll((uint64_t)(q >> 64)) : 64 + __builtin_clzll((uint64_t)q));
  const u128 s = start <= q_bits + 1 ? (u128)1 << start : ((u128)1 << start) % q;
  for (int i = 0; i < F::L; ++i) limbs[i] = (uint64_t)(s >> (F::b * i)) & F::mask;
  limbs[F::L - 1] = (uint64_t)(s >> (F::b * (F::L - 1)));
}

// any odd q: the limbs split one by one, the scalar lanes' q beside them
// (the lanes past n repeat q[0])
template <class F, int S>
__attribute__((target("avx2"))) uint32_t divides_q(uint32_t exponent, const u128* q, unsigned n) {
  const pow2_plan plan = plan_for(exponent, F::of);
  constexpr int V = kRegistersBeside<S>;
  const int nv = S > 0 ? V : (int)(n + 3) / 4;
  const auto lane = [n](int i) { return i < (int)n ? i : 0; };
  alignas(32) uint64_t qs[kMaxRegisters][F::L][4], as[kMaxRegisters][F::L][4];
  for (int v = 0; v < nv; ++v)
    for (int l = 0; l < 4; ++l) {
      const u128 x = q[lane(4 * v + l)];
      uint64_t limbs[F::L];
      start_limbs<F>(plan.start_exponent, x, limbs);
      for (int i = 0; i < F::L; ++i) {
        qs[v][i][l] = (uint64_t)(x >> (F::b * i)) & F::mask;
        as[v][i][l] = limbs[i];
      }
      qs[v][F::L - 1][l] = (uint64_t)(x >> (F::b * (F::L - 1)));
    }
  moduli<F> g[kMaxRegisters];
  v4 a[kMaxRegisters][F::L];
  for (int v = 0; v < nv; ++v) {
    for (int i = 0; i < F::L; ++i) {
      g[v].q[i] = _mm256_load_si256((const v4*)qs[v][i]);
      a[v][i] = _mm256_load_si256((const v4*)as[v][i]);
    }
    g[v].n = neg_inverse(_mm256_or_si256(g[v].q[0], _mm256_slli_epi64(g[v].q[1], F::b)));
  }
  scalar_lanes<S> s;
  if constexpr (S > 0) {
    const int start = plan_inverse_pow2(exponent, kLeadBits, 128).start_exponent;
    for (int l = 0; l < S; ++l) s.set(l, q[lane(4 * V + l)], start);
  }
  return run_plan<F, S>(plan, g, a, nv, s);
}

// S scalar lanes only in groups that fill the registers beside them
template <class F, int S>
uint32_t divides_q_mixed(uint32_t exponent, const u128* q, unsigned n) {
  return n > 4 * kRegistersBeside<S> ? divides_q<F, S>(exponent, q, n)
                                     : divides_q<F, 0>(exponent, q, n);
}

// the scalar lanes of a full group at layout I, with them (Adx) or without
template <int I, bool Adx>
constexpr int kScalarLanes = Adx ? avx2_adx_scalar_lanes(kAvx2Layout[I]) : 0;

// a group of q in the first layout whose top is above them all
template <bool Adx, int I = 0>
uint32_t divides_q_group(uint32_t exponent, const u128* q, unsigned n, u128 largest) {
  if constexpr (I + 1 < kAvx2Layouts)
    if (largest >= layout<I>::top) return divides_q_group<Adx, I + 1>(exponent, q, n, largest);
  return divides_q_mixed<layout<I>, kScalarLanes<I, Adx>>(exponent, q, n);
}

template <bool Adx>
uint64_t divides(uint32_t exponent, const u128* q, unsigned n) {
  return mask_of_groups<4 * kMaxRegisters>(n, [&](unsigned first, unsigned left) {
    u128 largest = 0;
    for (unsigned i = 0; i < left; ++i) largest = q[first + i] > largest ? q[first + i] : largest;
    return divides_q_group<Adx>(exponent, q + first, left, largest);
  });
}

// q = 2kp + 1 in limbs straight from k = k_base + offset < 2^64 (kp < 2^95):
// with A = lo32(k) p and B = hi32(k) p, 2kp = 2A + B 2^33 (b <= 32 < 33 <
// 2b: B starts inside limb 1)
template <class F>
AVX2_INLINE moduli<F> moduli_of_k(v4 k, v4 p) {
  constexpr int b = F::b;
  const v4 A = mul(k, p), B = mul(_mm256_srli_epi64(k, 32), p);
  moduli<F> g;
  g.q[0] = _mm256_or_si256(low_limb<F>(_mm256_slli_epi64(A, 1)), _mm256_set1_epi64x(1));
  const v4 t1 = add(_mm256_srli_epi64(A, b - 1), low_limb<F>(_mm256_slli_epi64(B, 33 - b)));
  g.q[1] = low_limb<F>(t1);
  const v4 t2 = add(_mm256_srli_epi64(B, 2 * b - 33), carry<F>(t1));
  if constexpr (F::L == 3) {
    g.q[2] = t2;
  } else {
    g.q[2] = low_limb<F>(t2);
    g.q[3] = carry<F>(t2);
  }
  g.n = neg_inverse(add(add(A, A), _mm256_set1_epi64x(1)));  // q mod 2^32
  return g;
}

// What a k path needs of an exponent, kept per thread for the last one: the
// plans, and per layout the k whose q = 2kp + 1 it takes (q below the
// layout's top, and 2^e below 4q for the start 2^e); the scalar lanes'
// start (R = 2^128)
struct k_limits {
  uint32_t exponent = 0;
  pow2_plan plan[kAvx2Layouts];
  uint64_t k_min[kAvx2Layouts], k_max[kAvx2Layouts];
  int scalar_start_exponent;
};

const k_limits& limits_of(uint32_t exponent) {
  static thread_local k_limits cached;
  if (cached.exponent == exponent) return cached;
  const u128 two_p = 2 * (u128)exponent;
  for (int l = 0; l < kAvx2Layouts; ++l) {
    cached.plan[l] = plan_for(exponent, kAvx2Layout[l]);
    const u128 q_min = (u128)1 << (cached.plan[l].start_exponent - 1);
    const u128 k_min = (q_min - 1 + two_p - 1) / two_p, k_max = (kAvx2Layout[l].top - 2) / two_p;
    cached.k_min[l] = k_min > ~0ull ? ~0ull : (uint64_t)k_min;
    cached.k_max[l] = k_max > ~0ull ? ~0ull : (uint64_t)k_max;
  }
  cached.scalar_start_exponent = plan_inverse_pow2(exponent, kLeadBits, 128).start_exponent;
  cached.exponent = exponent;
  return cached;
}

// unsigned order as signed order
AVX2_INLINE v4 flip(v4 x) { return _mm256_xor_si256(x, _mm256_set1_epi64x(INT64_MIN)); }
AVX2_INLINE v4 bound(uint64_t x) { return flip(_mm256_set1_epi64x((int64_t)x)); }

// the lanes of k (sign flipped) outside [lo, hi] (sign flipped), as a mask
AVX2_INLINE v4 outside(v4 k, v4 lo, v4 hi) {
  return _mm256_or_si256(_mm256_cmpgt_epi64(lo, k), _mm256_cmpgt_epi64(k, hi));
}

// nv registers of k in range of layout F; with S scalar lanes nv is
// kRegistersBeside<S> and the scalar lanes' k follow in k[nv ..]
template <class F, int S>
__attribute__((target("avx2"))) uint32_t divides_k_limbs(const k_limits& lim, uint32_t exponent,
                                                         const v4* k, int nv) {
  moduli<F> g[kMaxRegisters];
  v4 a[kMaxRegisters][F::L];
  const v4 p = _mm256_set1_epi64x(exponent);
  const pow2_plan& plan = lim.plan[F::index];
  uint64_t start[F::L];
  start_limbs<F>(plan.start_exponent, (u128)1 << 127, start);  // 2^e itself
  for (int v = 0; v < nv; ++v) {
    g[v] = moduli_of_k<F>(k[v], p);
    for (int i = 0; i < F::L; ++i) a[v][i] = _mm256_set1_epi64x((int64_t)start[i]);
  }
  scalar_lanes<S> s;
  if constexpr (S > 0) {
    alignas(32) uint64_t ks[S];
    for (int r = 0; r < S / 4; ++r) _mm256_store_si256((v4*)(ks + 4 * r), k[nv + r]);
    for (int l = 0; l < S; ++l) s.set(l, 2 * (u128)ks[l] * exponent + 1, lim.scalar_start_exponent);
  }
  return run_plan<F, S>(plan, g, a, nv, s);
}

template <class F, int S>
uint32_t divides_k_mixed(const k_limits& lim, uint32_t exponent, const v4* k, unsigned n) {
  constexpr int V = kRegistersBeside<S>;
  return n > 4 * V ? divides_k_limbs<F, S>(lim, exponent, k, V)
                   : divides_k_limbs<F, 0>(lim, exponent, k, (int)(n + 3) / 4);
}

// the limbs straight from k in the first layout that takes every k (no lane
// of out[I] set), else q formed one by one
template <bool Adx, int I = 0>
AVX2_INLINE uint32_t divides_k_in_layout(const k_limits& lim, uint32_t exponent, uint64_t k_base,
                                         const uint32_t* k_index, unsigned n, const v4* k,
                                         const v4* out) {
  if constexpr (I < kAvx2Layouts) {
    if (_mm256_testz_si256(out[I], out[I]))
      return divides_k_mixed<layout<I>, kScalarLanes<I, Adx>>(lim, exponent, k, n);
    return divides_k_in_layout<Adx, I + 1>(lim, exponent, k_base, k_index, n, k, out);
  } else {
    u128 q[4 * kMaxRegisters];
    const uint64_t tested = candidates_of_k(exponent, k_base, k_index, n, q);
    return (uint32_t)(divides<Adx>(exponent, q, n) & tested);
  }
}

// at most 32 candidates: k formed in vector registers; the limbs straight
// from k when every k is in a layout's range (and the sum did not pass
// 2^64: then k >= k_base), else q formed one by one
template <bool Adx>
__attribute__((target("avx2"))) uint32_t divides_k_group(uint32_t exponent, uint64_t k_base,
                                                         const uint32_t* k_index, unsigned n) {
  const k_limits& lim = limits_of(exponent);
  // with scalar lanes every register's k (the lanes past n repeat lane 0's)
  const int nv = Adx ? kMaxRegisters : (int)(n + 3) / 4;
  v4 k[kMaxRegisters];
  const v4 base = _mm256_set1_epi64x((int64_t)k_base), step = _mm256_set1_epi64x(NUM_CLASSES);
  v4 out[kAvx2Layouts], lo[kAvx2Layouts], hi[kAvx2Layouts];
  for (int l = 0; l < kAvx2Layouts; ++l) {
    out[l] = _mm256_setzero_si256();
    lo[l] = bound(std::max(lim.k_min[l], k_base));
    hi[l] = bound(lim.k_max[l]);
  }
  for (int v = 0; v < nv; ++v) {
    __m128i index;
    if (4 * v + 4 <= (int)n) {
      index = _mm_loadu_si128((const __m128i*)(k_index + 4 * v));
    } else {
      alignas(16) uint32_t padded[4];
      for (int l = 0; l < 4; ++l) padded[l] = k_index[4 * v + l < (int)n ? 4 * v + l : 0];
      index = _mm_load_si128((const __m128i*)padded);
    }
    k[v] = add(base, mul(_mm256_cvtepu32_epi64(index), step));
#pragma GCC unroll 4
    for (int l = 0; l < kAvx2Layouts; ++l)
      out[l] = _mm256_or_si256(out[l], outside(flip(k[v]), lo[l], hi[l]));
  }
  return divides_k_in_layout<Adx>(lim, exponent, k_base, k_index, n, k, out);
}

template <bool Adx>
uint64_t divides_k(uint32_t exponent, uint64_t k_base, const uint32_t* k_index, unsigned n) {
  return mask_of_groups<4 * kMaxRegisters>(n, [&](unsigned first, unsigned left) {
    return divides_k_group<Adx>(exponent, k_base, k_index + first, left);
  });
}

bool supported() { return __builtin_cpu_supports("avx2"); }
bool supported_with_adx() {
  return supported() && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}

}  // namespace

extern const cpu_pow2_variant cpu_pow2_avx2 = {"avx2", supported, divides<false>, divides_k<false>};
extern const cpu_pow2_variant cpu_pow2_avx2_adx = {"avx2-adx", supported_with_adx, divides<true>,
                                                   divides_k<true>};
