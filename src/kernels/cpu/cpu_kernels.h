// The CPU device's own kernels (CPU-device build only): a k-table and a
// sieve-bit form of one test, 2^p mod q by cpu_mersenne_divides_k() for up
// to 64 candidates at once. They stand in for any row of the kernel table and
// report every factor q < 2^96 of their input that the row's result words
// hold (q < 2^72 in 24-bit words).
#pragma once

#include "kernels/kernel_table.h"

rt_error launch_cpu_fast_kernel(const kernel_row& row, const kernel_launch_args& args);
