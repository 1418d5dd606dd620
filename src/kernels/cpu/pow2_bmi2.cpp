// cpu_mersenne_divides for CPUs with BMI2 and ADX (pow2_scalar.h): REDC(a^2)
// with mulx, which leaves the flags alone, and the two carry chains of each
// reduction round interleaved on CF (adcx) and OF (adox).
#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/pow2_scalar.h"

namespace {

struct square_adx {
  // a < 4q, q < 2^96: a^2 = t0 + t1 2^64 + t2 2^128 + t3 2^192; round i adds
  // m_i q = lo(m q0) + 2^64 (hi(m q0) + lo(m q1)) + 2^128 hi(m q1) at word i,
  // the first and last parts on CF, the middle one on OF. The low word of
  // each round's sum is zero, so t0 serves as the zero of the later adds.
  static inline __attribute__((always_inline)) u128 square(u128 a, uint64_t q0, uint64_t q1,
                                                           uint64_t n0) {
    uint64_t a0 = (uint64_t)a, a1 = (uint64_t)(a >> 64);
    uint64_t t0, t1, t2, t3, x, y, d;
    asm("movq %[a0], %%rdx\n\t"
        "mulxq %[a0], %[t0], %[t1]\n\t"  // a0^2
        "mulxq %[a1], %[x], %[y]\n\t"    // a0 a1 < 2^98
        "movq %[a1], %%rdx\n\t"
        "mulxq %[a1], %[t2], %[t3]\n\t"  // a1^2
        "addq %[x], %[x]\n\t"
        "adcq %[y], %[y]\n\t"
        "addq %[x], %[t1]\n\t"
        "adcq %[y], %[t2]\n\t"
        "adcq $0, %[t3]\n\t"
        // round 1: m = t0 n0
        "movq %[t0], %%rdx\n\t"
        "imulq %[n0], %%rdx\n\t"
        "mulxq %[q0], %[x], %[y]\n\t"
        "mulxq %[q1], %[a0], %[a1]\n\t"
        "testq %%rdx, %%rdx\n\t"  // CF = OF = 0
        "adcxq %[x], %[t0]\n\t"   // t0 = 0
        "adoxq %[a0], %[t1]\n\t"
        "adcxq %[y], %[t1]\n\t"
        "adoxq %[t0], %[t2]\n\t"
        "adcxq %[a1], %[t2]\n\t"
        "adoxq %[t0], %[t3]\n\t"
        "adcxq %[t0], %[t3]\n\t"
        // round 2: m = t1 n0
        "movq %[t1], %%rdx\n\t"
        "imulq %[n0], %%rdx\n\t"
        "mulxq %[q0], %[x], %[y]\n\t"
        "mulxq %[q1], %[a0], %[a1]\n\t"
        "testq %%rdx, %%rdx\n\t"
        "adcxq %[x], %[t1]\n\t"
        "adoxq %[a0], %[t2]\n\t"
        "adcxq %[y], %[t2]\n\t"
        "adoxq %[t0], %[t3]\n\t"
        "adcxq %[a1], %[t3]\n\t"
        : [a0] "+&r"(a0), [a1] "+&r"(a1), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2),
          [t3] "=&r"(t3), [x] "=&r"(x), [y] "=&r"(y), "=&d"(d)
        : [q0] "rm"(q0), [q1] "rm"(q1), [n0] "rm"(n0)
        : "cc");
    return ((u128)t3 << 64) | t2;
  }
};

__attribute__((target("bmi2,adx"))) uint32_t divides(uint32_t exponent, const u128* q, unsigned n) {
  return scalar_divides<3, square_adx>(exponent, q, n);
}

bool supported() { return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx"); }

}  // namespace

extern const cpu_pow2_variant cpu_pow2_bmi2 = {"bmi2-adx", supported, divides,
                                               divides_k_by_q<divides>};
