#include "engine/kernel_choice.h"

int kernel_is_eligible(const kernel_query& q, int id) {
  const kernel_row* k = kernel_row_of(id);
  if (k == nullptr) return 0;
  const bool gpu_sieve_usable = q.gpu_sieving != 0 && q.exponent >= q.gpu_sieve_min_exp;
  if (k->input == kernel_input::sieve_bits && !gpu_sieve_usable) return 0;
  if (k->bit_min_at_least != 0 && q.bit_min < k->bit_min_at_least) return 0;
  if (q.bit_max_current > k->bit_max_at_most) return 0;
  if (k->one_bit_level && q.bit_max_current != q.bit_min + 1) return 0;
  return 1;
}

int kernel_choose(const kernel_query& q) {
  auto first_eligible = [&q](const auto& preference) {
    for (int id : preference)
      if (kernel_is_eligible(q, id)) return id;
    return (int)KERNEL_AUTO;
  };
  // On cc 1.x the 24-bit multiplier of kernel 1 is fast and the one-level
  // Barrett kernels are not; newer devices never pick kernel 1 themselves.
  return q.cc_major == 1 ? first_eligible(kChoiceOrderCc1) : first_eligible(kChoiceOrder);
}
