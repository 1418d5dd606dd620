// Launch of a trial-factoring kernel by its id.
#include "kernels/kernel_launch.h"

#include <array>
#include <atomic>
#include <utility>

#include "runtime/runtime.h"

#if !defined(KORVEX_CUDA)
#include "kernels/cpu/cpu_kernels.h"
#include "runtime/cpu_device.h"
#endif

namespace {

// Shared by all host threads. Relaxed order is enough because the value stands alone and publishes
// no other data.
std::atomic<kernel_arithmetic> selected{kernel_arithmetic::device_default};

// A family without a branch here does not compile: it never runs another
// family's device code.
template <kernel_family F, int N, kernel_input I>
constexpr kernel_launcher launcher_of() {
  // The discarded branches are not instantiated, so a float row never asks for a Barrett launcher
  // with its N. F != F depends on the template parameter, which delays the assertion until an
  // unhandled family is really used.
  if constexpr (F == kernel_family::float_estimate)
    return &launch_float_kernel<N, I>;
  else if constexpr (F == kernel_family::barrett)
    return &launch_barrett_kernel<N, I>;
  else
    static_assert(F != F, "a kernel family without its launcher");
}

// the GPU-arithmetic launcher of every row, indexed by id - 1
template <size_t... R>
constexpr std::array<kernel_launcher, sizeof...(R)> gpu_launchers(std::index_sequence<R...>) {
  // Indexing by id - 1 relies on kernel_table_is_consistent(), which forces row R to have id R +
  // 1. Id 10, for example, takes row 9 and gets launch_float_kernel<75, kernel_input::sieve_bits>.
  return {launcher_of<kKernelTable[R].family, kKernelTable[R].n, kKernelTable[R].input>()...};
}
constexpr auto kGpuLaunchers = gpu_launchers(std::make_index_sequence<kNumKernels>());

#if !defined(KORVEX_CUDA)
// An explicit selection wins over the device's flavour: gpu gives false even where the fast path
// is the default.
bool runs_cpu_fast() {
  const kernel_arithmetic a = selected_kernel_arithmetic();
  return a == kernel_arithmetic::cpu_fast ||
         (a == kernel_arithmetic::device_default && rt_cpu_device_fast_path());
}
#endif

}  // namespace

rt_error launch_kernel(int id, const kernel_launch_args& args) {
  const kernel_row* row = kernel_row_of(id);
  // Must precede the lookup below: KERNEL_AUTO (0) would index the array at -1.
  if (row == nullptr) return RT_ERROR_INVALID_VALUE;
#if !defined(KORVEX_CUDA)
  if (runs_cpu_fast()) return launch_cpu_fast_kernel(*row, args);
#endif
  return kGpuLaunchers[id - 1](args);
}

void select_kernel_arithmetic(kernel_arithmetic arithmetic) {
  selected.store(arithmetic, std::memory_order_relaxed);
}

kernel_arithmetic selected_kernel_arithmetic() { return selected.load(std::memory_order_relaxed); }

int device_kernel_arithmetics(kernel_arithmetic out[2]) {
  out[0] = kernel_arithmetic::gpu;
#if defined(KORVEX_CUDA)
  return 1;
#else
  // A configured flavour leaves one entry, device_default, so that launches keep following that
  // flavour; out[1] is then not written, and callers must read only as many entries as returned.
  if (rt_cpu_device_flavour_given()) {
    out[0] = kernel_arithmetic::device_default;
    return 1;
  }
  out[1] = kernel_arithmetic::cpu_fast;
  return 2;
#endif
}

const char* cpu_fast_kernel_display_name(kernel_input input) {
  return input == kernel_input::k_table ? "cpu_fast" : "cpu_fast_gs";
}
