// The starting power shared by all trial-factoring kernels.
#include "kernels/starting_power.h"

void starting_power(uint32_t exponent, int bit_min, int* shiftcount, int* e) {
  // t: index of the most significant 1 bit of p (one less than the smallest
  // s >= 1 with 2^s >= p, compared in 64 bits)
  int t = 1;
  while (((uint64_t)1 << t) < exponent) ++t;
  --t;
  uint32_t power = 1;  // the leading 1 bit of p
  // t > 0 keeps the loop inside p for exponents too small to reach the bound
  while ((power < 20 || (int)power < bit_min) && t > 0) {
    --t;
    power = 2 * power + ((exponent >> t) & 1);
  }
  *shiftcount = t;
  *e = (int)power;
}
