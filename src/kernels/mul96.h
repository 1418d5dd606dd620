// Three-word (96-bit) squaring on carry chains, shared by the Barrett and
// the float-estimate kernels.
#pragma once

#include <cstdint>

#include "kernels/kernel_common.h"
#include "runtime/dialect.h"

// x = a^2, six words; with FIVE, only the low five words (x5 = 0), for
// a < 2^80 where the square stays below 2^160
template <bool FIVE = false>
KX_HD void square96(const uint32_t a[3], uint32_t x[6]) {
  uint32_t l01, h01, l02, h02, l12, h12, l00, h00, l11, h11, l22, h22;
  mul_wide32(a[0], a[1], l01, h01);
  mul_wide32(a[0], a[2], l02, h02);
  mul_wide32(a[1], a[2], l12, h12);
  mul_wide32(a[0], a[0], l00, h00);
  mul_wide32(a[1], a[1], l11, h11);
  if (FIVE) {
    l22 = a[2] * a[2];
    h22 = 0;
  } else {
    mul_wide32(a[2], a[2], l22, h22);
  }
  kx_carry k;
  // cross products a0a1 * 2^32 + a0a2 * 2^64 + a1a2 * 2^96 in words 1..4
  const uint32_t c2 = k.add_cc(h01, l02);
  const uint32_t c3 = k.addc_cc(h02, l12);
  const uint32_t c4 = k.addc(h12, 0);  // the sum is below 2^128
  // doubled (bits moved up by funnel shifts), plus the diagonal
  x[0] = l00;
  x[1] = k.add_cc(l01 + l01, h00);
  x[2] = k.addc_cc((c2 << 1) | (l01 >> 31), l11);
  x[3] = k.addc_cc((c3 << 1) | (c2 >> 31), h11);
  if (FIVE) {
    x[4] = k.addc((c4 << 1) | (c3 >> 31), l22);
    x[5] = 0;
  } else {
    x[4] = k.addc_cc((c4 << 1) | (c3 >> 31), l22);
    x[5] = k.addc(c4 >> 31, h22);
  }
}
