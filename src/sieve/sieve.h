// The CPU sieve: k tables of surviving class members.
#pragma once

#include <cstdint>

// Both return 0, or 1 after printing why the sieve cannot work.
int sieve_setup();
int sieve_start_class(uint32_t exp, uint64_t k_start, int n);
// n must be the class's n (that of sieve_start_class)
void sieve_next_ktab(uint32_t* ktab, int count, int n);

// Threads that sieve the class's blocks ahead of sieve_next_ktab, so that the
// caller only gathers the tables (0, the default: the caller sieves each block
// itself). The tables are the same for every count. Call it outside a class:
// it restarts nothing, the next sieve_start_class does. sieve_free ends them.
int sieve_set_helpers(int helpers);
int mod_divide(int a, int b, int c);
// The instruction set of the sieve's loops: "avx512-vbmi2" (AVX-512 with
// byte compresses), "avx512", "avx2" or "x86-64"; sieve_setup picks the
// widest this CPU runs. false (and no change) for a
// form the CPU lacks. Every form gives the same tables.
bool sieve_use_form(const char* name);
const char* sieve_form_name();
void sieve_free();  // releases block_bits and block_pattern

// Read-only views for tests and diagnostics: the odd primes 3, 5, 7, ...
// (SIEVE_PRIMES_UPPER + SIEVE_PRIMES_EXTRA of them, after sieve_setup) and
// the sieving primes of the class opened last (its first n entries).
const int32_t* sieve_view_prime_table();
const int32_t* sieve_view_prime_list();
