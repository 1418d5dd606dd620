// Carry-chain primitives of the kernel dialect: 32-bit add, subtract and
// multiply-add with the carry (or borrow) flag. On a GPU each call is one
// PTX instruction and the flag is the hardware's CC.CF; on the CPU device
// each is exact C++ and the flag is the chain's `cf`.
//
// Rule: a chain (one kx_carry and the calls that pass the flag on) is
// written inside one function, with no other chain interleaved, so nothing
// the compiler may move can stand between a flag's producer and its user.
// Calls without .cc leave the flag as it is.
#pragma once

#include <cstdint>

struct kx_carry {
#if !defined(__CUDA_ARCH__)
  uint32_t cf = 0;  // 0 or 1
#endif

#if defined(__CUDA_ARCH__)
#define KX_CARRY2(name, op)                                          \
  __device__ __forceinline__ uint32_t name(uint32_t a, uint32_t b) { \
    uint32_t d;                                                      \
    asm volatile(op " %0, %1, %2;" : "=r"(d) : "r"(a), "r"(b));      \
    return d;                                                        \
  }
#define KX_CARRY3(name, op)                                                      \
  __device__ __forceinline__ uint32_t name(uint32_t a, uint32_t b, uint32_t c) { \
    uint32_t d;                                                                  \
    asm volatile(op " %0, %1, %2, %3;" : "=r"(d) : "r"(a), "r"(b), "r"(c));      \
    return d;                                                                    \
  }
  KX_CARRY2(add_cc, "add.cc.u32")          // a + b, carry out
  KX_CARRY2(addc_cc, "addc.cc.u32")        // a + b + carry, carry out
  KX_CARRY2(addc, "addc.u32")              // a + b + carry
  KX_CARRY2(sub_cc, "sub.cc.u32")          // a - b, borrow out
  KX_CARRY2(subc_cc, "subc.cc.u32")        // a - b - borrow, borrow out
  KX_CARRY2(subc, "subc.u32")              // a - b - borrow
  KX_CARRY3(mad_lo_cc, "mad.lo.cc.u32")    // lo(a * b) + c, carry out
  KX_CARRY3(madc_lo_cc, "madc.lo.cc.u32")  // lo(a * b) + c + carry, carry out
  KX_CARRY3(madc_lo, "madc.lo.u32")        // lo(a * b) + c + carry
  KX_CARRY3(mad_hi_cc, "mad.hi.cc.u32")    // hi(a * b) + c, carry out
  KX_CARRY3(madc_hi_cc, "madc.hi.cc.u32")  // hi(a * b) + c + carry, carry out
  KX_CARRY3(madc_hi, "madc.hi.u32")        // hi(a * b) + c + carry
#undef KX_CARRY2
#undef KX_CARRY3
#else
  uint32_t add_cc(uint32_t a, uint32_t b) { return take(uint64_t{a} + b); }
  uint32_t addc_cc(uint32_t a, uint32_t b) { return take(uint64_t{a} + b + cf); }
  uint32_t addc(uint32_t a, uint32_t b) const { return a + b + cf; }
  uint32_t sub_cc(uint32_t a, uint32_t b) { return take_borrow(uint64_t{a} - b); }
  uint32_t subc_cc(uint32_t a, uint32_t b) { return take_borrow(uint64_t{a} - b - cf); }
  uint32_t subc(uint32_t a, uint32_t b) const { return a - b - cf; }
  uint32_t mad_lo_cc(uint32_t a, uint32_t b, uint32_t c) { return take(uint64_t{a * b} + c); }
  uint32_t madc_lo_cc(uint32_t a, uint32_t b, uint32_t c) { return take(uint64_t{a * b} + c + cf); }
  uint32_t madc_lo(uint32_t a, uint32_t b, uint32_t c) const { return a * b + c + cf; }
  uint32_t mad_hi_cc(uint32_t a, uint32_t b, uint32_t c) { return take(uint64_t{hi(a, b)} + c); }
  uint32_t madc_hi_cc(uint32_t a, uint32_t b, uint32_t c) {
    return take(uint64_t{hi(a, b)} + c + cf);
  }
  uint32_t madc_hi(uint32_t a, uint32_t b, uint32_t c) const { return hi(a, b) + c + cf; }

 private:
  static uint32_t hi(uint32_t a, uint32_t b) { return (uint32_t)((uint64_t{a} * b) >> 32); }
  uint32_t take(uint64_t s) {
    cf = (uint32_t)(s >> 32);
    return (uint32_t)s;
  }
  uint32_t take_borrow(uint64_t d) {
    cf = (uint32_t)(d >> 63);
    return (uint32_t)d;
  }
#endif
};

// a * b + c in 64 bits (never overflows: (2^32 - 1)^2 + 2^32 - 1 < 2^64 for
// a 32-bit c; a 64-bit c wraps modulo 2^64). One IMAD.WIDE on a GPU, whose
// 64-bit addend takes a column's carry word for free.
#if defined(__CUDA_ARCH__)
__device__ __forceinline__ uint64_t kx_mad_wide(uint32_t a, uint32_t b, uint64_t c) {
  uint64_t d;
  asm("mad.wide.u32 %0, %1, %2, %3;" : "=l"(d) : "r"(a), "r"(b), "l"(c));
  return d;
}
#else
inline uint64_t kx_mad_wide(uint32_t a, uint32_t b, uint64_t c) { return uint64_t{a} * b + c; }
#endif

// 1 / x within one unit in the last place (relative error below 2^-23) for
// normal x: the GPU's approximate reciprocal (MUFU.RCP; its bound is the
// PTX ISA's stated maximum error for rcp.approx.f32), correctly rounded on
// the CPU device. Callers prove their results from the bound, so either
// form gives the same integers.
#if defined(__CUDA_ARCH__)
__device__ __forceinline__ float kx_frcp_approx(float x) {
  float r;
  asm("rcp.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
  return r;
}
#else
inline float kx_frcp_approx(float x) { return 1.0f / x; }
#endif
constexpr double KX_FRCP_REL_ERROR = 1.0 / 8388608.0;  // 2^-23
