// The CPU sieve: k tables of surviving class members.
#pragma once

#include <cstdint>

// Both return 0, or 1 after printing why the sieve cannot work.
int sieve_setup();
int sieve_start_class(uint32_t exp, uint64_t k_start, int n);
void sieve_next_ktab(uint32_t* ktab, int count, int n);
int mod_divide(int a, int b, int c);
void sieve_free();  // releases block_bits and block_pattern

// Read-only views for tests and diagnostics: the odd primes 3, 5, 7, ...
// (SIEVE_PRIMES_UPPER + SIEVE_PRIMES_EXTRA of them, after sieve_setup) and
// the sieving primes of the class opened last (its first n entries).
const int32_t* sieve_view_prime_table();
const int32_t* sieve_view_prime_list();
