/*
 * Checks on the host, in 128-bit arithmetic, the factors a device reported. remove_false_factors
 * decodes each result slot, keeps those host_verify_factor confirms and writes a message for the
 * others. The messages name the device from a shared label, so factor_check_set_device has to run
 * first; the count of false reports changes only when a caller adds to it.
 */
#include "engine/factor_check.h"

#include <algorithm>
#include <cstdio>

#include "core/int_types.h"
#include "core/params.h"

namespace {

// a * b mod q by doubling and adding, for a, b < q < 2^127: every
// intermediate stays below 2^128.
u128 mul_mod(u128 a, u128 b, u128 q) {
  u128 r = 0;
  for (int bit = 127; bit >= 0; --bit) {
    r <<= 1;
    // r was below q before doubling, so one subtraction brings it back below q.
    if (r >= q) r -= q;
    if ((b >> bit) & 1) {
      r += a;
      if (r >= q) r -= q;
    }
  }
  return r;
}

}  // namespace

u128 host_pow2_mod(uint32_t p, u128 q) {
  u128 r = 1 % q;
  for (int bit = 31; bit >= 0; --bit) {
    // Squares for each exponent bit from the top and doubles where the bit is set. For p = 11 and
    // q = 23, r runs 2, 4, 9, 1.
    r = mul_mod(r, r, q);
    if ((p >> bit) & 1) {
      r <<= 1;
      if (r >= q) r -= q;
    }
  }
  return r;
}

bool host_verify_factor(uint32_t p, uint64_t class_k, u128 q) {
  // The 127-bit limit is what mul_mod needs, and p = 0 would divide by zero below.
  if (p == 0 || q >> 127 != 0 || q < 3) return false;
  const u128 two_p = 2 * (u128)p;
  if ((q - 1) % two_p != 0) return false;
  const u128 k = (q - 1) / two_p;
  if (k % NUM_CLASSES != class_k % NUM_CLASSES) return false;
  return host_pow2_mod(p, q) == 1;
}

u128 result_slot_value(uint32_t hi, uint32_t mid, uint32_t lo, int limb_bits) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case.
  const uint32_t mask = limb_bits >= 32 ? 0xFFFFFFFFu : (1u << limb_bits) - 1;
  return ((u128)(hi & mask) << (2 * limb_bits)) | ((u128)(mid & mask) << limb_bits) | (lo & mask);
}

namespace {

char device_label[160] = "0";
int false_reports = 0;

}  // namespace

void factor_check_set_device(int number, const char* name) {
  std::snprintf(device_label, sizeof device_label, "%d (%s)", number, name);
}

int remove_false_factors(uint32_t* res, uint32_t p, uint64_t class_k, int limb_bits,
                         const char* kernel_name, false_factor* out) {
  const int slots = (int)std::min<uint32_t>(res[0], RES_MAX_FACTORS);
  int kept = 0, removed = 0;
  for (int j = 0; j < slots; ++j) {
    const uint32_t* slot = res + 1 + 3 * j;
    const u128 q = result_slot_value(slot[0], slot[1], slot[2], limb_bits);
    if (host_verify_factor(p, class_k, q)) {
      if (kept != j) std::copy(slot, slot + 3, res + 1 + 3 * kept);
      ++kept;
      continue;
    }
    false_factor& f = out[removed++];
    result_slot_to_decimal(slot, limb_bits, f.q);
    std::snprintf(f.message, sizeof f.message,
                  "ERROR: the device reported a number that is not a factor: %s%u, q = %s, "
                  "kernel %s, device %s; this points to a hardware or driver fault\n",
                  "M", p, f.q, kernel_name, device_label);
  }
  // Subtracts from the full device count, which may exceed the slots, so an overflow stays visible
  // to the caller.
  res[0] -= (uint32_t)removed;
  return removed;
}

int false_factor_reports() { return false_reports; }
void count_false_factor_reports(int n) { false_reports += n; }
