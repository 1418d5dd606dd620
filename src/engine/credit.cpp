#include "engine/credit.h"

#include <cmath>

double credit_ghz_days(uint32_t exponent, int bit_min, int bit_max) {
  // GHz-days per bit level at 2^48, by the size class of the kernel arithmetic
  double sum = 0.0;
  for (int b = bit_min + 1; b <= bit_max; ++b) {
    const double c = b <= 62 ? 0.01116 : b <= 64 ? 0.017832 : 0.016968;
    sum += std::ldexp(c, b - 48);
  }
  return sum * 1680.0 / exponent;
}
