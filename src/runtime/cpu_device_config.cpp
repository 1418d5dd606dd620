/*
 * Builds the CPU device's configuration in three steps: built-in defaults, then the entries of
 * KORVEX_CPU_DEVICE from left to right, then the thread counts still unset. A later entry for the
 * same key overrides an earlier one. A rejected entry changes nothing and only causes a warning on
 * stderr.
 */
#include "runtime/cpu_device_config.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// Accepts 0 to 0x7FFFFFFF with nothing after the digits, so callers can cast to int without loss;
// on failure *out keeps its value.
bool parse_int(const std::string& text, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > 0x7FFFFFFF) return false;
  *out = v;
  return true;
}

// "7.5" -> 7, 5
bool parse_cc(const std::string& text, int* major, int* minor) {
  // Splits at the first dot: "7.5.1" leaves "5.1" for the minor part, which parse_int rejects.
  const size_t dot = text.find('.');
  long a, b;
  if (dot == std::string::npos || !parse_int(text.substr(0, dot), &a) ||
      !parse_int(text.substr(dot + 1), &b))
    return false;
  *major = (int)a;
  *minor = (int)b;
  return true;
}

bool apply_entry(cpu_device_config* c, const std::string& key, const std::string& value) {
  if (key == "cc") return parse_cc(value, &c->cc_major, &c->cc_minor);
  if (key == "isa") {
    // Any non-empty name is accepted here, unlike sieve_isa, which is checked against its list.
    c->isa = value;
    return !value.empty();
  }
  if (key == "sieve_isa") {
    if (value != "x86-64" && value != "avx2" && value != "avx512") return false;
    c->sieve_isa = value;
    return true;
  }
  if (key == "flavour") {
    if (value != "fast" && value != "shared") return false;
    c->fast_path = value == "fast";
    c->flavour_given = true;
    return true;
  }
  // The remaining keys all take a number, so the text keys must be handled above.
  long v;
  if (!parse_int(value, &v)) return false;
  struct int_key {
    const char* name;
    int* field;
    long min;
  };
  // The third column is the smallest value accepted. mp and workers start at 1 because 0 means
  // "not given" to read_cpu_device_config.
  const int_key ints[] = {
      {"mp", &c->multiprocessors, 1},          {"workers", &c->workers, 1},
      {"sieve_threads", &c->sieve_threads, 0}, {"threads", &c->max_threads_per_block, 1},
      {"smem", &c->shared_mem_per_mp, 0},      {"devices", &c->devices, 0},
      {"runtime", &c->runtime_version, 0},     {"driver", &c->driver_version, 0},
      {"spin_us", &c->spin_us, 0}};
  for (const int_key& k : ints) {
    if (key != k.name) continue;
    if (v < k.min) return false;
    *k.field = (int)v;
    return true;
  }
  if (c->faults.set(key, v)) return true;
  if (key == "poison") {
    // poison=0 has no effect in a debug build.
    c->poison_shared = kDebugBuild || v != 0;
    return true;
  }
  return false;
}

}  // namespace

int cpus_available() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

int default_sieve_threads(int workers) { return workers < 8 ? 0 : workers / 2; }

cpu_device_config read_cpu_device_config() {
  cpu_device_config c;
  // The struct gives this field no initial value, so it is set before any entry is applied.
  c.poison_shared = kDebugBuild;
  const char* env = std::getenv("KORVEX_CPU_DEVICE");
  const std::string text = env ? env : "";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(pos, end - pos);
    // After the last entry this is size + 1, which ends the loop.
    pos = end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || !apply_entry(&c, entry.substr(0, eq), entry.substr(eq + 1)))
      std::fprintf(stderr, "korvex CPU device: ignoring KORVEX_CPU_DEVICE entry \"%s\"\n",
                   entry.c_str());
  }
  const int cpus = cpus_available();
  // The order matters: mp falls back to the worker count, and the sieve threads derive from it.
  // With 16 CPUs and no entries: 16 workers, 16 multiprocessors, 8 sieve threads; with mp=4: 4
  // workers, 0 sieve threads.
  if (c.workers == 0) c.workers = c.multiprocessors ? std::min(c.multiprocessors, cpus) : cpus;
  if (c.multiprocessors == 0) c.multiprocessors = c.workers;
  if (c.sieve_threads < 0) c.sieve_threads = default_sieve_threads(c.workers);
  return c;
}
