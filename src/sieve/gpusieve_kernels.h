// The three device kernels of the GPU sieve (launched by gpusieve.cpp).
#pragma once

#include <cstdint>

#include "core/int_types.h"
#include "runtime/dialect.h"

// Per exponent: the second word of every pair i (5 <= i < d) of the rowinfo
// pair table becomes (2 * 4620 * exponent)^-1 mod P[i]. Grid R + 1 blocks.
KX_GLOBAL void CalcModularInverses(uint32_t exponent, int32_t* rowinfo);

// Per segment: the first position of every sieving prime for k_base, into
// the device bits of the row position words and into the reserved words.
KX_GLOBAL void CalcBitToClear(uint32_t exponent, int96 k_base, int32_t* rowinfo, uint8_t* pinfo);

// Block j sieves positions B j .. B j + B - 1 (B = GS_BLOCK_BITS) in shared
// memory and writes them to bit_array at byte B / 8 j (bit i % 8 of byte
// i / 8, set = survivor).
KX_GLOBAL void SegSieve(uint8_t* bit_array, uint8_t* pinfo, uint32_t rows);

// Positions per SegSieve block: four times 65536, so a prime's set-up (its
// first position in the block) is paid once for 262144 positions; 32 KiB of
// shared memory. The bit array and every segment are whole 2^20 bits.
constexpr uint32_t GS_BLOCK_BITS = 262144;
