// The starting power shared by all trial-factoring kernels (host side).
#pragma once

#include <cstdint>

// p = e * 2^shiftcount + (p mod 2^shiftcount) with
// max(20, bit_min) <= e <= 2 * max(20, bit_min) - 1; b_preinit = 2^e.
void starting_power(uint32_t exponent, int bit_min, int* shiftcount, int* e);
