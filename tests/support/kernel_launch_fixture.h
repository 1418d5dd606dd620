// Launching the kernels of the kernel table on the CPU device and reading
// back what they reported; known factors from the self-test table.
#pragma once

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kernels/kernel_launch.h"
#include "kernels/kernel_table.h"

namespace kernel_testing {

// q = 2kp + 1 of row `index` of the self-test table; 2^level <= q < 2^(level + 1)
struct known_factor {
  int index;
  uint32_t p;
  int level;
  uint64_t k;
  mpz_class q() const;
};
known_factor known(int index);
// rows of the self-test table at levels 17 ... 94, several per level band,
// the largest k among them
const std::vector<known_factor>& known_factors();

// q of k = k_base + n * NUM_CLASSES
mpz_class candidate(uint32_t p, uint64_t k_base, uint64_t n);

// Which candidates a launch reports (stated beside the kernel table): every
// factor below 2^96 that the row's result words hold for the CPU fast kernels,
// only those in the row's exact range for the GPU arithmetic.
bool may_report(const kernel_row& row, kernel_arithmetic arithmetic, const mpz_class& q);

const kernel_arithmetic kArithmetics[] = {kernel_arithmetic::gpu, kernel_arithmetic::cpu_fast};
std::string arithmetic_name(kernel_arithmetic arithmetic);

// A result buffer read back: the count in word 0, the factors of the slots,
// and all words (the slots never written keep the fixture's sentinel).
struct launch_result {
  uint32_t count = 0;
  std::set<mpz_class> factors;
  std::vector<uint32_t> words;
};
constexpr uint32_t kSentinel = 0xDEADBEEFu;

class KernelLaunchTest : public ::testing::Test {
 protected:
  static constexpr size_t kWords = 1 << 16;  // room for k table entries or bit-array words

  void SetUp() override;
  void TearDown() override;

  // Word 0 to 0, every slot to the sentinel.
  void clear_res();
  // Launches kernel `row` in `arithmetic` over `input`: k table entries (a
  // multiple of 256) or a bit array of bits_per_block bits per block; the
  // stage starts at bit_min. Does not clear the result buffer.
  void launch(const kernel_row& row, kernel_arithmetic arithmetic, uint32_t p, uint64_t k_base,
              const std::vector<uint32_t>& input, int bit_min, uint32_t bits_per_block = 8192,
              rt_stream stream = nullptr);
  // waits for the device and decodes the buffer in the row's result words
  launch_result result(const kernel_row& row);
  // clear_res(), launch(), result()
  launch_result run(const kernel_row& row, kernel_arithmetic arithmetic, uint32_t p,
                    uint64_t k_base, const std::vector<uint32_t>& input, int bit_min,
                    uint32_t bits_per_block = 8192);

  uint32_t* d_res_ = nullptr;
  uint32_t* d_input_ = nullptr;
};

}  // namespace kernel_testing
