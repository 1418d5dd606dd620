// The trial-factoring kernels, one row each. Kernel choice, the class runs,
// the self-test, the benchmarks and the tests all read this table; adding a
// kernel is a row here plus its device code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime_types.h"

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

// Where a kernel's candidates come from: a k table sieved on the CPU (thread t
// tests k = k_base + k_tab[t] * NUM_CLASSES), or the GPU sieve's bit array (bit
// i stands for k = k_base + i * NUM_CLASSES, block b owns bits_per_block bits).
enum class kernel_input : uint8_t { k_table, sieve_bits };

// One launch, in host terms; the launcher builds the kernel's own number
// types. 2^e is the stage's starting power (starting_power()).
// Written with designated initialisers; a field left out is 0.
struct kernel_launch_args {
  unsigned blocks = 0;
  size_t shared_bytes = 0;     // dynamic shared memory, sieve-bit kernels
  rt_stream stream = nullptr;  // sieve-bit kernels run on the default stream (nullptr)
  uint32_t exponent = 0;
  uint64_t k_base = 0;
  uint32_t* input = nullptr;    // k table or bit array
  uint32_t bits_per_block = 0;  // sieve-bit kernels
  int shiftcount = 0;
  int e = 0;
  uint32_t* res = nullptr;
  int bit_min = 0;
};
using kernel_launcher = rt_error (*)(const kernel_launch_args& args);

// The families of device code: a row names its family and the family's
// parameter N (the bound its arithmetic is built for); kernel_launch.cpp
// maps them to the family's launcher in the GPU arithmetic,
// launch_<family>_kernel<N, input>, defined and instantiated beside the
// family's device code.
enum class kernel_family : uint8_t { float_estimate, barrett };
template <int N, kernel_input I>
rt_error launch_float_kernel(const kernel_launch_args& args);
template <int N, kernel_input I>
rt_error launch_barrett_kernel(const kernel_launch_args& args);

// Which candidates a launch reports. Every factor of its input inside the
// row's exact range is reported in both arithmetics; outside it:
//  - GPU arithmetic (on GPUs, and on the CPU device with flavour=shared or
//    when the self-test asks for it): nothing. Such q lie outside every stage
//    the kernel is eligible for (only the last k table or block of a class
//    reaches past the stage).
//  - CPU fast kernels (the CPU device's default): every factor q < 2^96 of
//    the input, as far as the row's result words hold it (q < 2^72 in 24-bit
//    words).
struct kernel_row {
  int id;
  const char* name;  // display name
  kernel_input input;
  // eligibility for the stage bit_min .. bit_max_current
  int bit_min_at_least;  // 0: no lower limit
  int bit_max_at_most;
  bool one_bit_level;
  // proven-exact range of the GPU arithmetic: 2^exact_lo_bits <= q < 2^exact_hi_bits
  int exact_lo_bits, exact_hi_bits;
  int result_word_bits;  // words of q in the result slots: 24 (int72) or 32 (int96)
  kernel_family family;
  int n;
  // place in the automatic choice's preference list on cc 1.x devices and on
  // newer ones (1 first; 0: never chosen automatically, it can still be asked
  // for), and in the order the self-test runs a case's kernels (every row has one)
  int choice_rank_cc1;
  int choice_rank;
  int selftest_rank;
};

// clang-format off
namespace kernel_table_detail {
constexpr kernel_input K = kernel_input::k_table, S = kernel_input::sieve_bits;
constexpr kernel_family F = kernel_family::float_estimate, B = kernel_family::barrett;

// indexed by id - 1, one row per line. Columns: id, display name, input,
// bit_min at least, bit_max_current at most, one bit level only, exact range
// (lo, hi bits), result word bits, family and its N, preference rank on cc
// 1.x and on newer devices, self-test rank.
constexpr kernel_row kRows[] = {
    {KERNEL_71BIT_MUL24,        "71bit_mul24",        K, 0,  71, false, 0,  71, 24, F, 71, 11,  0,  3},
    {KERNEL_75BIT_MUL32,        "75bit_mul32",        K, 0,  75, false, 0,  75, 32, F, 75, 16, 15,  4},
    {KERNEL_95BIT_MUL32,        "95bit_mul32",        K, 0,  95, false, 0,  95, 32, F, 95, 17, 16,  5},
    {KERNEL_BARRETT76_MUL32,    "barrett76_mul32",    K, 64, 76, false, 64, 77, 32, B, 76,  9,  9, 12},
    {KERNEL_BARRETT77_MUL32,    "barrett77_mul32",    K, 64, 77, false, 64, 77, 32, B, 77, 10, 12, 13},
    {KERNEL_BARRETT79_MUL32,    "barrett79_mul32",    K, 64, 79, false, 64, 80, 32, B, 79, 14, 13, 14},
    {KERNEL_BARRETT87_MUL32,    "barrett87_mul32",    K, 65, 87, true,  65, 87, 32, B, 87, 12, 10, 15},
    {KERNEL_BARRETT88_MUL32,    "barrett88_mul32",    K, 65, 88, true,  64, 89, 32, B, 88, 13, 11, 16},
    {KERNEL_BARRETT92_MUL32,    "barrett92_mul32",    K, 65, 92, true,  65, 92, 32, B, 92, 15, 14, 17},
    {KERNEL_75BIT_MUL32_GS,     "75bit_mul32_gs",     S, 0,  75, false, 0,  75, 32, F, 75,  7,  7,  1},
    {KERNEL_95BIT_MUL32_GS,     "95bit_mul32_gs",     S, 0,  95, false, 0,  95, 32, F, 95,  8,  8,  2},
    {KERNEL_BARRETT76_MUL32_GS, "barrett76_mul32_gs", S, 64, 76, false, 64, 77, 32, B, 76,  1,  1,  6},
    {KERNEL_BARRETT77_MUL32_GS, "barrett77_mul32_gs", S, 64, 77, false, 64, 77, 32, B, 77,  2,  4,  7},
    {KERNEL_BARRETT79_MUL32_GS, "barrett79_mul32_gs", S, 64, 79, false, 64, 80, 32, B, 79,  5,  5,  8},
    {KERNEL_BARRETT87_MUL32_GS, "barrett87_mul32_gs", S, 65, 87, true,  65, 87, 32, B, 87,  3,  2,  9},
    {KERNEL_BARRETT88_MUL32_GS, "barrett88_mul32_gs", S, 65, 88, true,  64, 89, 32, B, 88,  4,  3, 10},
    {KERNEL_BARRETT92_MUL32_GS, "barrett92_mul32_gs", S, 65, 92, true,  65, 92, 32, B, 92,  6,  6, 11},
};
}  // namespace kernel_table_detail
// clang-format on

inline constexpr auto& kKernelTable = kernel_table_detail::kRows;
inline constexpr int kNumKernels = (int)(sizeof kKernelTable / sizeof kKernelTable[0]);

// the row of kernel id; nullptr outside 1 .. kNumKernels
constexpr const kernel_row* kernel_row_of(int id) {
  return id >= 1 && id <= kNumKernels ? &kKernelTable[id - 1] : nullptr;
}

// "UNKNOWN kernel" for ids without a row
constexpr const char* kernel_display_name(int id) {
  return kernel_row_of(id) ? kernel_row_of(id)->name : "UNKNOWN kernel";
}

// words of q in the result slots of kernel id (32 for ids without a row)
constexpr int kernel_result_word_bits(int id) {
  return kernel_row_of(id) ? kernel_row_of(id)->result_word_bits : 32;
}

constexpr bool kernel_table_is_consistent() {
  for (int i = 0; i < kNumKernels; ++i) {
    const kernel_row& r = kKernelTable[i];
    if (r.id != i + 1 || r.exact_hi_bits < r.bit_max_at_most ||
        r.exact_lo_bits > r.bit_min_at_least)
      return false;  // a stage the kernel is chosen for must lie in its exact range
    if (r.result_word_bits == 24 && (r.input != kernel_input::k_table || r.exact_hi_bits > 72))
      return false;
  }
  return true;
}
static_assert(kernel_table_is_consistent(), "kernel table rows out of order or out of range");

// Kernel ids in the order of one rank column, the rows of rank 0 left out.
struct kernel_order {
  int ids[kNumKernels];
  int count;
  constexpr const int* begin() const { return ids; }
  constexpr const int* end() const { return ids + count; }
};

template <int kernel_row::*Rank>
constexpr kernel_order kernel_order_by() {
  kernel_order order{};
  for (const kernel_row& r : kKernelTable)
    if (r.*Rank != 0) ++order.count;
  for (const kernel_row& r : kKernelTable)
    if (r.*Rank >= 1 && r.*Rank <= order.count) order.ids[r.*Rank - 1] = r.id;
  return order;
}

// The ranks of a column number its ranked rows 1, 2, ... without a gap or a
// repeat; `every_row`: no row is left out.
template <int kernel_row::*Rank>
constexpr bool kernel_ranks_are_consistent(bool every_row) {
  const kernel_order order = kernel_order_by<Rank>();
  for (int place = 1; place <= order.count; ++place) {
    int rows = 0;
    for (const kernel_row& r : kKernelTable) rows += r.*Rank == place;
    if (rows != 1) return false;
  }
  return !every_row || order.count == kNumKernels;
}
static_assert(kernel_ranks_are_consistent<&kernel_row::choice_rank_cc1>(false) &&
                  kernel_ranks_are_consistent<&kernel_row::choice_rank>(false),
              "preference ranks must number the ranked rows 1, 2, ... once each");
static_assert(kernel_ranks_are_consistent<&kernel_row::selftest_rank>(true),
              "every kernel needs its own self-test rank, or the self-test never runs it");

// the automatic choice's preference lists and the self-test's order
inline constexpr kernel_order kChoiceOrderCc1 = kernel_order_by<&kernel_row::choice_rank_cc1>();
inline constexpr kernel_order kChoiceOrder = kernel_order_by<&kernel_row::choice_rank>();
inline constexpr kernel_order kSelfTestOrder = kernel_order_by<&kernel_row::selftest_rank>();

// For the families' own checks against their arithmetic: at least one row
// is of family f with parameter n, and every such row states this exact
// range and result word width.
constexpr bool kernel_rows_state(kernel_family f, int n, int exact_lo_bits, int exact_hi_bits,
                                 int result_word_bits) {
  int rows = 0;
  for (const kernel_row& r : kKernelTable) {
    if (r.family != f || r.n != n) continue;
    ++rows;
    if (r.exact_lo_bits != exact_lo_bits || r.exact_hi_bits != exact_hi_bits ||
        r.result_word_bits != result_word_bits)
      return false;
  }
  return rows > 0;
}
