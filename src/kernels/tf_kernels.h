// The seventeen trial-factoring kernels and the host side of their start.
#pragma once

#include <cstdint>

#include "core/int_types.h"
#include "runtime/dialect.h"

// Starting power shared by all kernels: p = e * 2^shiftcount + (p mod 2^shiftcount)
// with max(20, bit_min) <= e <= 2 * max(20, bit_min) - 1; b_preinit = 2^e.
void starting_power(uint32_t exponent, int bit_min, int* shiftcount, int* e);

// k-table kernels (ids 1..9): thread t tests k = k_base + k_tab[t] * 4620
KX_GLOBAL void korvex_71(uint32_t exponent, int72 k_base, uint32_t* k_tab, int shiftcount,
                         int144 b_preinit, uint32_t* RES);
// From here to korvex_barrett79 the parameter lists are identical, so one function pointer type
// fits these five; korvex_71 needs its own, as it takes int72 and int144 where they take int96 and
// int192.
KX_GLOBAL void korvex_75(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                         int192 b_preinit, uint32_t* RES);
// The product k_tab[t] * 4620 outgrows 32 bits once k_tab[t] reaches 929647, so it has to be
// formed in a wider type before k_base is added. Since the steps are multiples of 4620, the k of
// one call share the remainder of k_base modulo 4620.
KX_GLOBAL void korvex_95(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                         int192 b_preinit, uint32_t* RES);
// Worked example of the starting power: for exponent 1000003 and bit_min 70, e must lie in
// 70..139. Shifting right by 13 gives 122, so shiftcount is 13, b_preinit is 2^122 and the low 13
// bits hold 579, as 122 * 8192 + 579 = 1000003. The range spans one doubling, so just one shift
// fits.
KX_GLOBAL void korvex_barrett76(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES);
KX_GLOBAL void korvex_barrett77(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES);
KX_GLOBAL void korvex_barrett79(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES);
// This kernel and the next two take one more int after RES, so a call through the pointer type of
// the shorter list would leave bit_min_minus_63 unset.
KX_GLOBAL void korvex_barrett87(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES, int bit_min_minus_63);
KX_GLOBAL void korvex_barrett88(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES, int bit_min_minus_63);
KX_GLOBAL void korvex_barrett92(uint32_t exponent, int96 k_base, uint32_t* k_tab, int shiftcount,
                                int192 b_preinit, uint32_t* RES, int bit_min_minus_63);

// sieve-bit kernels (ids 10..17): bit i of bit_array stands for k = k_base + i * 4620;
// block b tests the surviving bits b * bits_per_block ... (b + 1) * bits_per_block - 1
KX_GLOBAL void korvex_75_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                            uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                            uint32_t* RES);
// Example with bits_per_block 8192: block 2 covers bits 16384 to 24575, and its first bit stands
// for k_base + 16384 * 4620 = k_base + 75694080. A bit's index alone fixes its k, so the array
// must start at the bit for k_base.
KX_GLOBAL void korvex_95_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                            uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                            uint32_t* RES);
KX_GLOBAL void korvex_barrett76_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES);
KX_GLOBAL void korvex_barrett77_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES);
KX_GLOBAL void korvex_barrett79_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES);
// As in the k-table group, the 87, 88 and 92 variants end with bit_min_minus_63. Of the k-table
// kernels only korvex_71 has no _gs counterpart.
KX_GLOBAL void korvex_barrett87_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES, int bit_min_minus_63);
KX_GLOBAL void korvex_barrett88_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES, int bit_min_minus_63);
KX_GLOBAL void korvex_barrett92_gs(uint32_t exponent, int96 k_base, uint32_t* bit_array,
                                   uint32_t bits_per_block, int shiftcount, int192 b_preinit,
                                   uint32_t* RES, int bit_min_minus_63);
