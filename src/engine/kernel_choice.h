// Kernel ids, display names, eligibility and the automatic choice.
#pragma once

#include <cstdint>

// What the choice depends on: the stage, the GPU sieve and the device.
struct kernel_query {
  uint32_t exponent;
  int32_t bit_min;
  int32_t bit_max_current;
  int32_t gpu_sieving;
  uint32_t gpu_sieve_min_exp;
  int32_t cc_major;
};

enum kernel_id {
  KERNEL_AUTO = 0,
  KERNEL_71BIT_MUL24 = 1,
  KERNEL_75BIT_MUL32 = 2,
  KERNEL_95BIT_MUL32 = 3,
  KERNEL_BARRETT76_MUL32 = 4,
  KERNEL_BARRETT77_MUL32 = 5,
  KERNEL_BARRETT79_MUL32 = 6,
  KERNEL_BARRETT87_MUL32 = 7,
  KERNEL_BARRETT88_MUL32 = 8,
  KERNEL_BARRETT92_MUL32 = 9,
  KERNEL_75BIT_MUL32_GS = 10,
  KERNEL_95BIT_MUL32_GS = 11,
  KERNEL_BARRETT76_MUL32_GS = 12,
  KERNEL_BARRETT77_MUL32_GS = 13,
  KERNEL_BARRETT79_MUL32_GS = 14,
  KERNEL_BARRETT87_MUL32_GS = 15,
  KERNEL_BARRETT88_MUL32_GS = 16,
  KERNEL_BARRETT92_MUL32_GS = 17,
};

// "UNKNOWN kernel" for ids outside 1..17
const char* kernel_display_name(int id);
int kernel_is_eligible(const kernel_query& query, int id);
// first eligible id of the preference list for the device; 0 when none fits
int kernel_choose(const kernel_query& query);
