// Independent helpers for the sieve tests: a plain Eratosthenes prime list,
// first hits from GMP inverses and a byte-per-position sieve of a class.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <vector>

namespace sieve_oracle {

// all primes below limit (2 included)
inline std::vector<uint32_t> primes_below(uint32_t limit) {
  std::vector<bool> composite(limit, false);
  std::vector<uint32_t> out;
  for (uint64_t i = 2; i < limit; ++i) {
    if (composite[i]) continue;
    out.push_back((uint32_t)i);
    for (uint64_t j = i * i; j < limit; j += i) composite[j] = true;
  }
  return out;
}

// smallest s >= 0 with p | 2 exp (k_base + 4620 s) + 1 (p odd, p not dividing 2 exp 4620)
inline uint64_t first_hit(uint64_t exp, uint64_t k_base, uint64_t p) {
  mpz_t a, b, m;
  mpz_inits(a, b, m, nullptr);
  mpz_set_ui(m, p);
  mpz_set_ui(a, 2 * 4620);
  mpz_mul_ui(a, a, exp);
  if (!mpz_invert(a, a, m)) std::abort();
  mpz_set_ui(b, k_base);
  mpz_mul_ui(b, b, 2 * exp);
  mpz_add_ui(b, b, 1);
  mpz_neg(b, b);
  mpz_mul(b, b, a);
  mpz_mod(b, b, m);
  const uint64_t s = mpz_get_ui(b);
  mpz_clears(a, b, m, nullptr);
  return s;
}

// survivor flags of positions 0 .. count-1 of the class starting at k_base
inline std::vector<uint8_t> sieve_positions(uint64_t exp, uint64_t k_base,
                                            const std::vector<uint32_t>& primes, uint64_t count) {
  std::vector<uint8_t> alive(count, 1);
  for (uint32_t p : primes)
    for (uint64_t s = first_hit(exp, k_base, p); s < count; s += p) alive[s] = 0;
  return alive;
}

// q = 2 exp k + 1 has a divisor among primes (direct trial division)
inline bool has_divisor(uint64_t exp, uint64_t k, const std::vector<uint32_t>& primes) {
  const unsigned __int128 q = (unsigned __int128)2 * exp * k + 1;
  for (uint32_t p : primes)
    if (q % p == 0) return true;
  return false;
}

}  // namespace sieve_oracle
