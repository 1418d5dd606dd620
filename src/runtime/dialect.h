// The kernel dialect: device code is written once against these macros and
// compiled either by nvcc for GPUs or as plain C++ for the CPU device.
//
// Rules for kernel code written in this dialect:
//  - A kernel is a KX_GLOBAL void function. Its body is one or more phases;
//    each phase is a KX_FOR_EACH_THREAD(t) { ... } loop. Phases are separated
//    by KX_SYNC_THREADS(); a barrier never stands inside a thread loop.
//  - Inside a thread loop, `continue` ends the thread's share of the phase;
//    never `break` or `return` out of a thread loop.
//  - A value that one thread keeps from one phase to the next is declared
//    with KX_PER_THREAD(type, name) and accessed as KX_MINE(name, t).
//  - Shared memory: KX_SHARED(type, name, count) declares a static array,
//    kx_dynamic_shared() gives the launch's dynamic bytes. Neither holds
//    anything at a block's start (with poisoning on, the CPU device fills
//    both with garbage there). No warp-synchronous tricks: only barriers.
//  - Updates that other threads or blocks may make at the same time go
//    through the kx_atomic_* functions.
#pragma once

#include <cstdint>
#include "runtime/dialect_carry.h"

#define KX_MAX_BLOCK_THREADS 1024

#if defined(__CUDACC__)

#define KX_HD __host__ __device__ __forceinline__
#define KX_DEVICE __device__ __forceinline__
#define KX_GLOBAL __global__
// most threads per block a kernel is built for, optionally the blocks per
// multiprocessor its registers must allow: KX_GLOBAL KX_LAUNCH_BOUNDS(256, 6) void f(...)
#define KX_LAUNCH_BOUNDS(...) __launch_bounds__(__VA_ARGS__)
#define KX_BLOCK_IDX (blockIdx.x)
#define KX_BLOCK_DIM (blockDim.x)
#define KX_GRID_DIM (gridDim.x)
#define KX_SHARED(type, name, count) __shared__ type name[count]
#define KX_FOR_EACH_THREAD(t) for (unsigned t = threadIdx.x, kx_once_ = 1; kx_once_; kx_once_ = 0)
#define KX_SYNC_THREADS() __syncthreads()
#define KX_PER_THREAD(type, name) type name[1]
#define KX_MINE(name, t) name[0]

KX_DEVICE unsigned char* kx_dynamic_shared() {
  extern __shared__ unsigned char kx_dynamic_smem[];
  return kx_dynamic_smem;
}

#else  // CPU device

#define KX_HD inline
#define KX_DEVICE inline
#define KX_GLOBAL
#define KX_LAUNCH_BOUNDS(...)
#define KX_BLOCK_IDX (kx_ctx.block_idx)
#define KX_BLOCK_DIM (kx_ctx.block_dim)
#define KX_GRID_DIM (kx_ctx.grid_dim)
// one array per worker, filled with garbage at its declaration in every new
// block when poisoning is on
#define KX_SHARED(type, name, count)                     \
  static thread_local type name[count];                  \
  static thread_local unsigned long long kx_seen_##name; \
  kx_static_shared_at_block_start(name, sizeof name, &kx_seen_##name)
#define KX_FOR_EACH_THREAD(t) for (unsigned t = 0; t < kx_ctx.block_dim; ++t)
#define KX_SYNC_THREADS() ((void)0)
#define KX_PER_THREAD(type, name) type name[KX_MAX_BLOCK_THREADS]
#define KX_MINE(name, t) name[t]

// The block being executed by this worker thread (set by the CPU device).
struct kx_block_context {
  unsigned block_idx;
  unsigned block_dim;
  unsigned grid_dim;
  unsigned char* dynamic_shared;
  unsigned long long block_serial;  // differs for every block a worker runs
  bool poison_shared;
};
extern thread_local constinit kx_block_context kx_ctx;

inline unsigned char* kx_dynamic_shared() { return kx_ctx.dynamic_shared; }

// the byte static shared memory is poisoned with
#define KX_POISON_BYTE 0xA5

// Once per block and array: the GPU keeps a block's shared memory for the
// whole block (also across calls of the function that declares it), so only
// a new block sees garbage.
inline void kx_static_shared_at_block_start(void* array, unsigned long bytes,
                                            unsigned long long* seen) {
  if (*seen == kx_ctx.block_serial) return;
  *seen = kx_ctx.block_serial;
  if (kx_ctx.poison_shared) __builtin_memset(array, KX_POISON_BYTE, bytes);
}

#endif

// ---- integer and float intrinsics -------------------------------------

// high 32 bits of the 64-bit product
KX_HD uint32_t kx_umulhi(uint32_t a, uint32_t b) {
#if defined(__CUDA_ARCH__)
  return __umulhi(a, b);
#else
  return (uint32_t)(((uint64_t)a * b) >> 32);
#endif
}

// low 32 bits of the product of the low 24 bits of a and b
KX_HD uint32_t kx_umul24(uint32_t a, uint32_t b) {
#if defined(__CUDA_ARCH__)
  return __umul24(a, b);
#else
  return (a & 0xFFFFFFu) * (b & 0xFFFFFFu);
#endif
}

// bits 16..47 of the 48-bit product of the low 24 bits of a and b
KX_HD uint32_t kx_umul24hi(uint32_t a, uint32_t b) {
#if defined(__CUDA_ARCH__)
  return __umulhi(a << 8, b << 8);
#else
  return (uint32_t)(((uint64_t)(a & 0xFFFFFFu) * (b & 0xFFFFFFu)) >> 16);
#endif
}

// b with bits pos .. pos + len - 1 replaced by a's low len bits (0 < len,
// pos + len <= 32)
KX_HD uint32_t kx_bfi(uint32_t a, uint32_t b, uint32_t pos, uint32_t len) {
#if defined(__CUDA_ARCH__)
  uint32_t d;
  asm("bfi.b32 %0, %1, %2, %3, %4;" : "=r"(d) : "r"(a), "r"(b), "r"(pos), "r"(len));
  return d;
#else
  const uint32_t mask = (len >= 32 ? ~0u : (1u << len) - 1u) << pos;
  return (b & ~mask) | ((a << pos) & mask);
#endif
}

KX_HD int kx_popc(uint32_t x) {
#if defined(__CUDA_ARCH__)
  return __popc(x);
#elif defined(__POPCNT__)
  return __builtin_popcount(x);
#else
  // the portable build has no popcnt instruction, and the builtin would be a
  // library call per word: count in place
  x -= (x >> 1) & 0x55555555u;
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  return (int)((((x + (x >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
#endif
}

// leading zero bits; 32 for x = 0
KX_HD int kx_clz(uint32_t x) {
#if defined(__CUDA_ARCH__)
  return __clz(x);
#else
  return x ? __builtin_clz(x) : 32;
#endif
}

// correctly rounded IEEE single-precision division
KX_HD float kx_fdiv_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, b);
#else
  return a / b;
#endif
}

KX_HD float kx_uint2float_rn(uint32_t x) {
#if defined(__CUDA_ARCH__)
  return __uint2float_rn(x);
#else
  return (float)x;
#endif
}

// correctly rounded IEEE single-precision product, never fused with an
// addition (nvcc contracts a * b + c into one FMA unless told not to; the
// CPU device is built with -ffp-contract=off)
KX_HD float kx_fmul_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}

// truncation toward zero; x must be in [0, 2^32)
KX_HD uint32_t kx_float2uint_rz(float x) {
#if defined(__CUDA_ARCH__)
  return __float2uint_rz(x);
#else
  return (uint32_t)x;
#endif
}

// atomically add 1 to *p; returns the previous value
KX_HD uint32_t kx_atomic_inc(uint32_t* p) {
#if defined(__CUDA_ARCH__)
  return atomicAdd(p, 1u);
#else
  return __atomic_fetch_add(p, 1u, __ATOMIC_RELAXED);
#endif
}

KX_HD uint32_t kx_atomic_add(uint32_t* p, uint32_t v) {
#if defined(__CUDA_ARCH__)
  return atomicAdd(p, v);
#else
  return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
#endif
}

// ---- loop unrolling ------------------------------------------------------

// Fully unroll the next loop (fixed trip count over the words of a
// multi-word number), so the words live in registers.
#if defined(__CUDACC__) || defined(__clang__)
#define KX_UNROLL _Pragma("unroll")
#else
#define KX_UNROLL _Pragma("GCC unroll 16")
#endif
