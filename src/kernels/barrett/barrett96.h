// Barrett arithmetic for the barrett76 ... barrett92 kernels: three-word
// residues, six-word squares, 32-bit words; products from kx_umulhi and
// kx_mad_wide, whose 64-bit addend takes a column's carry word, so that the
// adds of a column ride on the multiplies.
//
// One Barrett step takes an exact six-word x (x = 2^d a^2, d = 0 or 1) and
// returns r = x - qt * q (mod 2^96) with the quotient estimate
//     qt = floor((xh * u - D) / 2^96),  xh = floor(x / 2^L),
//     u = floor(2^(L + 96) / q),
// where D >= 0 is what the truncated product xh * u leaves out. qt never
// exceeds floor(x / q), and with q in (2^bq, 2^(bq + 1))
//     x / q - qt < 2^L / q + xh / 2^96 + D / 2^96 + 1,
// so r < R q for that real bound R. r is congruent to x whatever qt is, and
// exact as long as R q < 2^96 (r is computed modulo 2^96).
//
// The columns of xh * u left out: columns 0 and 1 always (D < 3 * 2^64);
// in the kernels that drop column 2 also its five partial products, whose
// sum is below 5 * 2^96, so D / 2^96 < 5 + 3 * 2^-32. Dropping them saves
// five of the step's multiplies at the price of a larger R.
//
// Flavours (barrett_flavour below; all with L = bq except C):
//  - doubling after the step (76, 77, 79, 88): a < 2R q at the squaring,
//    so x < 4 R^2 q^2 and xh < 4 R^2 2^(2 bq + 2 - L);
//  - doubling inside the step (87): a < R q, and the step reduces 2^d x,
//    its window xh = floor(2^d x / 2^L) read from x one bit lower when d = 1
//    (the same reciprocal, no per-bit shift of it), so xh < 2 R^2 2^(bq + 2);
//    needs L >= 65 (the window's shift L - 64 - d >= 0);
//  - C (92): L = bq - 1 and one conditional subtraction after the step and
//    after the doubling, a < q throughout (R < 2 without column 2 dropped).
// barrett_bound<N> finds, for every bq of a flavour's exact range, the
// smallest R (in steps of 1/64) for which the bound above maps the
// invariant onto itself, with xh < 2^96 and the doubled residue below 2^95
// (the squaring doubles its top word); a flavour without one does not
// compile. The starting power x = 2^e, bit_min <= e <= 2 bit_min - 1, has
// x < q^2 (candidates of a stage satisfy q > 2^bit_min - 2^46), inside the
// invariant. The window comes from each q rather than from bit_min, so the
// candidates past the top of a stage (the last k table or sieve block of a
// class runs beyond k_max) stay exact up to the range's limit; q outside the
// range is not tested at all (it lies outside every stage the kernel is
// chosen for). At the end the residue (< K q, K = 2R or R) is reduced by
// one float-estimated multiple of q and one conditional subtraction.
#pragma once

#include <cstdint>

#include "core/int_types.h"
#include "runtime/dialect.h"
#include "kernels/mul96.h"
#include "kernels/kernel_common.h"

enum barrett_scheme { BARRETT_B, BARRETT_C };

// How a step's columns are added: separate products summed per column in 64
// bits (sm_86/89: ptxas turns a wide multiply-add's addend into an IADD3 and
// an IMAD.X, and the end of a carry chain into an IMAD.X; three-input sums
// with the carries as a word stay on the ALU, the multiplier being the busier
// pipe there), or with the carry words in wide multiply-adds (sm_120's ptxas
// keeps those adds off its ALU, the busier pipe there). Both compute the same
// words; the tests run both.
enum barrett_forms { BARRETT_CHAINS, BARRETT_WIDE };
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 1200
constexpr barrett_forms kBarrettForms = BARRETT_WIDE;
#else
constexpr barrett_forms kBarrettForms = BARRETT_CHAINS;
#endif

template <int N>
struct barrett_flavour;
// scheme, exact range of q (2^min_bits < q < 2^max_bits), column 2 of the
// quotient dropped, doubling inside the step
#define BARRETT_FLAVOUR(N, S, LO, HI, DROP, INSIDE)                    \
  template <>                                                          \
  struct barrett_flavour<N> {                                          \
    static constexpr barrett_scheme scheme = S;                        \
    static constexpr int min_bits = LO, max_bits = HI;                 \
    static constexpr bool drop_column2 = DROP, double_inside = INSIDE; \
  }
BARRETT_FLAVOUR(76, BARRETT_B, 64, 77, true, false);
BARRETT_FLAVOUR(77, BARRETT_B, 64, 77, true, false);
BARRETT_FLAVOUR(79, BARRETT_B, 64, 80, true, false);
BARRETT_FLAVOUR(87, BARRETT_B, 65, 87, true, true);
BARRETT_FLAVOUR(88, BARRETT_B, 64, 89, false, false);
BARRETT_FLAVOUR(92, BARRETT_C, 65, 92, false, false);
#undef BARRETT_FLAVOUR

namespace barrett_bound_detail {
constexpr double pow2(int e) {
  double r = 1;
  for (; e > 0; --e) r *= 2;
  for (; e < 0; ++e) r /= 2;
  return r;
}
// the bound r < bound * q after a step whose residue at the squaring is
// below R q (the invariant), 0 when xh or the doubled residue may not fit
constexpr double step_bound(barrett_scheme s, bool drop, bool inside, int bq, double R) {
  const int L = s == BARRETT_C ? bq - 1 : bq;
  const double a_max = s == BARRETT_C ? 1 : inside ? R : 2 * R;  // a < a_max q at the squaring
  // 2^d x = 2^d a^2 < 2^d a_max^2 q^2 (d = 1 only with the doubling inside)
  const double xh_max = (inside ? 2 : 1) * a_max * a_max * pow2(2 * bq + 2 - L);
  if (xh_max > pow2(96) || (inside ? R : 2 * R) * pow2(bq + 1) > pow2(95)) return 0;
  return pow2(L - bq) + xh_max / pow2(96) + 1 + (drop ? 5.0 : 0.0) + 3 * pow2(-32);
}
// R for one bq: the first multiple of 1/64 reached from R = 1 by the step's
// own bound that the step maps below itself; 0 when there is none up to 16.
// Scheme C instead needs r < 2q from a < q (one subtraction).
constexpr double invariant(barrett_scheme s, bool drop, bool inside, int bq) {
  if (s == BARRETT_C)
    return step_bound(s, drop, inside, bq, 1) != 0 && step_bound(s, drop, inside, bq, 1) < 2 ? 2
                                                                                             : 0;
  double R = 1;
  for (int i = 0; i < 100 && R <= 16; ++i) {
    const double r = step_bound(s, drop, inside, bq, R);
    if (r == 0) return 0;
    if (r <= R) return R;
    R = (double)(int)(r * 64 + 1) / 64;  // just above r
  }
  return 0;
}
}  // namespace barrett_bound_detail

namespace barrett_bound_detail {
// the largest R over the range, 0 when some bq has none
template <typename F>
constexpr double worst_invariant() {
  double worst = 0;
  for (int bq = F::min_bits; bq < F::max_bits; ++bq) {
    const double r = invariant(F::scheme, F::drop_column2, F::double_inside, bq);
    if (r == 0) return 0;
    worst = r > worst ? r : worst;
  }
  return worst;
}
}  // namespace barrett_bound_detail

// r < R q after every step, for every q of the flavour's range
template <int N>
struct barrett_bound {
  typedef barrett_flavour<N> F;
  static constexpr double R = barrett_bound_detail::worst_invariant<F>();
  // the residue before the final reduction is below K q
  static constexpr double K = F::double_inside || F::scheme == BARRETT_C ? R : 2 * R;
  static_assert(R > 0, "no proven bound for the Barrett step of this flavour");
  static_assert(F::scheme == BARRETT_C || K <= 16, "the final reduction's window needs a < 16 q");
  static_assert(!F::double_inside || F::min_bits >= 65, "doubling inside the step needs L >= 65");
  static_assert(!F::double_inside || F::drop_column2, "the full-column step does not double");
};

// ---- word helpers ----------------------------------------------------------

// bits s .. s + 31 of hi:lo, 0 <= s < 32
KX_HD uint32_t barrett_shr(uint32_t hi, uint32_t lo, int s) {
  return (uint32_t)((((uint64_t)hi << 32) | lo) >> s);
}

// bits 32 - s .. 63 - s of hi:lo, 0 <= s < 32
KX_HD uint32_t barrett_shl(uint32_t hi, uint32_t lo, int s) {
  return (uint32_t)(((((uint64_t)hi << 32) | lo) << s) >> 32);
}

KX_HD uint32_t lo32(uint64_t x) { return (uint32_t)x; }
KX_HD uint32_t hi32(uint64_t x) { return (uint32_t)(x >> 32); }

// r -= q when r >= q, without a branch: subtract, then keep r on a borrow
KX_HD void barrett_fold_once(uint32_t r[3], const uint32_t q[3]) {
  kx_carry k;
  const uint32_t t0 = k.sub_cc(r[0], q[0]);
  const uint32_t t1 = k.subc_cc(r[1], q[1]);
  const uint32_t t2 = k.subc_cc(r[2], q[2]);
  const bool below = k.subc(0, 0) != 0;
  r[0] = below ? r[0] : t0;
  r[1] = below ? r[1] : t1;
  r[2] = below ? r[2] : t2;
}

// ---- float estimates of small quotients --------------------------------------
//
// m = trunc(float(w) * rn(rcp(float(v)) * (1 - 2^-20))) for words w and v
// (v >= 2^27) estimates t = W / V of the numbers w and v stand for, with
// w <= W / 2^P < w + 1 and v <= V / 2^P < v + 1: every rounding (the two
// conversions, the reciprocal's 2^-23, the two products) and v's truncation
// grow the estimate by less than the margin takes away, so m <= t; below,
// it loses less than 2^P / V + t * 2^-19 (w's truncation and the
// roundings). estimate_is_low checks the first, the callers the second.
namespace barrett_estimate {
constexpr double U = 1.0 / 16777216.0;  // unit roundoff of single precision
constexpr double MARGIN = 1.0 / 1048576.0;
constexpr float MARGIN_FACTOR = 1.0f - 1.0f / 1048576.0f;
constexpr double HIGH = (1 - MARGIN) * (1 + U) * (1 + KX_FRCP_REL_ERROR) * (1 + U) * (1 + U) /
                        ((1 - U) * (1 - 1.0 / 134217728.0));
constexpr double LOW_REL =
    1 - (1 - MARGIN) * (1 - U) * (1 - KX_FRCP_REL_ERROR) * (1 - U) * (1 - U) / (1 + U);
static_assert(HIGH < 1.0, "float quotient estimate may be high");
static_assert(LOW_REL < 1.0 / 524288.0, "");
}  // namespace barrett_estimate

KX_HD float barrett_scaled_rcp(uint32_t v, float scale) {
  return kx_fmul_rn(kx_frcp_approx(kx_uint2float_rn(v)), scale);
}
KX_HD uint32_t barrett_estimate_quotient(uint32_t w, float scaled_rcp) {
  return kx_float2uint_rz(kx_fmul_rn(kx_uint2float_rn(w), scaled_rcp));
}

// ---- the reciprocal ----------------------------------------------------------
//
// u = floor(2^191 / v) for 2^95 < v < 2^96 by long division in 16-bit digits:
// R_5 = 2^191, and for i = 5 ... 0 the digit d_i = floor(R_i / (v 2^(16 i)))
// < 2^16, R_(i-1) = R_i - d_i v 2^(16 i) < v 2^(16 i). The estimate takes
// w = floor(R_i / 2^(16 i + 80)) (one word) against v's top word v_2 >= 2^31
// with the scale 2^16 (v / 2^64 < v_2 + 1 gives v_2 <= V / 2^P < v_2 + 1 for
// P = 16 i + 64): m <= d_i, and it falls short by less than 2^80 / v
// (< 2^-15) plus 2^16 * 2^-19 < 0.2, so m >= d_i - 1. One branch-free
// correction (subtract v 2^(16 i) once more, keep it when no borrow) gives d_i.
static_assert(1.0 / 32768.0 + 65536.0 * barrett_estimate::LOW_REL < 1.0,
              "the reciprocal's digit estimate may be off by more than one");

KX_HD void barrett_reciprocal(const uint32_t v[3], uint32_t u[3]) {
  uint32_t r[6] = {0, 0, 0, 0, 0, 0x80000000u};
  const uint32_t v16[4] = {v[0] << 16, barrett_shr(v[1], v[0], 16), barrett_shr(v[2], v[1], 16),
                           v[2] >> 16};  // v * 2^16
  const float inv = barrett_scaled_rcp(v[2], 65536.0f * barrett_estimate::MARGIN_FACTOR);
  u[0] = u[1] = u[2] = 0;
  KX_UNROLL
  for (int i = 5; i >= 0; --i) {
    const int j = i >> 1;           // digit i covers words j .. j + 3
    const bool odd = (i & 1) != 0;  // digit at bit 16 of word j
    const uint32_t w = odd ? r[j + 3] : (r[j + 3] << 16) | (r[j + 2] >> 16);
    uint32_t m = barrett_estimate_quotient(w, inv);
    const uint32_t mm = odd ? m << 16 : m;
    kx_carry k;
    // R -= mm * v * 2^(32 j): the products' low words, then their high words
    // (two borrow chains that meet in the top word, no 64-bit addends)
    uint32_t l0, h0, l1, h1, l2, h2;
    mul_wide32(mm, v[0], l0, h0);
    mul_wide32(mm, v[1], l1, h1);
    mul_wide32(mm, v[2], l2, h2);
    r[j] = k.sub_cc(r[j], l0);
    r[j + 1] = k.subc_cc(r[j + 1], l1);
    r[j + 2] = k.subc_cc(r[j + 2], l2);
    r[j + 3] = k.subc(r[j + 3], h2);
    r[j + 1] = k.sub_cc(r[j + 1], h0);
    r[j + 2] = k.subc_cc(r[j + 2], h1);
    r[j + 3] = k.subc(r[j + 3], 0);
    // the estimate may be one short: once more when R still holds v * 2^(16 i)
    const uint32_t t0 = k.sub_cc(r[j], odd ? v16[0] : v[0]);
    const uint32_t t1 = k.subc_cc(r[j + 1], odd ? v16[1] : v[1]);
    const uint32_t t2 = k.subc_cc(r[j + 2], odd ? v16[2] : v[2]);
    const uint32_t t3 = k.subc_cc(r[j + 3], odd ? v16[3] : 0u);
    const uint32_t borrow = k.subc(0, 0);  // 0, or all ones when R < v * 2^(16 i)
    const bool below = borrow != 0;
    r[j] = below ? r[j] : t0;
    r[j + 1] = below ? r[j + 1] : t1;
    r[j + 2] = below ? r[j + 2] : t2;
    r[j + 3] = below ? r[j + 3] : t3;
    m = m + 1 + borrow;  // one more unless R was below
    // the odd digit comes first, into the word's top half
    u[j] = odd ? m << 16 : kx_bfi(u[j] >> 16, m, 16, 16);
  }
}

// ---- the modulus of one candidate -----------------------------------------

struct barrett_modulus {
  uint32_t q[3];
  uint32_t nq[3];  // 2^96 - q: the multiply-back adds qt * nq
  uint32_t u[3];   // floor(2^(L + 96) / q)
  int shift;       // L - 64
};

// Prepares q for flavour N; false when q lies outside (2^min_bits, 2^max_bits).
template <int N>
KX_HD bool barrett_prepare(int96 q, barrett_modulus& m) {
  typedef barrett_flavour<N> F;
  if (q.d2 < (1u << (F::min_bits - 64)) || q.d2 >= (1u << (F::max_bits - 64))) return false;
  const int bq = 95 - kx_clz(q.d2);  // 2^bq < q < 2^(bq + 1)
  m.q[0] = q.d0;
  m.q[1] = q.d1;
  m.q[2] = q.d2;
  kx_carry k;
  m.nq[0] = k.sub_cc(0, q.d0);
  m.nq[1] = k.subc_cc(0, q.d1);
  m.nq[2] = k.subc(0, q.d2);
  // v = q * 2^(95 - bq), 7 <= 95 - bq <= 31
  const int n = 95 - bq;
  const uint32_t v[3] = {q.d0 << n, barrett_shr(q.d1, q.d0, 32 - n),
                         barrett_shr(q.d2, q.d1, 32 - n)};
  uint32_t w[3];
  barrett_reciprocal(v, w);      // floor(2^(bq + 96) / q)
  if (F::scheme == BARRETT_C) {  // L = bq - 1
    m.u[0] = barrett_shr(w[1], w[0], 1);
    m.u[1] = barrett_shr(w[2], w[1], 1);
    m.u[2] = w[2] >> 1;
  } else {  // L = bq
    m.u[0] = w[0];
    m.u[1] = w[1];
    m.u[2] = w[2];
  }
  m.shift = F::scheme == BARRETT_C ? bq - 65 : bq - 64;
  return true;
}

// ---- the Barrett step --------------------------------------------------------

// x = a^2 for a < 2^95: the cross products from a0 times 2 (a1 + a2 2^32)
// and a1 times 2 a2, each column's carry word in the next product's addend
KX_HD void barrett_square(const uint32_t a[3], uint32_t x[6]) {
  const uint32_t e1 = a[1] << 1, e2 = barrett_shl(a[2], a[1], 1), f2 = a[2] << 1;
  const uint64_t p00 = kx_mad_wide(a[0], a[0], 0);
  const uint64_t p01 = kx_mad_wide(a[0], e1, hi32(p00));
  const uint64_t p02 = kx_mad_wide(a[0], e2, hi32(p01));
  const uint64_t p12 = kx_mad_wide(a[1], f2, hi32(p02));
  const uint64_t p22 = kx_mad_wide(a[2], a[2], hi32(p12));
  const uint64_t p11 = kx_mad_wide(a[1], a[1], 0);
  kx_carry k;
  x[0] = lo32(p00);
  x[1] = lo32(p01);
  x[2] = k.add_cc(lo32(p02), lo32(p11));
  x[3] = k.addc_cc(lo32(p12), hi32(p11));
  x[4] = k.addc_cc(lo32(p22), 0);
  x[5] = k.addc(hi32(p22), 0);
}

// r = y + qt * (2^96 - q) modulo 2^96 for the quotient's words c3..c5 and
// y = 2^d x's low words
KX_HD void barrett_multiply_back(uint32_t c3, uint32_t c4, uint32_t c5, uint32_t y0, uint32_t y1,
                                 uint32_t y2, const barrett_modulus& m, uint32_t r[3]) {
  const uint32_t* nq = m.nq;
  kx_carry k;
  const uint64_t p0 = kx_mad_wide(c3, nq[0], y0);
  const uint64_t p1 = kx_mad_wide(c3, nq[1], hi32(p0));
  const uint64_t p2 = kx_mad_wide(c4, nq[0], p1);
  const uint32_t t = c5 * nq[0] + c4 * nq[1] + c3 * nq[2];
  r[0] = lo32(p0);
  r[1] = k.add_cc(lo32(p2), y1);
  r[2] = k.addc(hi32(p2), t) + y2;  // a three-input add with the carry: not an IMAD.X
}

// r = 2^d x - qt * q (see the bounds at the top of this file); d = 1 only in
// the flavours that double inside the step
template <int N, barrett_forms FORMS = kBarrettForms>
KX_HD void barrett_reduce(const uint32_t x[6], const barrett_modulus& m, int d, uint32_t r[3]) {
  // xh = floor(2^d x / 2^L): x's window one bit lower when the step doubles
  const int s = m.shift - d;
  const uint32_t xh[3] = {barrett_shr(x[3], x[2], s), barrett_shr(x[4], x[3], s),
                          barrett_shr(x[5], x[4], s)};
  const uint32_t* u = m.u;
  // qt = words 3..5 of xh * u
  uint32_t c3, c4, c5;
  kx_carry k;
  if (barrett_flavour<N>::drop_column2 && FORMS == BARRETT_WIDE) {
    const uint64_t a = kx_mad_wide(xh[1], u[2], kx_umulhi(xh[0], u[2]));
    const uint64_t b = kx_mad_wide(xh[2], u[1], kx_umulhi(xh[1], u[1]));
    const uint64_t c = kx_mad_wide(xh[2], u[2], hi32(a));
    const uint32_t h20 = kx_umulhi(xh[2], u[0]);
    c3 = k.add_cc(lo32(a), lo32(b));
    c4 = k.addc_cc(lo32(c), hi32(b));
    c5 = k.addc(hi32(c), 0);
    c3 = k.add_cc(c3, h20);
    c4 = k.addc_cc(c4, 0);
    c5 = k.addc(c5, 0);
  } else if (barrett_flavour<N>::drop_column2) {
    uint32_t l12, h12, l21, h21, l22, h22;
    const uint32_t h02 = kx_umulhi(xh[0], u[2]), h11 = kx_umulhi(xh[1], u[1]),
                   h20 = kx_umulhi(xh[2], u[0]);
    mul_wide32(xh[1], u[2], l12, h12);
    mul_wide32(xh[2], u[1], l21, h21);
    mul_wide32(xh[2], u[2], l22, h22);
    // column sums in 64 bits: three-input adds, the carries as a word
    const uint64_t s3 = (uint64_t)h02 + h11 + h20 + l12 + l21;
    const uint64_t s4 = (uint64_t)h12 + h21 + l22 + hi32(s3);
    c3 = lo32(s3);
    c4 = lo32(s4);
    c5 = h22 + hi32(s4);
  } else if (FORMS == BARRETT_WIDE) {
    const uint64_t p02 = kx_mad_wide(xh[0], u[2], kx_umulhi(xh[0], u[1]));
    const uint64_t p11 = kx_mad_wide(xh[1], u[1], kx_umulhi(xh[1], u[0]));
    const uint64_t p20 = kx_mad_wide(xh[2], u[0], 0);
    const uint64_t a = kx_mad_wide(xh[1], u[2], hi32(p02));
    const uint64_t b = kx_mad_wide(xh[2], u[1], hi32(p11));
    const uint64_t c = kx_mad_wide(xh[2], u[2], hi32(a));
    const uint32_t c2 = k.add_cc(lo32(p02), lo32(p11));
    c3 = k.addc_cc(lo32(a), lo32(b));
    c4 = k.addc_cc(lo32(c), hi32(b));
    c5 = k.addc(hi32(c), 0);
    (void)k.add_cc(c2, lo32(p20));
    c3 = k.addc_cc(c3, hi32(p20));
    c4 = k.addc_cc(c4, 0);
    c5 = k.addc(c5, 0);
  } else {
    uint32_t l02, h02, l11, h11, l20, h20, l12, h12, l21, h21, l22, h22;
    const uint32_t h01 = kx_umulhi(xh[0], u[1]), h10 = kx_umulhi(xh[1], u[0]);
    mul_wide32(xh[0], u[2], l02, h02);
    mul_wide32(xh[1], u[1], l11, h11);
    mul_wide32(xh[2], u[0], l20, h20);
    mul_wide32(xh[1], u[2], l12, h12);
    mul_wide32(xh[2], u[1], l21, h21);
    mul_wide32(xh[2], u[2], l22, h22);
    // column sums in 64 bits, as in the dropped-column form
    const uint64_t s2 = (uint64_t)h01 + h10 + l02 + l11 + l20;
    const uint64_t s3 = (uint64_t)h02 + h11 + h20 + l12 + l21 + hi32(s2);
    const uint64_t s4 = (uint64_t)h12 + h21 + l22 + hi32(s3);
    c3 = lo32(s3);
    c4 = lo32(s4);
    c5 = h22 + hi32(s4);
    // r = x - qt * q, three words (d = 0 in these flavours)
    const uint32_t* q = m.q;
    uint32_t p0, h00, l31, h31, l40, h40;
    mul_wide32(c3, q[0], p0, h00);
    mul_wide32(c3, q[1], l31, h31);
    mul_wide32(c4, q[0], l40, h40);
    uint32_t p1 = k.add_cc(h00, l31);
    uint32_t p2 = k.addc(h31, c3 * q[2]);
    p1 = k.add_cc(p1, l40);
    p2 = k.addc(p2, h40);
    p2 += c4 * q[1] + c5 * q[0];
    r[0] = k.sub_cc(x[0], p0);
    r[1] = k.subc_cc(x[1], p1);
    r[2] = k.subc(x[2], p2);
    return;
  }
  barrett_multiply_back(c3, c4, c5, x[0] << d, barrett_shl(x[1], x[0], d),
                        barrett_shl(x[2], x[1], d), m, r);
}

// The first step, on the starting power x = 2^e (x0..x2 its low words):
// xh = 2^(e - L) has one bit (or is 0), so xh * u is u shifted and the
// quotient floor(xh * u / 2^96) = u >> (96 + L - e) is exact (D = 0), no
// products; the same bounds hold as for barrett_reduce with d = 0.
KX_HD void barrett_reduce_pow2(int e, const uint32_t x[3], const barrett_modulus& m,
                               uint32_t r[3]) {
  const int t = 160 + m.shift - e;  // 96 + L - e >= 0: e <= 2 bq + 1 < L + 96
  const uint32_t* u = m.u;
  // u >> t: whole words first (nothing left from t = 96), then the bits
  const uint32_t s0 = t < 32 ? u[0] : t < 64 ? u[1] : t < 96 ? u[2] : 0u;
  const uint32_t s1 = t < 32 ? u[1] : t < 64 ? u[2] : 0u;
  const uint32_t s2 = t < 32 ? u[2] : 0u;
  const int b = t & 31;
  barrett_multiply_back(barrett_shr(s1, s0, b), barrett_shr(s2, s1, b), s2 >> b, x[0], x[1], x[2],
                        m, r);
}

// a < K q (barrett_bound) -> a < q: subtract the estimated multiple of q,
// which is the quotient or one less, then once more where needed. The
// window sits at bit bq - 27 (32 + shift + 5, L = bq): a < 16 q < 2^(bq + 5)
// keeps a's window in a word and q's is >= 2^27.
template <int N>
KX_HD void barrett_final(uint32_t a[3], const barrett_modulus& m) {
  static_assert(barrett_flavour<N>::scheme == BARRETT_B, "flavour C ends fully reduced");
  static_assert(1.0 / 134217728.0 + 16 * barrett_estimate::LOW_REL < 1.0,
                "the final estimate may be more than one short");
  const int s = m.shift + 5;
  const float inv =
      barrett_scaled_rcp(barrett_shr(m.q[2], m.q[1], s), barrett_estimate::MARGIN_FACTOR);
  const uint32_t e = barrett_estimate_quotient(barrett_shr(a[2], a[1], s), inv);
  kx_carry k;
  const uint64_t p0 = kx_mad_wide(e, m.nq[0], a[0]);
  const uint64_t p1 = kx_mad_wide(e, m.nq[1], hi32(p0));
  a[0] = lo32(p0);
  a[1] = k.add_cc(lo32(p1), a[1]);
  a[2] = k.addc(hi32(p1), e * m.nq[2] + a[2]);
  barrett_fold_once(a, m.q);
}

// r = 2^exponent mod q (fully reduced) for b_preinit = 2^(exponent >> shiftcount)
// and bit_min <= exponent >> shiftcount <= 2 bit_min - 1 (the starting power).
// Returns false, r untouched, when q lies outside the flavour's exact range.
template <int N, barrett_forms FORMS = kBarrettForms>
KX_HD bool barrett_pow2_mod(uint32_t exponent, int96 q, int shiftcount, const int192& b_preinit,
                            int96* residue) {
  typedef barrett_flavour<N> F;
  static_assert(barrett_bound<N>::R > 0, "");
  barrett_modulus m;
  if (!barrett_prepare<N>(q, m)) return false;
  uint32_t x[6] = {b_preinit.d0, b_preinit.d1, b_preinit.d2,
                   b_preinit.d3, b_preinit.d4, b_preinit.d5};
  uint32_t a[3];
  // the power's quotient by shifts where the multiplier is the busier pipe
  // (scheme B on sm_86/89), by the products where the ALU is (sm_120, and
  // barrett92 with its conditional subtractions)
  if (FORMS == BARRETT_CHAINS && F::scheme == BARRETT_B)
    barrett_reduce_pow2((int)(exponent >> shiftcount), x, m, a);
  else
    barrett_reduce<N, FORMS>(x, m, 0, a);
  if (F::scheme == BARRETT_C) barrett_fold_once(a, m.q);
  // the exponent's bits below the starting power, next one on top
  uint32_t bits = shiftcount > 0 ? exponent << (32 - shiftcount) : 0;
  for (int i = shiftcount; i > 0; --i) {
    const int d = (int)(bits >> 31);    // a *= 2 when the bit is set, without a branch
    bits = (bits << 1) | (bits >> 31);  // a rotation (SHF), not a multiply by 2
    if (FORMS == BARRETT_WIDE)
      barrett_square(a, x);
    else
      square96(a, x);
    if (F::double_inside) {
      barrett_reduce<N, FORMS>(x, m, d, a);
      continue;
    }
    barrett_reduce<N, FORMS>(x, m, 0, a);
    if (F::scheme == BARRETT_C) barrett_fold_once(a, m.q);
    a[2] = barrett_shl(a[2], a[1], d);
    a[1] = barrett_shl(a[1], a[0], d);
    a[0] <<= d;
    if (F::scheme == BARRETT_C) barrett_fold_once(a, m.q);
  }
  if constexpr (F::scheme == BARRETT_B) barrett_final<N>(a, m);
  *residue = int96{a[0], a[1], a[2]};
  return true;
}

// Test of one candidate k = k_base + k_offset: reports q = 2kp + 1 when it
// divides 2^p - 1.
template <int N>
KX_DEVICE void test_candidate_barrett(uint32_t exponent, int96 k_base, uint64_t k_offset,
                                      int shiftcount, const int192& b_preinit, uint32_t* RES) {
  int96 q, r;
  if (!candidate_q(k_base, k_offset, exponent, q)) return;
  if (!barrett_pow2_mod<N>(exponent, q, shiftcount, b_preinit, &r)) return;
  if (r.d0 == 1 && r.d1 == 0 && r.d2 == 0) report_factor(RES, q);
}
