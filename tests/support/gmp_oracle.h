// Independent oracle for the kernel tests: big-integer arithmetic by GMP.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <vector>

#include "core/int_types.h"

namespace oracle {

// q = 2 * k * p + 1
mpz_class candidate_q(uint32_t p, const mpz_class& k);
// 2^p mod q
mpz_class pow2_mod(uint32_t p, const mpz_class& q);
// q divides 2^p - 1
bool divides_mersenne(uint32_t p, const mpz_class& q);
// every k in [k_first, k_last] whose q = 2kp + 1 divides 2^p - 1 (brute force)
std::vector<uint64_t> factor_ks(uint32_t p, uint64_t k_first, uint64_t k_last);

mpz_class from_u64(uint64_t v);
// value of n words of `bits` bits each, least significant first
mpz_class from_words(const uint32_t* words, int n, int bits);
// the low n * bits bits of v as n words, least significant first
void to_words(const mpz_class& v, uint32_t* words, int n, int bits);

inline mpz_class to_mpz(int96 x) { return from_words(&x.d0, 3, 32); }
inline mpz_class to_mpz(int72 x) { return from_words(&x.d0, 3, 24); }
inline mpz_class to_mpz(int192 x) { return from_words(&x.d0, 6, 32); }
inline mpz_class to_mpz(int144 x) { return from_words(&x.d0, 6, 24); }
int96 to_int96(const mpz_class& v);
int72 to_int72(const mpz_class& v);

}  // namespace oracle
