// Launch of a trial-factoring kernel by its id, in the arithmetic the device
// runs: the row's GPU arithmetic, or on the CPU device its own fast kernels
// (KORVEX_CPU_DEVICE flavour=fast, the default). Which candidates each may
// report is stated beside the kernel table.
#pragma once

#include "kernels/kernel_table.h"

enum class kernel_arithmetic { device_default, gpu, cpu_fast };

// Refused (RT_ERROR_INVALID_VALUE) for an id without a row.
rt_error launch_kernel(int id, const kernel_launch_args& args);

// The launches that follow use `arithmetic`; device_default follows the
// device's flavour. The self-test runs each arithmetic of the device in turn.
void select_kernel_arithmetic(kernel_arithmetic arithmetic);
kernel_arithmetic selected_kernel_arithmetic();

// The arithmetics this device runs (gpu, and on the CPU device cpu_fast
// unless its configuration names one flavour); returns their number.
int device_kernel_arithmetics(kernel_arithmetic out[2]);

// Name of the CPU fast kernel of an input form in the self-test statistics.
const char* cpu_fast_kernel_display_name(kernel_input input);
