// Injected failures of the CPU device, for tests of the callers' error paths.
// KORVEX_CPU_DEVICE key fail_<name>=N makes the N-th call (counted from 0) of
// that operation fail; fail_<name>_count=M makes M calls in a row from there
// fail (default 1). A new fault: a row in cpu_fault and kFaultNames, and a
// call of inject() where the operation happens.
#pragma once

#include <atomic>
#include <string>

enum class cpu_fault {
  stream_create,  // rt_stream_create: out of memory
  host_alloc,     // rt_host_alloc: out of memory
  device_alloc,   // rt_malloc: out of memory
  stream_query,   // rt_stream_query: unspecified launch failure
  launch,         // the launch is accepted but its blocks never run; the next
                  // query of its stream or device-wide wait reports a launch failure
  result,         // a factor the trial-factoring kernels report (flavour=fast) is
                  // corrupted into a number that is not a factor, as a faulty GPU would
  count
};

constexpr const char* kFaultNames[] = {"stream_create", "host_alloc", "malloc",
                                       "stream_query",  "launch",     "result"};
static_assert(sizeof kFaultNames / sizeof kFaultNames[0] == (int)cpu_fault::count);

// which calls of each operation fail: `length` calls from call `at` (-1: none)
struct cpu_fault_plan {
  long at[(int)cpu_fault::count];
  long length[(int)cpu_fault::count];
  cpu_fault_plan() {
    for (long& a : at) a = -1;
    for (long& l : length) l = 1;
  }
  // "fail_<name>" or "fail_<name>_count" with its value; false when the key
  // is not a fault's
  bool set(const std::string& key, long value) {
    for (int i = 0; i < (int)cpu_fault::count; ++i) {
      const std::string name = std::string("fail_") + kFaultNames[i];
      if (key == name) {
        at[i] = value;
        return true;
      }
      if (key == name + "_count" && value >= 1) {
        length[i] = value;
        return true;
      }
    }
    return false;
  }
};

// counts the calls of each operation
class cpu_fault_counters {
 public:
  // true for the call that the plan makes fail
  bool inject(const cpu_fault_plan& plan, cpu_fault fault) {
    const long n = calls_[(int)fault].fetch_add(1, std::memory_order_relaxed);
    const long at = plan.at[(int)fault];
    return at >= 0 && n >= at && n - at < plan.length[(int)fault];
  }
  void restart() {
    for (auto& c : calls_) c.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<long> calls_[(int)cpu_fault::count] = {};
};
