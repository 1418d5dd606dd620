/*
 * Runs the self-test through tf(), in both arithmetics where the device offers two.
 */
#include "selftest/selftest.h"

#include "engine/tf.h"
#include "kernels/kernel_launch.h"

selftest_result run_self_test(const tf_parts& run, int type) {
  kernel_arithmetic arithmetics[2];
  const bool cpu_device = device_kernel_arithmetics(arithmetics) == 2;
  return run_self_test_with(run, type, tf, cpu_device);
}
