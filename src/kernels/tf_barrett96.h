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
#include "kernels/tf_common.h"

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

// a < b for three-word values
KX_HD bool barrett_less(const uint32_t a[3], const uint32_t b[3]) {
  if (a[2] != b[2]) return a[2] < b[2];
  if (a[1] != b[1]) return a[1] < b[1];
  return a[0] < b[0];
}

// a -= b (three words, modulo 2^96)
KX_HD void barrett_sub(uint32_t a[3], const uint32_t b[3]) {
  uint64_t d = (uint64_t)a[0] - b[0];
  a[0] = (uint32_t)d;
  d = (uint64_t)a[1] - b[1] - (uint32_t)(d >> 63);
  a[1] = (uint32_t)d;
  a[2] = a[2] - b[2] - (uint32_t)(d >> 63);
}

// ---- the reciprocal ----------------------------------------------------------

// u = floor(2^191 / v) for 2^95 < v < 2^96, by long division in 32-bit
// digits: each digit estimate from the top two remainder words over v[2]
// (>= 2^31) is at most 2 too large, and the add-back loop corrects it.
KX_HD void barrett_reciprocal(const uint32_t v[3], uint32_t u[3]) {
  uint32_t r[4] = {0, 0, 0, 0x80000000u};  // floor(2^191 / 2^64)
  for (int i = 2; i >= 0; --i) {
    uint64_t qhat = ((((uint64_t)r[3]) << 32) | r[2]) / v[2];
    if (qhat > 0xFFFFFFFFu) qhat = 0xFFFFFFFFu;
    const uint32_t qd = (uint32_t)qhat;
    // r -= qd * v over four words; borrow < 0 marks a negative remainder
    uint32_t lo, hi;
    int64_t acc = 0;
    uint32_t carry = 0;
    for (int j = 0; j < 3; ++j) {
      mul_wide32(qd, v[j], lo, hi);
      const uint64_t prod = (uint64_t)lo + carry;
      carry = hi + (uint32_t)(prod >> 32);
      acc += (int64_t)r[j] - (int64_t)(uint32_t)prod;
      r[j] = (uint32_t)acc;
      acc >>= 32;
    }
    acc += (int64_t)r[3] - (int64_t)carry;
    r[3] = (uint32_t)acc;
    bool negative = acc < 0;
    uint32_t digit = qd;
    while (negative) {
      --digit;
      uint64_t s = 0;
      for (int j = 0; j < 3; ++j) {
        s += (uint64_t)r[j] + v[j];
        r[j] = (uint32_t)s;
        s >>= 32;
      }
      s += r[3];
      r[3] = (uint32_t)s;
      negative = (s >> 32) == 0;  // no carry out: still below zero
    }
    u[i] = digit;
    r[3] = r[2];
    r[2] = r[1];
    r[1] = r[0];
    r[0] = 0;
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
  uint32_t l01, h01, l02, h02, l12, h12;
  mul_wide32(a[0], a[1], l01, h01);
  mul_wide32(a[0], a[2], l02, h02);
  mul_wide32(a[1], a[2], l12, h12);
  // cross products a0a1 * 2^32 + a0a2 * 2^64 + a1a2 * 2^96 in words 1..4
  uint64_t s = (uint64_t)h01 + l02;
  const uint32_t c2 = (uint32_t)s;
  s = (s >> 32) + h02 + l12;
  const uint32_t c3 = (uint32_t)s;
  s = (s >> 32) + h12;
  const uint32_t c4 = (uint32_t)s;  // the sum is below 2^128: no fifth word
  uint32_t l00, h00, l11, h11, l22, h22;
  mul_wide32(a[0], a[0], l00, h00);
  mul_wide32(a[1], a[1], l11, h11);
  if (S == BARRETT_A) {
    l22 = a[2] * a[2];
    h22 = 0;
  } else {
    mul_wide32(a[2], a[2], l22, h22);
  }
  // x = 2 * cross + diagonal
  x[0] = l00;
  s = (uint64_t)h00 + (l01 << 1);
  x[1] = (uint32_t)s;
  s = (s >> 32) + l11 + barrett_shr(c2, l01, 31);
  x[2] = (uint32_t)s;
  s = (s >> 32) + h11 + barrett_shr(c3, c2, 31);
  x[3] = (uint32_t)s;
  s = (s >> 32) + l22 + barrett_shr(c4, c3, 31);
  x[4] = (uint32_t)s;
  x[5] = S == BARRETT_A ? 0 : (uint32_t)(s >> 32) + h22 + (c4 >> 31);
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
  uint32_t lo, hi;
  // qt = top three words of xh * u without the two lowest columns
  uint64_t c = 0;  // column 2: only its carry is needed
  mul_wide32(xh[0], u[1], lo, hi);
  c += hi;
  mul_wide32(xh[1], u[0], lo, hi);
  c += hi;
  uint32_t l02, h02, l11, h11, l20, h20;
  mul_wide32(xh[0], u[2], l02, h02);
  mul_wide32(xh[1], u[1], l11, h11);
  mul_wide32(xh[2], u[0], l20, h20);
  c += (uint64_t)l02 + l11 + l20;
  c = (c >> 32) + h02 + h11 + h20;  // column 3
  uint32_t l12, h12, l21, h21, l22, h22;
  mul_wide32(xh[1], u[2], l12, h12);
  mul_wide32(xh[2], u[1], l21, h21);
  c += (uint64_t)l12 + l21;
  uint32_t qt[3];
  qt[0] = (uint32_t)c;
  mul_wide32(xh[2], u[2], l22, h22);
  c = (c >> 32) + h12 + h21 + l22;  // column 4
  qt[1] = (uint32_t)c;
  qt[2] = (uint32_t)(c >> 32) + h22;

  // low three words of qt * q
  const uint32_t* q = m.q;
  uint32_t p[3];
  uint32_t l00, h00, l01, h01, l10, h10;
  mul_wide32(qt[0], q[0], l00, h00);
  mul_wide32(qt[0], q[1], l01, h01);
  mul_wide32(qt[1], q[0], l10, h10);
  p[0] = l00;
  c = (uint64_t)h00 + l01 + l10;
  p[1] = (uint32_t)c;
  p[2] = (uint32_t)(c >> 32) + h01 + h10 + qt[0] * q[2] + qt[1] * q[1] + qt[2] * q[0];

  r[0] = x[0];
  r[1] = x[1];
  r[2] = x[2];
  barrett_sub(r, p);
}

// r -= q while r >= q (at most `times` subtractions)
KX_HD void barrett_fold(uint32_t r[3], const uint32_t q[3], int times) {
  for (int i = 0; i < times; ++i)
    if (!barrett_less(r, q)) barrett_sub(r, q);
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
  if (S == BARRETT_C) barrett_fold(a, m.q, 1);
  for (int bit = shiftcount - 1; bit >= 0; --bit) {
    barrett_square<S>(a, x);
    barrett_reduce<S>(x, m, a);
    if (S == BARRETT_C) barrett_fold(a, m.q, 1);
    // a *= 2 when the bit is set, without a branch
    const uint32_t d = (exponent >> bit) & 1;
    a[2] = (a[2] << d) | ((a[1] >> 31) & d);
    a[1] = (a[1] << d) | ((a[0] >> 31) & d);
    a[0] <<= d;
    if (S == BARRETT_C) barrett_fold(a, m.q, 1);
  }
  barrett_fold(a, m.q, S == BARRETT_C ? 0 : 5);  // A, B: a < 6q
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
