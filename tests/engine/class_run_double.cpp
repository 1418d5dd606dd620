// Test double: see class_run_double.h.
#include "class_run_double.h"

#include "core/mystuff.h"
#include "engine/class_run.h"
#include "runtime/runtime.h"
#include "sieve/sieve.h"

namespace engine_test {

class_run_double& doubles() {
  static class_run_double state;
  return state;
}

void reset_doubles() { doubles() = class_run_double{}; }

}  // namespace engine_test

namespace {

int scripted_class_run(mystuff_t* m, uint64_t k_min, uint64_t k_max, int kernel, bool gs) {
  engine_test::class_run_double& d = engine_test::doubles();
  const engine_test::class_call call{m->class_number, k_min, k_max, kernel, gs};
  d.calls.push_back(call);
  m->h_RES[0] = 0;
  if (d.on_class) d.on_class(m, call);
  m->total_time += d.ms_per_class;
  return (int)m->h_RES[0];
}

}  // namespace

int tf_class(mystuff_t* m, uint64_t k_min, uint64_t k_max, int kernel) {
  return scripted_class_run(m, k_min, k_max, kernel, false);
}

int tf_class_gs(mystuff_t* m, uint64_t k_min, uint64_t k_max, int kernel) {
  return scripted_class_run(m, k_min, k_max, kernel, true);
}

void sieve_start_class(uint32_t exp, uint64_t k_start, int n) {
  engine_test::doubles().sieve_starts.push_back({exp, k_start, n});
}

rt_error rt_get_last_error() {
  const rt_error e = engine_test::doubles().pending_error;
  engine_test::doubles().pending_error = 0;
  return e;
}

const char* rt_get_error_string(rt_error error) {
  return error == 0 ? "no error" : "scripted device error";
}
