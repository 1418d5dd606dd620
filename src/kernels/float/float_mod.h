// 2^p mod q with single-precision float quotient estimates, written once for
// words of W bits: W = 24 (products from kx_umul24/kx_umul24hi) and W = 32.
//
// Normalisation. For q < 2^N let s = N - bitlength(q) and Q = q * 2^s, so
// 2^(N-1) <= Q < 2^N for every q. All modular work is done modulo Q, whose
// top bit sits at a fixed place, so every quotient estimate below uses
// constant shifts whatever the size of q. Since q divides Q,
// (2^p mod Q) mod q = 2^p mod q, and for T < Q
// (T * 2^s) mod Q = 2^s * (T mod q), which yields the residue mod q at the end.
//
// Reduction of x (x < 2^BIN) to x' < 2Q: steps at bit offsets
// U = BIN - N - 21, then 20 bits lower each time down to U <= 17, then
// U = 0. A step takes the 32-bit window xw of x at bit U + N - 9, estimates
// m = trunc(float(xw) * inv) with inv = rn((1 - 2^-21) * 2^23 /
// float(top 32 bits of Q)), and subtracts m * Q * 2^U.
//  - m never exceeds the true quotient t = x / (Q * 2^U): the four roundings
//    (xw, top of Q, the division, the product) and the truncated tail of Q
//    grow the estimate by a factor below 1 + 2^-21.9, which the factor
//    (1 - 2^-21) outweighs. So x' = x - m * Q * 2^U >= 0.
//  - m > t - 1 - 2^-8 - t * 1.5 * 2^-21: the 2^-8 is the part of x below the
//    window (the window sits N - 9 bits above U and Q >= 2^(N-1)).
//  So x' < (1 + 2^-8 + t * 1.5 * 2^-21) * Q * 2^U, that is t < 2^22 gives
//  x' < 4.01 * Q * 2^U, the next step 20 bits lower again sees t < 2^22,
//  and the last step (t < 2^20.1, also after a doubling) leaves x' < 2Q.
// These bounds are checked by the compiler for every instantiation
// (schedule_is_exact below); a residue between Q and 2Q is allowed between
// squarings (a < 2Q gives a^2 < 4Q^2 < 2^(2N+2)) and removed at the end by
// one conditional subtraction.
#pragma once

#include <cstdint>

#include "runtime/dialect.h"
#include "kernels/mul96.h"
#include "kernels/kernel_common.h"

// Every piece is inlined into the candidate's test, as on the GPU, so the
// words stay in registers.
#if defined(__CUDACC__)
#define FM_HD KX_HD
#else
#define FM_HD inline __attribute__((always_inline))
#endif

template <int W>
struct limb_traits;

template <>
struct limb_traits<24> {
  typedef uint32_t limb;
  typedef uint32_t acc;  // column sums and borrows
  static constexpr limb MASK = 0xFFFFFFu;
  // a * b = hi * 2^24 + lo for a, b < 2^24
  KX_HD static void mul(limb a, limb b, limb& lo, limb& hi) {
    lo = kx_umul24(a, b) & MASK;
    hi = kx_umul24hi(a, b) >> 8;
  }
  KX_HD static int bit_length(limb x) { return 32 - kx_clz(x); }
  // x - y - borrow (borrow 0 or 1, updated)
  KX_HD static limb sub_borrow(limb x, limb y, limb& borrow) {
    const limb d = x - y - borrow;
    borrow = d >> 31;
    return d & MASK;
  }
};

template <>
struct limb_traits<32> {
  typedef uint32_t limb;
  typedef uint64_t acc;
  static constexpr limb MASK = 0xFFFFFFFFu;
  KX_HD static void mul(limb a, limb b, limb& lo, limb& hi) { mul_wide32(a, b, lo, hi); }
  KX_HD static int bit_length(limb x) { return 32 - kx_clz(x); }
  KX_HD static limb sub_borrow(limb x, limb y, limb& borrow) {
    const uint64_t d = (uint64_t)x - y - borrow;
    borrow = (limb)(d >> 63);
    return (limb)d;
  }
};

// dst (NTO words of TO bits) = src (NFROM words of FROM bits), truncated
template <int TO, int FROM, int NTO, int NFROM, typename To, typename From>
FM_HD void repack_words(const From* src, To* dst) {
  constexpr To mask = TO == 8 * (int)sizeof(To) ? (To) ~(To)0 : (To)(((To)1 << TO) - 1);
  KX_UNROLL
  for (int j = 0; j < NTO; ++j) {
    To v = 0;
    KX_UNROLL
    for (int i = 0; i < NFROM; ++i) {
      const int lo = i * FROM - j * TO;  // where word i starts, relative to word j
      if (lo >= TO || lo + FROM <= 0) continue;
      v |= lo >= 0 ? (To)((To)src[i] << lo) : (To)(src[i] >> -lo);
    }
    dst[j] = v & mask;
  }
}

// ---- the reduction schedule and its proof obligations ---------------------

namespace float_mod_schedule {

constexpr int WINDOW_BELOW_N = 9;  // window position = U + N - 9
constexpr int STEP_BITS = 20;
constexpr int LAST_MIDDLE_MAX = 17;  // the step before U = 0 sits at most here

KX_HD constexpr int first_offset(int N, int bin) { return bin - N - 21; }
KX_HD constexpr int next_offset(int u) { return u - STEP_BITS > 0 ? u - STEP_BITS : 1; }

KX_HD constexpr double pow2(int e) {
  double r = 1;
  for (; e > 0; --e) r *= 2;
  for (; e < 0; ++e) r /= 2;
  return r;
}

// relative error bounds of the estimate (unit roundoff 2^-24, margin 2^-21)
constexpr double ROUNDOFF = 1.0 / 16777216.0;
constexpr double MARGIN = 1.0 / 2097152.0;
// the estimate never exceeds the true quotient
KX_HD constexpr bool estimate_is_low() {
  return (1 + pow2(-31)) * (1 - MARGIN) * (1 + ROUNDOFF) * (1 + ROUNDOFF) * (1 + ROUNDOFF) /
             (1 - ROUNDOFF) <
         1.0;
}
// t - m < 1 + 2^-8 + t * LOW_REL
constexpr double LOW_REL =
    1 - (1 - MARGIN) * (1 - ROUNDOFF) * (1 - ROUNDOFF) * (1 - ROUNDOFF) / (1 + ROUNDOFF) + 1e-15;

// One step at offset u on x < 2^before (bits) with quotient t < tmax: the
// window holds all of x, m fits a word and the float conversion, and the
// result is below c * Q * 2^u with c <= 2^(after - N - u); x has `bits`
// bits of room. Returns c, or 0 if a condition fails.
KX_HD constexpr double step_bound(int N, int W, int bits, int before, int u, double tmax,
                                  int after) {
  const int window = u + N - WINDOW_BELOW_N;
  if (window < 0 || before > window + 32 || after + 1 > bits || before > bits) return 0;
  if (!(tmax < pow2(24)) || !(tmax < pow2(W))) return 0;
  const double c = 1 + pow2(window - u - (N - 1)) + tmax * LOW_REL;
  return c <= pow2(after - N - u) ? c : 0;
}

// L words of W bits hold a residue (< 2Q), 2L words the input x < 2^bin
KX_HD constexpr bool schedule_is_exact(int N, int W, int L, int bin) {
  if (!estimate_is_low() || N + 1 > L * W || bin > 2 * L * W) return false;
  int u = first_offset(N, bin), before = bin;
  if (u < 1) return false;
  double tmax = pow2(bin - (N - 1) - u);
  for (;;) {
    const int after = N + u + 3;
    const double c = step_bound(N, W, 2 * L * W, before, u, tmax, after);
    if (c == 0) return false;
    if (u > LAST_MIDDLE_MAX) {
      const int next = next_offset(u);
      tmax = c * pow2(u - next);
      before = after;
      u = next;
      continue;
    }
    // optional doubling, then the last step leaves x < 2Q
    return step_bound(N, W, 2 * L * W, after + 1, 0, 2 * c * pow2(u), N + 1) != 0;
  }
}

}  // namespace float_mod_schedule

// ---- arithmetic modulo Q = q * 2^s -----------------------------------------
//
// G independent lanes (candidates) at once: every step runs for all lanes
// before the next one, which gives a CPU core independent work to overlap.
// The device code uses G = 1. Multi-word values are [word][lane] arrays.

#define FM_FOR_LANES KX_UNROLL for (int l = 0; l < G; ++l)

template <int W, int N, int G = 1>
struct float_modulus {
  typedef limb_traits<W> T;
  typedef typename T::limb limb;
  typedef typename T::acc acc;
  static constexpr limb MASK = T::MASK;
  static constexpr int L = (N + 1 + W - 1) / W;  // words of a residue < 2Q
  static constexpr int XL = 2 * L;               // words of a square
  static constexpr int SMALL_SHIFT = 22;

  limb Q[L][G];
  int s[G];
  float inv[G];

  // ok[l] = false when q is 0 or q >= 2^N (outside the exact range); such a
  // lane computes with q = 1 and its result means nothing.
  FM_HD void init(const limb q[L][G], bool ok[G]) {
    FM_FOR_LANES {
      limb w[L];
      int bits = 0;
      KX_UNROLL
      for (int i = L - 1; i >= 0; --i) {
        w[i] = q[i][l];
        if (bits == 0 && w[i] != 0) bits = i * W + T::bit_length(w[i]);
      }
      ok[l] = bits > 0 && bits <= N;
      if (!ok[l]) {
        KX_UNROLL
        for (int i = 0; i < L; ++i) w[i] = i == 0;
        bits = 1;
      }
      s[l] = N - bits;
      shift_left<L>(w, s[l]);
      KX_UNROLL
      for (int i = 0; i < L; ++i) Q[i][l] = w[i];
      inv[l] =
          kx_fdiv_rn(8388604.0f, kx_uint2float_rn(window32<N - 32, L>(w)));  // (1 - 2^-21) * 2^23
    }
  }

  // x = a^2
  FM_HD static void square(const limb a[L][G], limb x[XL][G]) {
    if constexpr (W == 32 && L == 3) {  // on carry chains; a < 2Q < 2^80 leaves five words
      FM_FOR_LANES {
        const uint32_t w[3] = {a[0][l], a[1][l], a[2][l]};
        uint32_t y[6];
        square96<N + 1 <= 80>(w, y);
        KX_UNROLL
        for (int i = 0; i < 6; ++i) x[i][l] = y[i];
      }
    } else {
      square_on_accumulators(a, x);
    }
  }

  // x = a^2 on accumulators wider than a limb
  FM_HD static void square_on_accumulators(const limb a[L][G], limb x[XL][G]) {
    FM_FOR_LANES {
      acc c[XL];
      KX_UNROLL
      for (int k = 0; k < XL; ++k) c[k] = 0;
      limb lo, hi;
      KX_UNROLL
      for (int i = 0; i < L; ++i) {
        KX_UNROLL
        for (int j = i + 1; j < L; ++j) {
          T::mul(a[i][l], a[j][l], lo, hi);
          c[i + j] += (acc)lo << 1;
          c[i + j + 1] += (acc)hi << 1;
        }
        T::mul(a[i][l], a[i][l], lo, hi);
        c[2 * i] += lo;
        c[2 * i + 1] += hi;
      }
      KX_UNROLL
      for (int k = 0; k < XL - 1; ++k) {
        x[k][l] = (limb)c[k] & MASK;
        c[k + 1] += c[k] >> W;
      }
      x[XL - 1][l] = (limb)c[XL - 1] & MASK;
    }
  }

  // a = x (times 2 if dbl) mod Q up to one Q: a < 2Q. x < 2^BIN.
  template <int BIN>
  FM_HD void reduce(limb x[XL][G], bool dbl, limb a[L][G]) const {
    static_assert(float_mod_schedule::schedule_is_exact(N, W, L, BIN),
                  "float quotient estimates not provably exact for this size");
    reduce_from<BIN, float_mod_schedule::first_offset(N, BIN)>(x, dbl);
    FM_FOR_LANES {
      KX_UNROLL
      for (int i = 0; i < L; ++i) a[i][l] = x[i][l];
    }
  }

  // a < 2Q -> a < Q
  FM_HD void subtract_once(limb a[L][G]) const {
    FM_FOR_LANES {
      limb t[L], borrow = 0;
      KX_UNROLL
      for (int i = 0; i < L; ++i) t[i] = T::sub_borrow(a[i][l], Q[i][l], borrow);
      if (!borrow) {
        KX_UNROLL
        for (int i = 0; i < L; ++i) a[i][l] = t[i];
      }
    }
  }

  // a < 2Q stands for a value y modulo Q; r = y mod q. Since
  // (a * 2^s) mod Q = 2^s * (a mod q) for a < Q, one more reduction and a
  // shift back give it (nothing to do when every s is 0).
  FM_HD void residue_mod_q(limb a[L][G], limb r[L][G]) const {
    subtract_once(a);
    int max_shift = 0;
    FM_FOR_LANES { max_shift = s[l] > max_shift ? s[l] : max_shift; }
    if (max_shift != 0) {
      limb x[XL][G];
      FM_FOR_LANES {
        limb w[XL];
        KX_UNROLL
        for (int i = 0; i < XL; ++i) w[i] = i < L ? a[i][l] : 0;
        shift_left<XL>(w, s[l]);
        KX_UNROLL
        for (int i = 0; i < XL; ++i) x[i][l] = w[i];
      }
      // x < 2^(N + s); a small shift needs only the last steps
      if (max_shift <= SMALL_SHIFT)
        reduce<N + SMALL_SHIFT>(x, false, a);
      else
        reduce<2 * N + 2>(x, false, a);
      subtract_once(a);
    }
    FM_FOR_LANES {
      limb w[L];
      KX_UNROLL
      for (int i = 0; i < L; ++i) w[i] = a[i][l];
      shift_right<L>(w, s[l]);
      KX_UNROLL
      for (int i = 0; i < L; ++i) r[i][l] = w[i];
    }
  }

 private:
  // bits POS ... POS + 31 of x (NL words of one lane); x < 2^(POS + 32)
  template <int POS, int NL>
  FM_HD static uint32_t window32(const limb* x) {
    constexpr int i = POS / W, r = POS % W;
    uint32_t v = (uint32_t)(x[i] >> r);
    if constexpr (W - r < 32 && i + 1 < NL) v |= (uint32_t)(x[i + 1] << (W - r));
    if constexpr (2 * W - r < 32 && i + 2 < NL) v |= (uint32_t)(x[i + 2] << (2 * W - r));
    return v;
  }
  template <int POS>
  FM_HD static uint32_t window32(const limb x[XL][G], int l) {
    constexpr int i = POS / W, r = POS % W;
    uint32_t v = (uint32_t)(x[i][l] >> r);
    if constexpr (W - r < 32 && i + 1 < XL) v |= (uint32_t)(x[i + 1][l] << (W - r));
    if constexpr (2 * W - r < 32 && i + 2 < XL) v |= (uint32_t)(x[i + 2][l] << (2 * W - r));
    return v;
  }

  // x <<= n for 0 <= n < NL * W, bits beyond NL words dropped
  template <int NL>
  FM_HD static void shift_left(limb* x, int n) {
    KX_UNROLL
    for (int k = 0; k < NL - 1; ++k) {
      if (n >= W) {
        KX_UNROLL
        for (int i = NL - 1; i > 0; --i) x[i] = x[i - 1];
        x[0] = 0;
        n -= W;
      }
    }
    KX_UNROLL
    for (int i = NL - 1; i > 0; --i) x[i] = ((x[i] << n) | ((x[i - 1] >> 1) >> (W - 1 - n))) & MASK;
    x[0] = (x[0] << n) & MASK;
  }

  // x >>= n for 0 <= n < NL * W
  template <int NL>
  FM_HD static void shift_right(limb* x, int n) {
    KX_UNROLL
    for (int k = 0; k < NL - 1; ++k) {
      if (n >= W) {
        KX_UNROLL
        for (int i = 0; i < NL - 1; ++i) x[i] = x[i + 1];
        x[NL - 1] = 0;
        n -= W;
      }
    }
    KX_UNROLL
    for (int i = 0; i < NL - 1; ++i) x[i] = ((x[i] >> n) | ((x[i + 1] << 1) << (W - 1 - n))) & MASK;
    x[NL - 1] >>= n;
  }

  template <int BEFORE, int U>
  FM_HD void reduce_from(limb x[XL][G], bool dbl) const {
    constexpr int AFTER = N + U + 3;
    step<BEFORE, U, AFTER>(x);
    if constexpr (U > float_mod_schedule::LAST_MIDDLE_MAX) {
      reduce_from<AFTER, float_mod_schedule::next_offset(U)>(x, dbl);
    } else {
      if (dbl) {
        constexpr int top = AFTER / W;  // the new top bit AFTER lies in this word
        FM_FOR_LANES {
          KX_UNROLL
          for (int i = top; i > 0; --i)
            x[i][l] = ((x[i][l] << 1) | (x[i - 1][l] >> (W - 1))) & MASK;
          x[0][l] = (x[0][l] << 1) & MASK;
        }
      }
      step<AFTER + 1, 0, N + 1>(x);
    }
  }

  // x < 2^BEFORE -> x - m * Q * 2^U < 2^AFTER, m the float estimate
  template <int BEFORE, int U, int AFTER>
  FM_HD void step(limb x[XL][G]) const {
    constexpr int WINDOW = U + N - float_mod_schedule::WINDOW_BELOW_N;
    constexpr int J0 = U / W, V = U % W, J1 = (AFTER - 1) / W, OLD_TOP = (BEFORE - 1) / W;
    constexpr int NP = L + 2;  // words of m * Q * 2^V (m < 2^24 <= 2^W)
    FM_FOR_LANES {
      const uint32_t xw = window32<WINDOW>(x, l);
      const limb m = kx_float2uint_rz(kx_fmul_rn(kx_uint2float_rn(xw), inv[l]));

      limb p[NP];  // m * Q * 2^V, from word J0 on
      if constexpr (W == 32 && L == 3) {
        kx_carry k;
        p[0] = m * Q[0][l];
        p[1] = k.mad_hi_cc(m, Q[0][l], m * Q[1][l]);
        p[2] = k.madc_hi_cc(m, Q[1][l], m * Q[2][l]);
        p[3] = k.madc_hi(m, Q[2][l], 0);
      } else {
        limb lo, hi, carry = 0;
        KX_UNROLL
        for (int i = 0; i < L; ++i) {
          T::mul(m, Q[i][l], lo, hi);
          const acc sum = (acc)lo + carry;
          p[i] = (limb)sum & MASK;
          carry = hi + (limb)(sum >> W);
        }
        p[L] = carry;
      }
      p[L + 1] = 0;
      if constexpr (V != 0) {
        p[L + 1] = p[L] >> (W - V);
        KX_UNROLL
        for (int i = L; i > 0; --i) p[i] = ((p[i] << V) | (p[i - 1] >> (W - V))) & MASK;
        p[0] = (p[0] << V) & MASK;
      }

      // the difference is below 2^AFTER, so words J0 ... J1 carry all of it
      if constexpr (W == 32 && J1 > J0) {
        kx_carry k;
        x[J0][l] = k.sub_cc(x[J0][l], p[0]);
        KX_UNROLL
        for (int j = J0 + 1; j < J1; ++j)
          x[j][l] = k.subc_cc(x[j][l], j - J0 < NP ? p[j - J0] : 0u);
        x[J1][l] = k.subc(x[J1][l], J1 - J0 < NP ? p[J1 - J0] : 0u);
      } else {
        limb borrow = 0;
        KX_UNROLL
        for (int j = J0; j <= J1; ++j)
          x[j][l] = T::sub_borrow(x[j][l], j - J0 < NP ? p[j - J0] : (limb)0, borrow);
      }
      KX_UNROLL
      for (int j = J1 + 1; j <= OLD_TOP && j < XL; ++j) x[j][l] = 0;
    }
  }
};

// 2^p mod q for p = exponent and G candidates q, given b_preinit = 2^e with
// e = p >> shiftcount, b_preinit < 2^PRE_BITS (all values in words of W
// bits, least significant first). ok[l] is false (r[.][l] meaningless) when
// q is outside the exact range 1 <= q < 2^N.
template <int W, int N, int G, int PRE_BITS>
FM_HD void pow2_mod_float(
    uint32_t exponent, const typename float_modulus<W, N, G>::limb q[float_modulus<W, N, G>::L][G],
    int shiftcount,
    const typename float_modulus<W, N, G>::limb b_preinit[float_modulus<W, N, G>::XL],
    typename float_modulus<W, N, G>::limb r[float_modulus<W, N, G>::L][G], bool ok[G]) {
  typedef float_modulus<W, N, G> M;
  M mod;
  mod.init(q, ok);
  typename M::limb x[M::XL][G], a[M::L][G];
  FM_FOR_LANES {
    KX_UNROLL
    for (int i = 0; i < M::XL; ++i) x[i][l] = b_preinit[i];
  }
  // 2^e stays below 2^(2N+2) for every stage the kernel is chosen for; the
  // general reduction covers any e the type can hold
  if constexpr (PRE_BITS <= 2 * N + 2) {
    mod.template reduce<2 * N + 2>(x, false, a);
  } else {
    bool small = true;
    KX_UNROLL
    for (int i = (2 * N + 2) / W; i < M::XL; ++i)
      small = small && (b_preinit[i] >> (i == (2 * N + 2) / W ? (2 * N + 2) % W : 0)) == 0;
    if (small)
      mod.template reduce<2 * N + 2>(x, false, a);
    else
      mod.template reduce<PRE_BITS>(x, false, a);
  }
  for (int i = shiftcount - 1; i >= 0; --i) {
    M::square(a, x);
    mod.template reduce<2 * N + 2>(x, (exponent >> i) & 1, a);
  }
  mod.residue_mod_q(a, r);
}

#undef FM_FOR_LANES
