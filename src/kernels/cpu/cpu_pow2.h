// The CPU device's own test of trial-factoring candidates: which q divide
// 2^p - 1. Several instruction-set forms exist side by side (cpu_pow2_variants.h);
// the fastest one this CPU supports is chosen once, or the one that
// KORVEX_CPU_DEVICE's isa key names.
#pragma once

#include <cstdint>

// candidates per call at most: a mask's bits
constexpr unsigned kCpuPow2MaxCandidates = 64;

// Bit i of the result is set when q[i] divides 2^exponent - 1; n <= 64, every q[i] odd, 1 < q[i] <
// 2^96.
uint64_t cpu_mersenne_divides(uint32_t exponent, const unsigned __int128* q, unsigned n);
// Bit i set when q = 2 k exponent + 1, k = k_base + k_index[i] NUM_CLASSES,
// divides 2^exponent - 1, for 1 < q < 2^96 (other lanes are never set); n <= 64.
uint64_t cpu_mersenne_divides_k(uint32_t exponent, uint64_t k_base, const uint32_t* k_index,
                                unsigned n);
const char* cpu_pow2_variant_name();
