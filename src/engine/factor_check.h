// The host's own check of a factor a device reports, before it is written
// anywhere: a GPU with a fault must not put a false factor into the results.
// The arithmetic is plain C++ on unsigned __int128, sharing nothing with the
// kernels, so a fault in their arithmetic cannot hide itself here.
#pragma once

#include <cstdint>

#include "core/params.h"

using u128 = unsigned __int128;

// 2^p mod q, for 1 < q < 2^127.
u128 host_pow2_mod(uint32_t p, u128 q);

// q = 2kp + 1 with k >= 1 in the residue class of class_k modulo NUM_CLASSES,
// and q divides 2^p - 1. False for q >= 2^127 (no kernel reports such a q).
bool host_verify_factor(uint32_t p, uint64_t class_k, u128 q);

// The value of a result slot: words most significant first, each holding
// limb_bits bits (24 for the kernel with 24-bit words, 32 for every other).
u128 result_slot_value(uint32_t hi, uint32_t mid, uint32_t lo, int limb_bits);

// ---- the check of a class run's result buffer ----------------------------

// Three false reports in one run end it: a device that makes them wastes its
// assignments.
constexpr int FALSE_FACTOR_LIMIT = 3;

// The device the reports come from, for the error message ("0 (name)").
void factor_check_set_device(int number, const char* name);

// One false report: its q in decimal and the error line to print for it.
struct false_factor {
  char q[40];
  char message[512];
};

// Checks every factor slot of the result buffer `res` (RES_WORDS words, as a
// class run reads it back) of the class whose first k is class_k; removes the
// false ones, so res[0] and the slots then hold only true factors, and
// describes them in out[] (room for RES_MAX_FACTORS). Returns their number.
int remove_false_factors(uint32_t* res, uint32_t p, uint64_t class_k, int limb_bits,
                         const char* kernel_name, false_factor* out);

// False reports counted in this run (counted by the caller, in normal work).
int false_factor_reports();
void count_false_factor_reports(int n);
