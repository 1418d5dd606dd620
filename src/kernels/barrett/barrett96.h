// Barrett arithmetic for the barrett76 ... barrett92 kernels: three-word
// residues (int96), six-word products (int192), 32-bit words, products from
// plain multiplication and kx_umulhi (mul_wide32).
//
// One Barrett step takes an exact six-word x and returns r = x - qt * q with
// the quotient estimate
//     qt = floor((floor(x / 2^L) * u - D) / 2^96),  u = floor(2^(L + 96) / q),
// where D < 3 * 2^64 is what the truncated product x_hi * u leaves out (the
// product of the two lowest words and the low halves of the next column).
// qt never exceeds floor(x / q), and
//     floor(x / q) - qt < T = 2^L / q + x / 2^(L + 96) + 1 + 3 * 2^-32,
// so r < ceil(T) * q; r is computed modulo 2^96, which is exact because r
// stays far below 2^96. Since r = x - qt * q is congruent to x whatever the
// size of qt, exactness only needs the bound on r (no overflow anywhere).
//
// The window L and the invariant a < m * q between squarings make the
// flavours (b_q = bit length of q minus 1, so 2^b_q < q < 2^(b_q + 1)):
//
//  A (barrett76, barrett77): L = 64, no shift at all. q in (2^64, 2^77),
//    a < 6q, so x = a^2 < 36 * 2^154 < 2^160: x has five words and x_hi is
//    words 2..4 (the top word of the square and its carries are skipped).
//    T < 1 + 36 q^2 / 2^160 + 1 + 3 * 2^-32 <= 2.5625 + 2^-30 < 3 (76: q < 2^76
//    gives 2.141), hence r < 3q and a doubling leaves 2r < 6q: no comparison
//    inside the loop. u = floor(2^160 / q) < 2^96 as q > 2^64.
//  B (barrett79, barrett87, barrett88): L = b_q per candidate, a shift of x
//    by 0 .. 24 bits. q in (2^64, 2^89), a < 6q:
//    T < 1 + 36 * 2^(2 b_q + 2) / 2^(b_q + 96) + 1 + 3 * 2^-32
//      = 2 + 36 * 2^(b_q - 94) + 2^-30 <= 2.5625 + 2^-30 < 3  (b_q <= 88;
//    79: 2.0006, 87: 2.141, 88: 2.282), so again r < 3q, 2r < 6q and no
//    comparison in the loop; x_hi < 36 * 2^(b_q + 2) < 2^96,
//    u in (2^95, 2^96).
//  C (barrett92): L = b_q - 1, q in (2^65, 2^92), a < q:
//    T < 1/2 + 2^(2 b_q + 2) / 2^(b_q + 95) + 1 + 3 * 2^-32
//      = 1.5 + 2^(b_q - 93) + 2^-30 <= 1.75 + 2^-30 < 2  (b_q <= 91),
//    so r < 2q and one conditional subtraction gives r < q; a doubling is
//    followed by one more. x_hi < 2^(b_q + 3) < 2^96, u in (2^94, 2^95).
//
// The starting power x = 2^e, bit_min <= e <= 2 bit_min - 1, enters the same
// step: the candidates of a stage satisfy q > 2^bit_min - 2^46, so
// x < q^2 (C) and x < 36 q^2, x < 2^160 (A, bit_min <= 76), well inside the
// bounds above. The window comes from each q rather than from bit_min, so
// candidates past the top of a stage (the last k table or sieve block of a
// class runs beyond k_max) stay exact up to the limits above; q outside
// [q_min, q_max) is not tested at all (such q lie outside every stage the
// kernel is chosen for). At the end the residue (< 6q in A and B) is reduced
// fully by subtraction before the comparison with 1.
#pragma once

#include <cstdint>

#include "core/int_types.h"
#include "runtime/dialect.h"
#include "kernels/mul96.h"
#include "kernels/kernel_common.h"

enum barrett_scheme { BARRETT_A, BARRETT_B, BARRETT_C };

template <int N>
struct barrett_flavour;
// scheme, exact range of q: 2^min_bits < q < 2^max_bits
template <>
struct barrett_flavour<76> {
  static constexpr barrett_scheme scheme = BARRETT_A;
  static constexpr int min_bits = 64, max_bits = 77;
};
template <>
struct barrett_flavour<77> {
  static constexpr barrett_scheme scheme = BARRETT_A;
  static constexpr int min_bits = 64, max_bits = 77;
};
template <>
struct barrett_flavour<79> {
  static constexpr barrett_scheme scheme = BARRETT_B;
  static constexpr int min_bits = 64, max_bits = 89;
};
template <>
struct barrett_flavour<87> {
  static constexpr barrett_scheme scheme = BARRETT_B;
  static constexpr int min_bits = 64, max_bits = 89;
};
template <>
struct barrett_flavour<88> {
  static constexpr barrett_scheme scheme = BARRETT_B;
  static constexpr int min_bits = 64, max_bits = 89;
};
template <>
struct barrett_flavour<92> {
  static constexpr barrett_scheme scheme = BARRETT_C;
  static constexpr int min_bits = 65, max_bits = 92;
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

// ---- the reciprocal ----------------------------------------------------------
//
// u = floor(2^191 / v) for 2^95 < v < 2^96 by long division in 16-bit digits
// without integer division: R_5 = 2^191, and for i = 5 ... 0 the digit
// d_i = floor(R_i / (v 2^(16 i))) < 2^16, R_(i-1) = R_i - d_i v 2^(16 i) < v 2^(16 i).
// The estimate m = trunc(float(W) * inv) takes W = floor(R_i / 2^(16 i + 80))
// (one word) and inv = rn(65536 (1 - 2^-20) / float(v_2)), v_2 the top word
// of v (>= 2^31). With t = R_i / (v 2^(16 i)) in [d_i, d_i + 1):
//  - the estimate never exceeds t: the four roundings (W, v_2, the division,
//    the product) and v_2 <= v / 2^64 < v_2 + 1 grow it by less than the
//    factor (1 - 2^-20) takes away; so m <= d_i;
//  - it falls short of t by less than 2^80 / v (W's truncation, < 2^-15) plus
//    t (2^-20 + 4 * 2^-24) < 0.1; so m >= d_i - 1.
// One branch-free correction (subtract v 2^(16 i) once more, keep it when no
// borrow) gives d_i. recip16_is_exact checks the two conditions.
namespace barrett_recip_bound {
constexpr double U = 1.0 / 16777216.0;  // unit roundoff of single precision
constexpr double MARGIN = 1.0 / 1048576.0;
constexpr bool recip16_is_exact() {
  const double high = (1 - MARGIN) * (1 + U) * (1 + U) * (1 + U) / (1 - U) * (1 + 1.0 / 2147483648.0);
  const double low_rel = 1 - (1 - MARGIN) * (1 - U) * (1 - U) * (1 - U) / (1 + U);
  const double shortfall = 1.0 / 32768.0 + 65536.0 * low_rel;
  return high < 1.0 && shortfall < 1.0;
}
static_assert(recip16_is_exact(), "the reciprocal's digit estimate may be off by more than one");
}  // namespace barrett_recip_bound

KX_HD void barrett_reciprocal(const uint32_t v[3], uint32_t u[3]) {
  uint32_t r[6] = {0, 0, 0, 0, 0, 0x80000000u};
  const uint32_t v16[4] = {v[0] << 16, barrett_shr(v[1], v[0], 16), barrett_shr(v[2], v[1], 16),
                           v[2] >> 16};  // v * 2^16
  const float inv = kx_fdiv_rn(65535.9375f, kx_uint2float_rn(v[2]));  // 65536 (1 - 2^-20)
  u[0] = u[1] = u[2] = 0;
  KX_UNROLL
  for (int i = 5; i >= 0; --i) {
    const int j = i >> 1;       // digit i covers words j .. j + 3
    const bool odd = (i & 1) != 0;  // digit at bit 16 of word j
    const uint32_t w = odd ? r[j + 3] : (r[j + 3] << 16) | (r[j + 2] >> 16);
    uint32_t m = kx_float2uint_rz(kx_fmul_rn(kx_uint2float_rn(w), inv));
    const uint32_t mm = odd ? m << 16 : m;
    kx_carry k;
    // R -= mm * v * 2^(32 j)
    const uint32_t p1 = mm * v[1], p2 = mm * v[2];
    const uint32_t p0 = mm * v[0];
    const uint32_t s1 = k.mad_hi_cc(mm, v[0], p1);
    const uint32_t s2 = k.madc_hi_cc(mm, v[1], p2);
    const uint32_t s3 = k.madc_hi(mm, v[2], 0);
    r[j] = k.sub_cc(r[j], p0);
    r[j + 1] = k.subc_cc(r[j + 1], s1);
    r[j + 2] = k.subc_cc(r[j + 2], s2);
    r[j + 3] = k.subc(r[j + 3], s3);
    // the estimate may be one short: once more when R still holds v * 2^(16 i)
    const uint32_t t0 = k.sub_cc(r[j], odd ? v16[0] : v[0]);
    const uint32_t t1 = k.subc_cc(r[j + 1], odd ? v16[1] : v[1]);
    const uint32_t t2 = k.subc_cc(r[j + 2], odd ? v16[2] : v[2]);
    const uint32_t t3 = k.subc_cc(r[j + 3], odd ? v16[3] : 0u);
    const bool below = k.subc(0, 0) != 0;
    r[j] = below ? r[j] : t0;
    r[j + 1] = below ? r[j + 1] : t1;
    r[j + 2] = below ? r[j + 2] : t2;
    r[j + 3] = below ? r[j + 3] : t3;
    m += below ? 0u : 1u;
    u[j] |= odd ? m << 16 : m;
  }
}

// ---- the modulus of one candidate -----------------------------------------

struct barrett_modulus {
  uint32_t q[3];
  uint32_t u[3];  // floor(2^(L + 96) / q)
  int shift;      // L - 64
};

// Prepares q for scheme S; false when q lies outside [2^min_bits, 2^max_bits).
template <int N>
KX_HD bool barrett_prepare(int96 q, barrett_modulus& m) {
  constexpr barrett_scheme S = barrett_flavour<N>::scheme;
  constexpr int min_bits = barrett_flavour<N>::min_bits, max_bits = barrett_flavour<N>::max_bits;
  if (q.d2 < (1u << (min_bits - 64)) || q.d2 >= (1u << (max_bits - 64))) return false;
  const int bq = 95 - kx_clz(q.d2);  // 2^bq < q < 2^(bq + 1)
  m.q[0] = q.d0;
  m.q[1] = q.d1;
  m.q[2] = q.d2;
  // v = q * 2^(95 - bq), 4 <= 95 - bq <= 31
  const int n = 95 - bq;
  const uint32_t v[3] = {q.d0 << n, barrett_shr(q.d1, q.d0, 32 - n),
                         barrett_shr(q.d2, q.d1, 32 - n)};
  uint32_t w[3];
  barrett_reciprocal(v, w);  // floor(2^(bq + 96) / q)
  const int ushift = S == BARRETT_A ? bq - 64 : S == BARRETT_C ? 1 : 0;
  if (ushift == 0) {
    m.u[0] = w[0];
    m.u[1] = w[1];
    m.u[2] = w[2];
  } else {
    m.u[0] = barrett_shr(w[1], w[0], ushift);
    m.u[1] = barrett_shr(w[2], w[1], ushift);
    m.u[2] = w[2] >> ushift;
  }
  m.shift = S == BARRETT_A ? 0 : S == BARRETT_B ? bq - 64 : bq - 65;
  return true;
}

// ---- the Barrett step --------------------------------------------------------

// x = a^2 (six words; five in scheme A, where a < 2^80 keeps x < 2^160)
template <barrett_scheme S>
KX_HD void barrett_square(const uint32_t a[3], uint32_t x[6]) {
  square96<S == BARRETT_A>(a, x);
}

// r = x - qt * q (see the bounds at the top of this file)
template <barrett_scheme S>
KX_HD void barrett_reduce(const uint32_t x[6], const barrett_modulus& m, uint32_t r[3]) {
  uint32_t xh[3];
  if (S == BARRETT_A) {
    xh[0] = x[2];
    xh[1] = x[3];
    xh[2] = x[4];
  } else {
    xh[0] = barrett_shr(x[3], x[2], m.shift);
    xh[1] = barrett_shr(x[4], x[3], m.shift);
    xh[2] = barrett_shr(x[5], x[4], m.shift);
  }
  const uint32_t* u = m.u;
  // qt = words 3..5 of xh * u summed without the two lowest columns (the
  // truncated sum fits: it is below xh * u / 2^64)
  uint32_t l02, h02, l11, h11, l20, h20, l12, h12, l21, h21, l22, h22;
  const uint32_t h01 = kx_umulhi(xh[0], u[1]), h10 = kx_umulhi(xh[1], u[0]);
  mul_wide32(xh[0], u[2], l02, h02);
  mul_wide32(xh[1], u[1], l11, h11);
  mul_wide32(xh[2], u[0], l20, h20);
  mul_wide32(xh[1], u[2], l12, h12);
  mul_wide32(xh[2], u[1], l21, h21);
  mul_wide32(xh[2], u[2], l22, h22);
  kx_carry k;
  uint32_t c2 = k.add_cc(h01, h10);
  uint32_t c3 = k.addc_cc(h02, h11);
  uint32_t c4 = k.addc_cc(h12, h21);
  uint32_t c5 = k.addc(h22, 0);
  c2 = k.add_cc(c2, l02);
  c3 = k.addc_cc(c3, h20);
  c4 = k.addc_cc(c4, l22);
  c5 = k.addc(c5, 0);
  c2 = k.add_cc(c2, l11);
  c3 = k.addc_cc(c3, l12);
  c4 = k.addc_cc(c4, 0);
  c5 = k.addc(c5, 0);
  c2 = k.add_cc(c2, l20);
  c3 = k.addc_cc(c3, l21);
  c4 = k.addc_cc(c4, 0);
  c5 = k.addc(c5, 0);
  (void)c2;

  // r = x - qt * q, three words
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
}

// r = 2^exponent mod q (fully reduced) for b_preinit = 2^(exponent >> shiftcount)
// and bit_min <= exponent >> shiftcount <= 2 bit_min - 1 (the starting power).
// Returns false, r untouched, when q lies outside the flavour's exact range.
template <int N>
KX_HD bool barrett_pow2_mod(uint32_t exponent, int96 q, int shiftcount,
                            const int192& b_preinit, int96* residue) {
  constexpr barrett_scheme S = barrett_flavour<N>::scheme;
  barrett_modulus m;
  if (!barrett_prepare<N>(q, m)) return false;
  uint32_t x[6] = {b_preinit.d0, b_preinit.d1, b_preinit.d2,
                   b_preinit.d3, b_preinit.d4, b_preinit.d5};
  uint32_t a[3];
  barrett_reduce<S>(x, m, a);
  if (S == BARRETT_C) barrett_fold_once(a, m.q);
  // the exponent's bits below the starting power, next one on top
  uint32_t bits = shiftcount > 0 ? exponent << (32 - shiftcount) : 0;
  for (int i = shiftcount; i > 0; --i) {
    barrett_square<S>(a, x);
    barrett_reduce<S>(x, m, a);
    if (S == BARRETT_C) barrett_fold_once(a, m.q);
    // a *= 2 when the bit is set, without a branch
    const int d = (int)(bits >> 31);
    bits <<= 1;
    a[2] = barrett_shl(a[2], a[1], d);
    a[1] = barrett_shl(a[1], a[0], d);
    a[0] <<= d;
    if (S == BARRETT_C) barrett_fold_once(a, m.q);
  }
  if (S != BARRETT_C) {  // A, B: a < 6q
    KX_UNROLL
    for (int i = 0; i < 5; ++i) barrett_fold_once(a, m.q);
  }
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
