// cpu_mersenne_divides for CPUs with BMI2 and ADX (pow2_scalar.h): mulx
// leaves the flags alone, so the products of interleaved candidates and
// their carry chains overlap.
#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/pow2_scalar.h"

namespace {

__attribute__((target("bmi2,adx"))) uint32_t divides(uint32_t exponent, const u128* q,
                                                      unsigned n) {
  return scalar_divides<3>(exponent, q, n);
}

bool supported() { return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx"); }

}  // namespace

extern const cpu_pow2_variant cpu_pow2_bmi2 = {"bmi2-adx", supported, divides};
