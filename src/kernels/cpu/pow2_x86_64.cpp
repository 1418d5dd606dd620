// cpu_mersenne_divides for every x86-64 CPU: 2^p mod q by Montgomery
// multiplication with R = 2^128 over two 64-bit words (unsigned __int128
// products, reduction a word at a time), four candidates interleaved so that
// a core overlaps their multiplications.
//
// Bounds. REDC(T) = (T + m q) / R with m = -T q^-1 mod R is an integer
// congruent to T / R and below T / R + q. Values a < 4q are kept between
// steps: a^2 < 16 q^2 < q R (q < 2^96), so REDC(a^2) < 16 q^2 / R + q < 2q,
// and a doubling leaves 2 REDC(a^2) < 4q < 2^98: no comparison and no
// subtraction inside the loop. The start M(2^f) = 2^f R mod q comes from two
// exact 128-bit remainders; the end REDC(a) of a < 4q is at most q and is
// congruent to 2^p, so it equals 1 exactly when q divides 2^p - 1.
#include "kernels/cpu/montgomery64.h"
#include "kernels/cpu/cpu_pow2_variants.h"

namespace {

constexpr int kLanes = 4;

// r[l] = 2^exponent mod q[l], exponent >= 1; r[l] is fully reduced except
// that it may equal q[l] (residue 0).
void pow2_mod(uint32_t exponent, const u128* q, u128* r) {
  // f: the leading five bits of the exponent (all of it when shorter), the
  // remaining `bits` bits are squarings
  int bits = 31 - __builtin_clz(exponent);
  bits = bits > 4 ? bits - 4 : 0;
  const uint32_t f = exponent >> bits;
  uint64_t q0[kLanes], q1[kLanes], n[kLanes];
  u128 a[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    q0[l] = (uint64_t)q[l];
    q1[l] = (uint64_t)(q[l] >> 64);
    n[l] = mont_neg_inverse(q0[l]);
    const u128 r_mod_q = (0 - q[l]) % q[l];  // 2^128 mod q, below 2^96
    a[l] = (r_mod_q << f) % q[l];            // M(2^f), f <= 31
  }
  for (int bit = bits - 1; bit >= 0; --bit) {
    const u128 doubling = 0 - (u128)((exponent >> bit) & 1);  // all ones or zero
    for (int l = 0; l < kLanes; ++l) {
      const u128 s = mont_square(a[l], q0[l], q1[l], n[l]);
      a[l] = s + (s & doubling);
    }
  }
  for (int l = 0; l < kLanes; ++l)
    r[l] = mont_redc((uint64_t)a[l], (uint64_t)(a[l] >> 64), 0, q0[l], q1[l], n[l]);
}

uint32_t divides(uint32_t exponent, const u128* q, unsigned n) {
  uint32_t found = 0;
  for (unsigned first = 0; first < n; first += kLanes) {
    u128 lanes[kLanes], r[kLanes];
    for (unsigned l = 0; l < kLanes; ++l) lanes[l] = first + l < n ? q[first + l] : 3;
    pow2_mod(exponent, lanes, r);
    for (unsigned l = 0; l < kLanes && first + l < n; ++l)
      found |= (uint32_t)(r[l] == 1) << (first + l);
  }
  return found;
}

bool always() { return true; }

}  // namespace

extern const cpu_pow2_variant cpu_pow2_x86_64 = {"x86-64", always, divides};
