// The class loop: one stage of one assignment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/params.h"

struct mystuff_t;

int tf(mystuff_t* mystuff, int class_hint, uint64_t k_hint, int kernel);
uint64_t k_limit_for_bits(int bits, uint32_t p);
bool class_is_candidate(int c, uint32_t p, uint64_t k_base);

// Pieces of tf() with their own tests.
// Self-test modes: narrows [*k_min, *k_max] to the window around k_hint.
void tf_selftest_window(uint64_t k_hint, int32_t selftest_offset, int selftest_kind,
                        uint64_t* k_min, uint64_t* k_max);
// The time report: elapsed_ms since the start of tf(), classes_before_restart
// the candidate classes a resumed checkpoint already covered (0 without one).
// Writes at most size - 1 characters; 256 bytes always suffice.
void tf_time_report_text(char* out, size_t size, uint64_t elapsed_ms,
                         int classes_before_restart);
