// Eligibility of the kernels for a stage and the automatic choice; the
// kernels themselves are the rows of kernels/kernel_table.h.
#pragma once

#include <cstdint>

#include "kernels/kernel_table.h"

// What the choice depends on: the stage, the GPU sieve and the device.
struct kernel_query {
  uint32_t exponent;
  int32_t bit_min;
  int32_t bit_max_current;
  int32_t gpu_sieving;
  uint32_t gpu_sieve_min_exp;
  int32_t cc_major;
};

// 0 also for ids without a row
int kernel_is_eligible(const kernel_query& query, int id);
// first eligible id of the preference list for the device; 0 when none fits
int kernel_choose(const kernel_query& query);
