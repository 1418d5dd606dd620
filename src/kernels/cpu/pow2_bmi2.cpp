// cpu_mersenne_divides for CPUs with BMI2 and ADX (pow2_scalar.h), REDC(a^2)
// by mont_square_adx.
#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/pow2_scalar.h"

namespace {

// Passed as a type, not a function pointer, so that the squaring can inline into the loop of
// scalar_divides_group.
struct square_adx {
  static CPU_INLINE u128 square(u128 a, uint64_t q0, uint64_t q1, uint64_t n0) {
    return mont_square_adx(a, q0, q1, n0);
  }
};

// Compiled with BMI2 and ADX instructions, so it may run only where supported() returned true.
__attribute__((target("bmi2,adx"))) uint64_t divides(uint32_t exponent, const u128* q, unsigned n) {
  return scalar_divides<3, square_adx>(exponent, q, n);
}

bool supported() { return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx"); }

}  // namespace

extern const cpu_pow2_variant cpu_pow2_bmi2 = {"bmi2-adx", supported, divides,
                                               divides_k_by_q<divides>};
