// The CPU device's form of SegSieve: the same bits from the same primes and
// first positions, shaped for a CPU core instead of 256 threads. A block
// starts from the small primes' wheels (a shifted copy per wheel instead of
// a bit clear per multiple), every other prime's first position in the block
// comes from a pass over flat arrays that the compiler vectorizes, and the
// primes above the block size (at most one hit) clear only where they hit.
// Built for the CPU device only; gpusieve.cpp chooses the form per segment.
#pragma once

#include <cstdint>

#include "core/int_types.h"

// The GPU sieve's sieving primes P[5] .. P[d - 1] (13 onwards) as flat
// arrays; entry i is P[5 + i].
struct gs_cpu_primes {
  uint32_t* prime;
  uint32_t* recip;   // ceil(2^32 / p)
  uint32_t* first;   // first position in the current segment
  uint32_t count;    // d - 5
  uint32_t single;   // first entry whose prime exceeds a block (at most one hit)
  bool vector_hits;  // AVX-512 lists the hits of the larger several-hit primes
};

// words of device memory that the arrays of `count` primes take
uint32_t gs_cpu_primes_words(uint32_t count);
// Lays the arrays out in `words` (device memory of gs_cpu_primes_words) and
// fills prime and recip from primes[5 ..]; vector_hits where the CPU has
// AVX-512 and the device's sieve_isa allows it.
gs_cpu_primes gs_cpu_primes_build(uint32_t* words, const uint32_t* primes, uint32_t count);

// Per segment: first[i] for k_base, with the inverses of the rowinfo pairs
// (CalcModularInverses). Grid ceil(count / 256) blocks.
void CpuSieveFirstPositions(uint32_t exponent, int96 k_base, const int32_t* rowinfo,
                            gs_cpu_primes primes);

// Block j: the GS_BLOCK_BITS positions from GS_BLOCK_BITS j into bit_array,
// bit for bit what SegSieve writes.
void CpuSegSieve(uint8_t* bit_array, gs_cpu_primes primes);
