// The exponent schedule shared by the division-free forms of
// cpu_mersenne_divides. They compute 2^-p mod q, which is 1 exactly when q
// divides 2^p - 1 (q is odd): with p = f 2^s + rest, f the leading bits,
// 2^-p = (2^-(f+1))^(2^s) 2^c with c = 2^s - rest, so the start is the
// Montgomery form of a negative power of two, 2^-(f+1) R = 2^(log2 R - f - 1),
// a shift instead of a remainder, and the s remaining steps square and
// double where c has a one. (rest = 0: start 2^-f R, c = 0.)
#pragma once

#include <cstdint>

struct pow2_plan {
  int start_exponent;  // the start is 2^start_exponent (mod q)
  int squarings;       // s
  uint32_t doublings;  // c: bit i set doubles after squaring i, counted from s - 1 down to 0
};

// lead_bits: how many leading bits of the exponent f takes at most, with
// 2^lead_bits <= log2 R so that the start exponent is not negative
inline pow2_plan plan_inverse_pow2(uint32_t exponent, int lead_bits, int r_bits) {
  const int length = 32 - __builtin_clz(exponent);
  const int s = length > lead_bits ? length - lead_bits : 0;
  const uint32_t f = exponent >> s, rest = exponent & ((1u << s) - 1);
  if (rest == 0) return {r_bits - (int)f, s, 0};
  return {r_bits - (int)f - 1, s, (1u << s) - rest};
}
