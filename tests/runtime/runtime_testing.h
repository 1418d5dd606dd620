// Helpers of the runtime layer's tests: a device configuration for one test,
// a kernel that holds its worker until the host opens a gate, and waiting
// for a condition with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

#include "runtime/cpu_device.h"
#include "runtime/runtime.h"

namespace runtime_testing {

using namespace std::chrono_literals;

// KORVEX_CPU_DEVICE for the lifetime of the object; the default device after.
class device_config {
 public:
  explicit device_config(const char* config) {
    setenv("KORVEX_CPU_DEVICE", config, 1);
    rt_cpu_device_reload();
    rt_get_last_error();
  }
  ~device_config() {
    unsetenv("KORVEX_CPU_DEVICE");
    rt_cpu_device_reload();
    rt_get_last_error();
  }
  device_config(const device_config&) = delete;
  device_config& operator=(const device_config&) = delete;
};

// True once `condition` holds, false when it still fails after `limit`.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// Every thread of a block waits until *open is set (or 20 s pass), counts
// itself in *arrived and its block in *finished. (A CPU-device kernel.)
inline void hold_until_open(const uint32_t* open, uint32_t* arrived, uint32_t* finished) {
  KX_FOR_EACH_THREAD(t) {
    if (t == 0) kx_atomic_inc(arrived);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!load(open) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(200us);
  }
  KX_FOR_EACH_THREAD(t) {
    if (t == 0) __atomic_fetch_add(finished, 1u, __ATOMIC_RELEASE);
  }
}

// Kernels launched through it wait until open() (at the latest when the
// gate goes out of scope, so a failing test never leaves a worker blocked).
class gate {
 public:
  gate() = default;
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;
  ~gate() {
    open();
    wait_until([&] { return finished() == held_; });  // they use this object
  }
  rt_error hold(rt_stream stream, unsigned blocks = 1) {
    const rt_error e = rt_launch(hold_until_open, rt_dim{blocks}, rt_dim{1}, 0, stream, &open_,
                                 &arrived_, &finished_);
    if (e == RT_SUCCESS) held_ += blocks;
    return e;
  }
  void open() { __atomic_store_n(&open_, 1u, __ATOMIC_RELEASE); }
  uint32_t arrived() const { return load(&arrived_); }
  uint32_t finished() const { return load(&finished_); }

 private:
  uint32_t open_ = 0, arrived_ = 0, finished_ = 0;
  uint32_t held_ = 0;
};

}  // namespace runtime_testing
