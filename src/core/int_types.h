// Fixed-width unsigned integers shared by host and device.
// int72/int144 keep 24 significant bits per word (the 24-bit multiplier kernel),
// int96/int192 use full 32-bit words. d0 is the least significant word.
#pragma once

#include <cstdint>

struct int72 {
  uint32_t d0, d1, d2;
};
struct int96 {
  uint32_t d0, d1, d2;
};
struct int144 {
  uint32_t d0, d1, d2, d3, d4, d5;
};
struct int192 {
  uint32_t d0, d1, d2, d3, d4, d5;
};

static_assert(sizeof(int72) == 12 && sizeof(int96) == 12, "kernel argument layout");
static_assert(sizeof(int144) == 24 && sizeof(int192) == 24, "kernel argument layout");

// host-side conversions
int96 k_to_int96(uint64_t k);
int72 k_to_int72(uint64_t k);
int96 int72_to_int96(int72 x);
int144 pow2_int144(int e);
int192 pow2_int192(int e);
// buffers: at least 59 bytes for six words, 30 for int96, 23 for int72
void int192_to_decimal(const uint32_t words[6], char* buffer);
void int96_to_decimal(int96 x, char* buffer);
void int72_to_decimal(int72 x, char* buffer);
// A factor slot of the result buffer (three words, most significant first, of
// word_bits = 24 or 32 bits each) in decimal; buffer of at least 30 bytes.
void result_slot_to_decimal(const uint32_t slot[3], int word_bits, char* buffer);
