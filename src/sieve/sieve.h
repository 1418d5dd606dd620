// The CPU sieve: k tables of surviving class members.
#pragma once

#include <cstdint>

void sieve_setup();
void sieve_start_class(uint32_t exp, uint64_t k_start, int n);
void sieve_next_ktab(uint32_t* ktab, int count, int n);
int mod_divide(int a, int b, int c);
void sieve_free();  // releases block_bits and block_pattern
