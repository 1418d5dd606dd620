#include "engine/kernel_choice.h"

#include <iterator>

namespace {

struct kernel_limits {
  const char* name;
  bool gpu_sieve;
  int bit_min_at_least;  // 0: no lower limit
  int bit_max_at_most;
  bool one_bit_level;
};

// indexed by kernel id - 1
constexpr kernel_limits kKernels[] = {
    {"71bit_mul24", false, 0, 71, false},
    {"75bit_mul32", false, 0, 75, false},
    {"95bit_mul32", false, 0, 95, false},
    {"barrett76_mul32", false, 64, 76, false},
    {"barrett77_mul32", false, 64, 77, false},
    {"barrett79_mul32", false, 64, 79, false},
    {"barrett87_mul32", false, 65, 87, true},
    {"barrett88_mul32", false, 65, 88, true},
    {"barrett92_mul32", false, 65, 92, true},
    {"75bit_mul32_gs", true, 0, 75, false},
    {"95bit_mul32_gs", true, 0, 95, false},
    {"barrett76_mul32_gs", true, 64, 76, false},
    {"barrett77_mul32_gs", true, 64, 77, false},
    {"barrett79_mul32_gs", true, 64, 79, false},
    {"barrett87_mul32_gs", true, 65, 87, true},
    {"barrett88_mul32_gs", true, 65, 88, true},
    {"barrett92_mul32_gs", true, 65, 92, true},
};

constexpr int kNumKernels = (int)std::size(kKernels);

// On cc 1.x the 24-bit multiplier of kernel 1 is fast and the one-level
// Barrett kernels are not; newer devices never pick kernel 1 themselves.
constexpr int kPreferenceCc1[] = {12, 13, 15, 16, 14, 17, 10, 11, 4, 5, 1, 7, 8, 6, 9, 2, 3};
constexpr int kPreferenceNewer[] = {12, 15, 16, 13, 14, 17, 10, 11, 4, 7, 8, 5, 6, 9, 2, 3};

}  // namespace

const char* kernel_display_name(int id) {
  if (id < 1 || id > kNumKernels) return "UNKNOWN kernel";
  return kKernels[id - 1].name;
}

int kernel_is_eligible(const kernel_query& q, int id) {
  if (id < 1 || id > kNumKernels) return 0;
  const kernel_limits& k = kKernels[id - 1];
  const bool gpu_sieve_usable = q.gpu_sieving != 0 && q.exponent >= q.gpu_sieve_min_exp;
  if (k.gpu_sieve && !gpu_sieve_usable) return 0;
  if (k.bit_min_at_least != 0 && q.bit_min < k.bit_min_at_least) return 0;
  if (q.bit_max_current > k.bit_max_at_most) return 0;
  if (k.one_bit_level && q.bit_max_current != q.bit_min + 1) return 0;
  return 1;
}

int kernel_choose(const kernel_query& q) {
  auto first_eligible = [&q](const auto& preference) {
    for (int id : preference)
      if (kernel_is_eligible(q, id)) return id;
    return (int)KERNEL_AUTO;
  };
  return q.cc_major == 1 ? first_eligible(kPreferenceCc1) : first_eligible(kPreferenceNewer);
}
