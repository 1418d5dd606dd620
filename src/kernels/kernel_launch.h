// Launch of a trial-factoring kernel by its id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime_types.h"

// One launch of k-table kernel `kernel` (1..9) on `stream`, of sieve-bit
// kernel `kernel` (10..17) on the default stream; 2^e is the stage's starting
// power. Anything else is refused.
rt_error launch_ktab_kernel(int kernel, unsigned blocks, rt_stream stream, uint32_t exponent,
                            uint64_t k_base, uint32_t* k_tab, int shiftcount, int e,
                            uint32_t* res, int bit_min);
rt_error launch_gs_kernel(int kernel, unsigned blocks, size_t shared_bytes, uint32_t exponent,
                          uint64_t k_base, uint32_t* bit_array, uint32_t bits_per_block,
                          int shiftcount, int e, uint32_t* res, int bit_min);
