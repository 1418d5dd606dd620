// Class runs: one residue class of k on the device.
#pragma once

#include <cstdint>

struct mystuff_t;

// kernel ids 1..9, CPU sieve and stream pipeline
int tf_class(mystuff_t* mystuff, uint64_t k_min, uint64_t k_max, int kernel);
// kernel ids 10..17, GPU sieve
int tf_class_gs(mystuff_t* mystuff, uint64_t k_min, uint64_t k_max, int kernel);
// dynamic shared memory per block of the _gs kernels, in bytes
uint32_t gs_dynamic_shared_bytes(int gpu_sieve_primes, uint32_t process_size);
