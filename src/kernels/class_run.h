// Class runs: one residue class of k on the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime_types.h"

struct mystuff_t;

// kernel ids 1..9, CPU sieve and stream pipeline
int tf_class(mystuff_t* mystuff, uint64_t k_min, uint64_t k_max, int kernel);
// kernel ids 10..17, GPU sieve
int tf_class_gs(mystuff_t* mystuff, uint64_t k_min, uint64_t k_max, int kernel);
// dynamic shared memory per block of the _gs kernels, in bytes
uint32_t gs_dynamic_shared_bytes(int gpu_sieve_primes, uint32_t process_size);

// One launch of k-table kernel `kernel` (1..9) on `stream`, of sieve-bit
// kernel `kernel` (10..17) on the default stream; 2^e is the stage's starting
// power. Anything else is refused.
rt_error launch_ktab_kernel(int kernel, unsigned blocks, rt_stream stream, uint32_t exponent,
                            uint64_t k_base, uint32_t* k_tab, int shiftcount, int e,
                            uint32_t* res, int bit_min);
rt_error launch_gs_kernel(int kernel, unsigned blocks, size_t shared_bytes, uint32_t exponent,
                          uint64_t k_base, uint32_t* bit_array, uint32_t bits_per_block,
                          int shiftcount, int e, uint32_t* res, int bit_min);
