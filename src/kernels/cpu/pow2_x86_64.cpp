// cpu_mersenne_divides for every x86-64 CPU (pow2_scalar.h).
#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/pow2_scalar.h"

namespace {

struct square_c {
  static CPU_INLINE u128 square(u128 a, uint64_t q0, uint64_t q1, uint64_t n0) {
    return mont_square(a, q0, q1, n0);
  }
};

// Three candidates go through the loop together; a short last group repeats its first candidate in
// the spare lanes.
uint64_t divides(uint32_t exponent, const u128* q, unsigned n) {
  return scalar_divides<3, square_c>(exponent, q, n);
}

// divides has no target attribute, so there is no CPU feature to test.
bool always() { return true; }

}  // namespace

extern const cpu_pow2_variant cpu_pow2_x86_64 = {"x86-64", always, divides,
                                                 divides_k_by_q<divides>};
