// Host-side conversions of the fixed-width kernel integers.
#include "core/int_types.h"

// Splits 64-bit k values and powers of two into 24-bit or 32-bit words, and turns such integers
// into decimal text. The decimal routines all end in int192_to_decimal: 72-bit values are first
// repacked to 96 bits, then padded with zero words. Exponents and buffer sizes are not checked, so
// callers must keep to the limits.
int96 k_to_int96(uint64_t k) { return int96{(uint32_t)k, (uint32_t)(k >> 32), 0}; }

int72 k_to_int72(uint64_t k) {
  return int72{(uint32_t)(k & 0xFFFFFFu), (uint32_t)((k >> 24) & 0xFFFFFFu), (uint32_t)(k >> 48)};
}

// the upper 8 bits of every int72 word are zero, so the shifted parts never overlap
int96 int72_to_int96(int72 x) {
  // With d1 = 0x123456, 0x56 becomes the top byte of word 0 and 0x1234 the low half of word 1.
  return int96{(x.d1 << 24) | x.d0, (x.d2 << 16) | (x.d1 >> 8), x.d2 >> 16};
}

// e must be 0 to 143: 50 sets bit 2 of w[2], but 144 would set bit 24, outside the significant
// bits.
int144 pow2_int144(int e) {
  uint32_t w[6] = {0, 0, 0, 0, 0, 0};
  if (e < 24)
    w[0] = 1u << e;
  else if (e < 48)
    w[1] = 1u << (e - 24);
  else if (e < 72)
    w[2] = 1u << (e - 48);
  else if (e < 96)
    w[3] = 1u << (e - 72);
  else if (e < 120)
    w[4] = 1u << (e - 96);
  else
    w[5] = 1u << (e - 120);
  return int144{w[0], w[1], w[2], w[3], w[4], w[5]};
}

// e must be 0 to 191; 192 would shift by 32, which is undefined.
int192 pow2_int192(int e) {
  uint32_t w[6] = {0, 0, 0, 0, 0, 0};
  if (e < 32)
    w[0] = 1u << e;
  else if (e < 64)
    w[1] = 1u << (e - 32);
  else if (e < 96)
    w[2] = 1u << (e - 64);
  else if (e < 128)
    w[3] = 1u << (e - 96);
  else if (e < 160)
    w[4] = 1u << (e - 128);
  else
    w[5] = 1u << (e - 160);
  return int192{w[0], w[1], w[2], w[3], w[4], w[5]};
}

void int192_to_decimal(const uint32_t words[6], char* buffer) {
  enum { MAX_DIGITS = 58 };  // 2^192 - 1 has 58 digits
  uint32_t x[6] = {words[0], words[1], words[2], words[3], words[4], words[5]};
  char digits[MAX_DIGITS];
  int n = 0;
  auto nonzero = [&] { return (x[0] | x[1] | x[2] | x[3] | x[4] | x[5]) != 0; };
  while (nonzero() && n < MAX_DIGITS) {
    uint64_t remainder = 0;
    for (int i = 5; i >= 0; --i) {
      const uint64_t dividend = (remainder << 32) | x[i];
      // The carried remainder is at most 9, so the quotient fits 32 bits.
      x[i] = (uint32_t)(dividend / 10);
      remainder = dividend % 10;
    }
    digits[n++] = (char)remainder;
  }
  // Zero yields no digits in the loop above.
  if (n == 0) {
    buffer[0] = '0';
    buffer[1] = '\0';
    return;
  }
  // Digits were produced lowest first, so they are copied in reverse.
  for (int i = 0; i < n; ++i) buffer[i] = (char)('0' + digits[n - 1 - i]);
  buffer[n] = '\0';
}

void int96_to_decimal(int96 x, char* buffer) {
  const uint32_t words[6] = {x.d0, x.d1, x.d2, 0, 0, 0};
  int192_to_decimal(words, buffer);
}

void int72_to_decimal(int72 x, char* buffer) { int96_to_decimal(int72_to_int96(x), buffer); }

void result_slot_to_decimal(const uint32_t slot[3], int word_bits, char* buffer) {
  if (word_bits == 24)
    int72_to_decimal(int72{slot[2], slot[1], slot[0]}, buffer);
  else
    int96_to_decimal(int96{slot[2], slot[1], slot[0]}, buffer);
}
