/*
 * Works out with GMP what the kernel tests compare against: candidates, modular powers,
 * brute-force factor lists, and conversions between big integers and little-endian word arrays.
 */
#include "support/gmp_oracle.h"

namespace oracle {

mpz_class from_u64(uint64_t v) {
  // Goes in as two 32-bit halves, because unsigned long need not hold 64 bits on every platform.
  mpz_class r = (unsigned long)(v >> 32);
  r <<= 32;
  r += (unsigned long)(v & 0xFFFFFFFFu);
  return r;
}

mpz_class candidate_q(uint32_t p, const mpz_class& k) { return 2 * k * p + 1; }

mpz_class pow2_mod(uint32_t p, const mpz_class& q) {
  mpz_class r, two = 2, e = (unsigned long)p;
  mpz_powm(r.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), q.get_mpz_t());
  return r;
}

bool divides_mersenne(uint32_t p, const mpz_class& q) { return q > 1 && pow2_mod(p, q) == 1; }

std::vector<uint64_t> factor_ks(uint32_t p, uint64_t k_first, uint64_t k_last) {
  std::vector<uint64_t> ks;
  for (uint64_t k = k_first;; ++k) {
    if (divides_mersenne(p, candidate_q(p, from_u64(k)))) ks.push_back(k);
    // Tested after the body, so k_last = 2^64 - 1 ends the loop before ++k can wrap; k_first must
    // not exceed k_last.
    if (k == k_last) break;
  }
  return ks;
}

mpz_class from_words(const uint32_t* words, int n, int bits) {
  mpz_class r = 0;
  for (int i = n - 1; i >= 0; --i) {
    r <<= bits;
    r += (unsigned long)words[i];
  }
  return r;
}

void to_words(const mpz_class& v, uint32_t* words, int n, int bits) {
  mpz_class x = v;
  const mpz_class mask = (mpz_class(1) << bits) - 1;
  for (int i = 0; i < n; ++i) {
    mpz_class w = x & mask;
    words[i] = (uint32_t)w.get_ui();
    x >>= bits;
  }
}

int96 to_int96(const mpz_class& v) {
  int96 r;
  // &r.d0 is used as a three-word array, so the members of int96 must lie in order from the lowest
  // word.
  to_words(v, &r.d0, 3, 32);
  return r;
}

int72 to_int72(const mpz_class& v) {
  int72 r;
  to_words(v, &r.d0, 3, 24);
  return r;
}

}  // namespace oracle
