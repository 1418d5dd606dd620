// The class loop: one stage of one assignment.
#pragma once

#include <cstdint>

#include "driver/params.h"

struct mystuff_t;

int tf(mystuff_t* mystuff, int class_hint, uint64_t k_hint, int kernel);
uint64_t k_limit_for_bits(int bits, uint32_t p);
bool class_is_candidate(int c, uint32_t p, uint64_t k_base);
