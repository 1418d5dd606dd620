// The GPU sieve: host set-up and the launches of its three kernels.
#pragma once

#include <cstdint>

#include "runtime/runtime_types.h"

struct mystuff_t;

void gpusieve_setup(mystuff_t* mystuff);
void tiny_soe(uint32_t n, uint32_t* out);
void gpusieve_init_exponent(mystuff_t* mystuff);
void gpusieve_init_class(mystuff_t* mystuff, uint64_t k_start);
// CalcBitToClear for a later segment starting at k_base, then a device wait
void gpusieve_next_segment(mystuff_t* mystuff, uint64_t k_base);
// SegSieve over `bits` positions, then a device wait
void gpusieve_segment(mystuff_t* mystuff, uint32_t bits);
uint32_t gpusieve_rows();  // R
// Releases the device buffers and returns the module to its initial state
// (a later gpusieve_setup builds everything anew).
void gpusieve_free(mystuff_t* mystuff);

// bytes uploaded to d_pinfo and d_rowinfo by the last set-up
uint32_t gpusieve_pinfo_bytes();
uint32_t gpusieve_rowinfo_bytes();
