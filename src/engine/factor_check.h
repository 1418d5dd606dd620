// The host's own check of a factor a device reports, before it is written
// anywhere: a GPU with a fault must not put a false factor into the results.
// The arithmetic is plain C++ on unsigned __int128, sharing nothing with the
// kernels, so a fault in their arithmetic cannot hide itself here.
#pragma once

#include <cstdint>

using u128 = unsigned __int128;

// 2^p mod q, for 1 < q < 2^127.
u128 host_pow2_mod(uint32_t p, u128 q);

// q = 2kp + 1 with k >= 1 in the residue class of class_k modulo NUM_CLASSES,
// and q divides 2^p - 1. False for q >= 2^127 (no kernel reports such a q).
bool host_verify_factor(uint32_t p, uint64_t class_k, u128 q);

// The value of a result slot: words most significant first, each holding
// limb_bits bits (24 for kernel 71bit_mul24, 32 for every other kernel).
u128 result_slot_value(uint32_t hi, uint32_t mid, uint32_t lo, int limb_bits);

// Decimal text of v; buffer of at least 40 bytes.
void u128_to_decimal(u128 v, char* buffer);
