/*
 * Runs one kernel of the table on the device and decodes the factors it reported, next to helpers
 * that supply known factors and say which ones a launch may report. SetUp allocates one result and
 * one input buffer, which all launches of a test share. clear_res marks the result buffer, launch
 * fills the input and starts the kernel, and result waits and reads back. run does the three in
 * that order; a test that calls launch itself has to clear the buffer when it wants a fresh count.
 */
#include "support/kernel_launch_fixture.h"

#include <algorithm>

#include "core/params.h"
#include "kernels/starting_power.h"
#include "kernels/kernel_common.h"
#include "runtime/runtime.h"
#include "selftest/selftest.h"
#include "support/gmp_oracle.h"

namespace kernel_testing {

mpz_class known_factor::q() const { return oracle::candidate_q(p, oracle::from_u64(k)); }

known_factor known(int index) {
  const selftest_case& c = self_test_cases[index];
  return known_factor{index, c.exponent, c.bit_level, c.k};
}

const std::vector<known_factor>& known_factors() {
  static const std::vector<known_factor> rows = [] {
    const int indices[] = {
        2597, 2600, 2603, 2606, 2609, 2612, 2621, 2629, 2637,  // levels 17 .. 25
        211,  221,  231,  241,  251,  267,  283,  299,  315,  331,  347, 363, 379,
        395,  411,  425,  439,  453,  467,  481,  495,  509,  523,  537, 551, 563,
        571,  582,  593,  604,  615,  626,  637,  648,  659,  663,  667, 671,  // 26 .. 63
        673,  674,  2836, 675,  2838, 1511, 677,  0,    2,    2843, 9,   18,  25,
        41,   57,   70,   78,   86,   88,   98,   106,  112,  122,  132, 142, 152,  // 64 .. 79
        161,  166,  171,  1532, 176,  181,  1535, 186,  191,  196,  201, 206, 210,
        1547, 1548, 1551, 1552, 1553, 1554, 1556,  // 80 .. 94
    };
    std::vector<known_factor> r;
    for (int i : indices) r.push_back(known(i));
    return r;
  }();
  return rows;
}

mpz_class candidate(uint32_t p, uint64_t k_base, uint64_t n) {
  // n counts candidates within one class, each step adding NUM_CLASSES to k. The sum is formed in
  // GMP, so it cannot wrap at 64 bits.
  return oracle::candidate_q(p, oracle::from_u64(k_base) + oracle::from_u64(n) * NUM_CLASSES);
}

bool may_report(const kernel_row& row, kernel_arithmetic arithmetic, const mpz_class& q) {
  if (arithmetic == kernel_arithmetic::cpu_fast)
    return q < (mpz_class(1) << std::min(96, 3 * row.result_word_bits));
  return q >= (mpz_class(1) << row.exact_lo_bits) && q < (mpz_class(1) << row.exact_hi_bits);
}

std::string arithmetic_name(kernel_arithmetic arithmetic) {
  return arithmetic == kernel_arithmetic::cpu_fast ? "CPU fast" : "GPU";
}

void KernelLaunchTest::SetUp() {
  ASSERT_EQ(rt_malloc((void**)&d_res_, RES_WORDS * 4), RT_SUCCESS);
  ASSERT_EQ(rt_malloc((void**)&d_input_, kWords * 4), RT_SUCCESS);
  clear_res();
}

void KernelLaunchTest::TearDown() {
  // launch leaves its arithmetic selected, so the default is put back before the next test runs.
  select_kernel_arithmetic(kernel_arithmetic::device_default);
  rt_free(d_res_);
  rt_free(d_input_);
}

void KernelLaunchTest::clear_res() {
  std::vector<uint32_t> sentinel(RES_WORDS, kSentinel);
  // Word 0 is the count of factors and must start at 0; a sentinel still found in a slot shows
  // that no kernel wrote there.
  sentinel[0] = 0;
  ASSERT_EQ(rt_memcpy(d_res_, sentinel.data(), RES_WORDS * 4, RT_HOST_TO_DEVICE), RT_SUCCESS);
}

void KernelLaunchTest::launch(const kernel_row& row, kernel_arithmetic arithmetic, uint32_t p,
                              uint64_t k_base, const std::vector<uint32_t>& input, int bit_min,
                              uint32_t bits_per_block, rt_stream stream) {
  const bool gs = row.input == kernel_input::sieve_bits;
  ASSERT_LE(input.size(), kWords);
  ASSERT_EQ(rt_memcpy(d_input_, input.data(), input.size() * 4, RT_HOST_TO_DEVICE), RT_SUCCESS);
  if (!gs) {
    ASSERT_EQ(input.size() % THREADS_PER_BLOCK, 0u);
  }
  // For a bit array, 512 words * 32 / 8192 bits per block = 2 blocks. A k table has one entry per
  // thread, so 512 entries at 256 threads per block also give 2.
  const unsigned blocks = gs ? (unsigned)(input.size() * 32 / bits_per_block)
                             : (unsigned)(input.size() / THREADS_PER_BLOCK);
  int shiftcount, e;
  starting_power(p, bit_min, &shiftcount, &e);
  select_kernel_arithmetic(arithmetic);
  // dynamic shared memory as little as the host ever gives
  const size_t shared = gs ? gs_survivor_capacity(bits_per_block) * 4 : 0;
  ASSERT_EQ(launch_kernel(row.id, kernel_launch_args{.blocks = blocks,
                                                     .shared_bytes = shared,
                                                     .stream = stream,
                                                     .exponent = p,
                                                     .k_base = k_base,
                                                     .input = d_input_,
                                                     .bits_per_block = bits_per_block,
                                                     .shiftcount = shiftcount,
                                                     .e = e,
                                                     .res = d_res_,
                                                     .bit_min = bit_min}),
            RT_SUCCESS)
      << row.name;
}

launch_result KernelLaunchTest::result(const kernel_row& row) {
  launch_result r;
  r.words.assign(RES_WORDS, 0);
  // A launch may still be running on its stream, so the buffer is final only once the device is
  // idle.
  EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);
  EXPECT_EQ(rt_memcpy(r.words.data(), d_res_, RES_WORDS * 4, RT_DEVICE_TO_HOST), RT_SUCCESS);
  r.count = r.words[0];
  // The count is not trusted as a slot number: reading stops at RES_MAX_FACTORS slots even when
  // word 0 says more.
  for (uint32_t j = 0; j < std::min<uint32_t>(r.count, RES_MAX_FACTORS); ++j) {
    // Slots hold the most significant word first, while from_words wants the least significant
    // first: slot 1 is words 4, 5, 6 and is read as 6, 5, 4. The set merges equal factors, so a
    // factor reported twice shows only in r.count.
    const uint32_t w[3] = {r.words[3 + 3 * j], r.words[2 + 3 * j], r.words[1 + 3 * j]};
    r.factors.insert(oracle::from_words(w, 3, row.result_word_bits));
  }
  return r;
}

launch_result KernelLaunchTest::run(const kernel_row& row, kernel_arithmetic arithmetic, uint32_t p,
                                    uint64_t k_base, const std::vector<uint32_t>& input,
                                    int bit_min, uint32_t bits_per_block) {
  clear_res();
  launch(row, arithmetic, p, k_base, input, bit_min, bits_per_block);
  return result(row);
}

}  // namespace kernel_testing
