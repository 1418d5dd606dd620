// Build constants of korvex: fixed when the program is built and printed in
// the start-up report.
#pragma once

#define PROGRAM_VERSION "0.23.4"
#define PROGRAM_NAME "korvex"

// Toolkit the binary is built against. The CPU-device build stands in for
// runtime 9.0; the CUDA build reports the toolkit actually used.
#if defined(KORVEX_CUDA)
#include <cuda_runtime_api.h>
#define CUDA_TOOLKIT_VERSION CUDART_VERSION
#else
#define CUDA_TOOLKIT_VERSION 9000
#endif

#define THREADS_PER_BLOCK 256

#define MORE_CLASSES
#define NUM_CLASSES 4620           // 4 * 3 * 5 * 7 * 11
#define NUM_CANDIDATE_CLASSES 960  // classes that can hold factors for p > 11

// CPU sieve
#define SIEVE_SIZE_LIMIT 32  // KiB
#define SIEVE_SIZE 193154    // 2 * 13 * 17 * 19 * 23 positions per block
#define SIEVE_SPLIT 250
#define SIEVE_PRIMES_MIN 2000
#define SIEVE_PRIMES_DEFAULT 25000
#define SIEVE_PRIMES_UPPER 200000
#define SIEVE_PRIMES_EXTRA 25

// result buffer: word 0 counts factors, ten slots of three words follow
#define RES_WORDS 32
#define RES_MAX_FACTORS 10

#define STAGE_K_RANGE_LIMIT 1155000000000ULL  // 4620 * 250000000

// pointer width of this build, shown in the banner
#define BUILD_WIDTH_BITS (int)(sizeof(void*) * 8)
