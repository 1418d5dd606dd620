// The keys of korvex.ini, one row each, in the order the loader reads them:
// type, default, accepted values, the warnings, the line of the "Runtime
// options" report and the record field the final value goes to. The loader
// (config/settings.cpp), the start-up report it prints, -bench's grid, the
// stream arrays and the tests all read this table; a new setting is a row
// here plus its line in the shipped korvex.ini.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/params.h"
#include "core/run_settings.h"
#include "core/stage_progress.h"

enum class setting_kind : uint8_t { integer, text };

// What becomes of a readable integer outside lo .. hi.
enum class setting_rejection : uint8_t {
  nearer_limit,  // the limit it passed, with too_high or too_low
  fallback,      // the default, with rejected
};

// The verbosity at which the report line is printed.
enum class setting_report_at : uint8_t { verbose, only_verbosity_1, verbose_2 };

// The parts of the record the settings go to.
struct setting_target {
  run_settings* settings;
  stage_progress* progress;
};

// Warnings are printf formats: an unreadable key's gets the default, a
// rejected value's the value and then what replaces it (a format may use
// fewer of them).
struct setting_row {
  const char* key;
  setting_kind kind = setting_kind::integer;

  // integer keys
  int fallback = 0;  // the default
  int lo = 0, hi = 0;
  setting_rejection rejection = setting_rejection::nearer_limit;
  bool zero_accepted = false;       // 0 (off) besides lo .. hi
  const char* not_above = nullptr;  // ... and at most the final value of this key
  const char* not_below = nullptr;  // ... and at least the final value of this key
  // a value not a multiple of this is rounded (not_multiple, then changed)
  int multiple_of = 0;
  const char* not_multiple = nullptr;
  const char* changed = nullptr;
  // value * unit_bits must divide this key's final value * its unit_bits
  // (not_dividing, and the default), checked only for a value read
  const char* divides = nullptr;
  const char* not_dividing = nullptr;
  int unit_bits = 1;
  const char* only_with = nullptr;  // read only when this key's final value is 1
  void (*store)(const setting_target&, int value) = nullptr;

  // text keys: at most limit - 1 characters; absent or empty: default_text
  int limit = 0;
  const char* default_text = "";
  std::span<char> (*text_field)(const setting_target&) = nullptr;  // cleared before reading

  const char* unreadable = nullptr;  // warning, or nullptr for none
  const char* too_high = nullptr;
  const char* too_low = nullptr;
  const char* rejected = nullptr;

  // report: "  " label (the key when null), padded to 26, the value
  const char* label = nullptr;
  const char* format = "%d";     // integer keys: "%d" and its unit; text keys: "%s" or "\"%s\""
  const char* names[3] = {};     // integer values reported by name; "-" prints no line
  const char* absent = nullptr;  // text keys: what an empty value reports
  setting_report_at report_at = setting_report_at::verbose;

  // after the value is stored: logging is on, so the driver opens the log
  // file; open_failed is printed with its name and errno when that fails
  const char* open_failed = nullptr;
};

// clang-format off
inline constexpr setting_row kSettingsTable[] = {
    {.key = "SievePrimes", .fallback = SIEVE_PRIMES_DEFAULT, .lo = SIEVE_PRIMES_MIN, .hi = SIEVE_PRIMES_UPPER,
     .store = [](const setting_target& t, int v) { t.progress->sieve_primes = v; },
     .unreadable = "WARNING: Cannot read SievePrimes from korvex.ini, using default value (%d)\n",
     .too_high = "WARNING: Read SievePrimes=%d from korvex.ini, using max value (%d)\n",
     .too_low = "WARNING: Read SievePrimes=%d from korvex.ini, using min value (%d)\n"},
    {.key = "SievePrimesAdjust", .fallback = 1, .lo = 0, .hi = 1, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->sieve_primes_adjust = (uint32_t)v; },
     .unreadable = "WARNING: Cannot read SievePrimesAdjust from korvex.ini, using default value (1)\n",
     .rejected = "WARNING: SievePrimesAdjust must be 0 or 1, using default value (1)\n"},
    {.key = "SievePrimesMin", .fallback = SIEVE_PRIMES_MIN, .lo = SIEVE_PRIMES_MIN, .hi = SIEVE_PRIMES_UPPER - 1,
     .rejection = setting_rejection::fallback, .not_above = "SievePrimes",
     .store = [](const setting_target& t, int v) { t.settings->sieve_primes_min = v; },
     .unreadable = "WARNING: Cannot read SievePrimesMin from korvex.ini, using min value (%d)\n",
     .rejected = "WARNING: Read SievePrimesMin=%d from korvex.ini, using min value (%d)\n"},
    {.key = "SievePrimesMax", .fallback = SIEVE_PRIMES_UPPER, .lo = SIEVE_PRIMES_MIN + 1, .hi = SIEVE_PRIMES_UPPER,
     .rejection = setting_rejection::fallback, .not_below = "SievePrimes",
     .store = [](const setting_target& t, int v) { t.settings->sieve_primes_max = v; },
     .unreadable = "WARNING: Cannot read SievePrimesMax from korvex.ini, using max value (%d)\n",
     .rejected = "WARNING: Read SievePrimesMax=%d from korvex.ini, using max value (%d)\n"},
    {.key = "NumStreams", .fallback = 3, .lo = 1, .hi = 10,
     .store = [](const setting_target& t, int v) { t.settings->num_streams = v; },
     .unreadable = "WARNING: Cannot read NumStreams from korvex.ini, using default value (%d)\n",
     .too_high = "WARNING: Read NumStreams=%d from korvex.ini, using max value (%d)\n",
     .too_low = "WARNING: Read NumStreams=%d from korvex.ini, using min value (%d)\n"},
    {.key = "CPUStreams", .fallback = 3, .lo = 1, .hi = 5,
     .store = [](const setting_target& t, int v) { t.settings->cpu_streams = v; },
     .unreadable = "WARNING: Cannot read CPUStreams from korvex.ini, using default value (%d)\n",
     .too_high = "WARNING: Read CPUStreams=%d from korvex.ini, using max value (%d)\n",
     .too_low = "WARNING: Read CPUStreams=%d from korvex.ini, using min value (%d)\n"},
    {.key = "GridSize", .fallback = 3, .lo = 0, .hi = 3,
     .store = [](const setting_target& t, int v) { t.settings->threads_per_grid_max = 131072 << v; },  // 2^17 .. 2^20
     .unreadable = "WARNING: Cannot read GridSize from korvex.ini, using default value (%d)\n",
     .too_high = "WARNING: Read GridSize=%d from korvex.ini, using max value (%d)\n",
     .too_low = "WARNING: Read GridSize=%d from korvex.ini, using min value (%d)\n"},
    {.key = "SieveOnGPU", .fallback = 1, .lo = 0, .hi = 1, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->gpu_sieving = v; },
     .unreadable = "WARNING: Cannot read SieveOnGPU from korvex.ini, enabled by default\n",
     .rejected = "WARNING: Read SieveOnGPU=%d from korvex.ini, enabled by default\n",
     .label = "GPU Sieving", .names = {"-", "enabled"}, .report_at = setting_report_at::only_verbosity_1},
    // without GPU sieving the next three keep the record's start values
    {.key = "GPUSievePrimes", .fallback = 82486, .lo = 0, .hi = 1075000, .only_with = "SieveOnGPU",
     .store = [](const setting_target& t, int v) { t.settings->gpu_sieve_primes = v; },
     .unreadable = "WARNING: Cannot read GPUSievePrimes from korvex.ini, using default value (%d)\n",
     .too_high = "WARNING: Read GPUSievePrimes=%d from korvex.ini, using max value (%d)\n",
     .too_low = "WARNING: Read GPUSievePrimes=%d from korvex.ini, using min value (%d)\n"},
    {.key = "GPUSieveSize", .fallback = 2047, .lo = 4, .hi = 2047, .unit_bits = 1 << 20, .only_with = "SieveOnGPU",
     .store = [](const setting_target& t, int v) { t.settings->gpu_sieve_size = v << 20; },
     .unreadable = "WARNING: Cannot read GPUSieveSize from korvex.ini, using default value (%d)\n",
     .too_high = "WARNING: Read GPUSieveSize=%d from korvex.ini, using max value (%d)\n",
     .too_low = "WARNING: Read GPUSieveSize=%d from korvex.ini, using min value (%d)\n",
     .format = "%d Mib"},
    {.key = "GPUSieveProcessSize", .fallback = 16, .lo = 8, .hi = 32,
     .multiple_of = 8, .not_multiple = "WARNING: GPUSieveProcessSize must be a multiple of 8\n",
     .changed = "         --> changed GPUSieveProcessSize to %d\n",
     .divides = "GPUSieveSize",
     .not_dividing = "WARNING: GPUSieveSize must be a multiple of GPUSieveProcessSize, using default value (%d)!\n",
     .unit_bits = 1024, .only_with = "SieveOnGPU",
     .store = [](const setting_target& t, int v) { t.settings->gpu_sieve_process_size = v << 10; },
     .unreadable = "WARNING: Cannot read GPUSieveProcessSize from korvex.ini, using default value (%d)\n",
     .too_high = "WARNING: Read GPUSieveProcessSize=%d from korvex.ini, using max value (%d)\n",
     .too_low = "WARNING: Read GPUSieveProcessSize=%d from korvex.ini, using min value (%d)\n",
     .format = "%d Kib"},
    {.key = "Checkpoints", .fallback = 1, .lo = 0, .hi = 1, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->checkpoints = v; },
     .unreadable = "WARNING: Cannot read Checkpoints from korvex.ini, enabled by default\n",
     .rejected = "WARNING: Checkpoints must be 0 or 1, enabled by default\n",
     .names = {"disabled", "enabled"}},
    {.key = "CheckpointDelay", .fallback = 30, .lo = 0, .hi = 900,
     .store = [](const setting_target& t, int v) { t.settings->checkpoint_delay = v; },
     .unreadable = "WARNING: Cannot read CheckpointDelay from korvex.ini, set to 30 s by default\n",
     .too_high = "WARNING: CheckpointDelay cannot exceed 900 s\n",
     .too_low = "WARNING: CheckpointDelay must be at least 0 s\n",
     .format = "%d s"},
    {.key = "WorkFileAddDelay", .fallback = 600, .lo = 30, .hi = 3600, .zero_accepted = true,
     .store = [](const setting_target& t, int v) { t.settings->add_file_delay = v; },
     .unreadable = "WARNING: Cannot read WorkFileAddDelay from korvex.ini, set to 600 s by default\n",
     .too_high = "WARNING: WorkFileAddDelay cannot exceed 3600 s\n",
     .too_low = "WARNING: WorkFileAddDelay must be at least 30 s\n",
     .format = "%d s", .names = {"disabled"}},
    {.key = "Stages", .fallback = 1, .lo = 0, .hi = 1, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->stages = v; },
     .unreadable = "WARNING: Cannot read Stages from korvex.ini, enabled by default\n",
     .rejected = "WARNING: Stages must be 0 or 1, enabled by default\n",
     .names = {"disabled", "enabled"}},
    {.key = "StopAfterFactor", .fallback = 1, .lo = 0, .hi = 2, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->stop_after_factor = v; },
     .unreadable = "WARNING: Cannot read StopAfterFactor from korvex.ini, set to 1 by default\n",
     .rejected = "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n",
     .names = {"disabled", "bit level", "class"}},
    {.key = "PrintMode", .fallback = 0, .lo = 0, .hi = 1, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->print_mode = v; },
     .unreadable = "WARNING: Cannot read PrintMode from korvex.ini, set to 0 by default\n",
     .rejected = "WARNING: PrintMode must be 0 or 1, set to 0 by default\n",
     .names = {"full", "compact"}},
    {.key = "Logging", .fallback = 0, .lo = 0, .hi = 1, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->logging = v; },
     .unreadable = "WARNING: Cannot read Logging from korvex.ini, set to 0 by default\n",
     .rejected = "WARNING: Logging must be 0 or 1, set to 0 by default\n",
     .names = {"disabled", "enabled"},
     .open_failed = "WARNING: Cannot open %s for appending, error: %d"},
    {.key = "V5UserID", .kind = setting_kind::text, .limit = 50,
     .text_field = [](const setting_target& t) { return std::span<char>(t.settings->v5_user_id); },
     .format = "%s", .absent = "(none)"},
    {.key = "ComputerID", .kind = setting_kind::text, .limit = 50,
     .text_field = [](const setting_target& t) { return std::span<char>(t.settings->computer_id); },
     .format = "%s", .absent = "(none)"},
    {.key = "ProgressHeader", .kind = setting_kind::text, .limit = 250,
     .default_text = "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait",
     .text_field = [](const setting_target& t) { return std::span<char>(t.progress->progress_header); },
     .unreadable = "WARNING, no ProgressHeader specified in korvex.ini, using default\n",
     .format = "\"%s\"", .report_at = setting_report_at::verbose_2},
    {.key = "ProgressFormat", .kind = setting_kind::text, .limit = 250,
     .default_text = "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%",
     .text_field = [](const setting_target& t) { return std::span<char>(t.progress->progress_format); },
     .unreadable = "WARNING, no ProgressFormat specified in korvex.ini, using default\n",
     .format = "\"%s\"", .report_at = setting_report_at::verbose_2},
    {.key = "AllowSleep", .fallback = 0, .lo = 0, .hi = 1, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->allow_sleep = v; },
     .unreadable = "WARNING: Cannot read AllowSleep from korvex.ini, set to 0 by default\n",
     .rejected = "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n",
     .names = {"no", "yes"}},
    {.key = "TimeStampInResults", .fallback = 0, .lo = 0, .hi = 1, .rejection = setting_rejection::fallback,
     .store = [](const setting_target& t, int v) { t.settings->timestamp_in_results = v; },
     .unreadable = "WARNING: Cannot read TimeStampInResults from korvex.ini, set to 0 by default\n",
     .rejected = "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n",
     .names = {"no", "yes"}},
};
// clang-format on

inline constexpr int kNumSettings = (int)(sizeof kSettingsTable / sizeof kSettingsTable[0]);

// the index of the row of `key`; outside constant evaluation -1 when there is none
constexpr int setting_index(std::string_view key) {
  for (int i = 0; i < kNumSettings; ++i)
    if (key == kSettingsTable[i].key) return i;
  return -1;
}

// The row of `key`; a key without a row does not compile where the row is
// needed as a constant.
constexpr const setting_row& setting(std::string_view key) {
  const int i = setting_index(key);
  if (i < 0) throw "korvex.ini has no such key";
  return kSettingsTable[i];
}

// Every key another row names is read before it, and every rule a row uses
// has its warning. (A row's store and text_field are function pointers, which
// sanitizer builds cannot compare in a constant expression: the repository's
// korvex.ini test checks them.)
constexpr bool settings_table_is_consistent() {
  for (int i = 0; i < kNumSettings; ++i) {
    const setting_row& r = kSettingsTable[i];
    for (const char* other : {r.not_above, r.not_below, r.divides, r.only_with})
      if (other != nullptr && !(setting_index(other) >= 0 && setting_index(other) < i))
        return false;
    if (r.kind == setting_kind::text) {
      if (r.limit < 1) return false;
      continue;
    }
    if (r.lo > r.hi || r.unreadable == nullptr) return false;
    const bool by_limit = r.rejection == setting_rejection::nearer_limit;
    if (by_limit ? (r.too_high == nullptr || r.too_low == nullptr) : r.rejected == nullptr)
      return false;
    // the bounds set by other keys replace a value by the default only
    if (by_limit && (r.not_above != nullptr || r.not_below != nullptr)) return false;
    if (r.multiple_of != 0 && (r.not_multiple == nullptr || r.changed == nullptr)) return false;
    if (r.divides != nullptr && r.not_dividing == nullptr) return false;
  }
  return true;
}
static_assert(settings_table_is_consistent(),
              "a settings row names a later key or lacks a field or a warning");

// most streams of each kind: arrays of the device part and the class run
inline constexpr int kNumStreamsMax = setting("NumStreams").hi;
inline constexpr int kCpuStreamsMax = setting("CPUStreams").hi;

// Without GPU sieving its keys are not read and the record keeps its start
// values: the keys' defaults.
static_assert(run_settings{}.gpu_sieve_primes == setting("GPUSievePrimes").fallback &&
                  run_settings{}.gpu_sieve_size ==
                      setting("GPUSieveSize").fallback * setting("GPUSieveSize").unit_bits &&
                  run_settings{}.gpu_sieve_process_size ==
                      setting("GPUSieveProcessSize").fallback *
                          setting("GPUSieveProcessSize").unit_bits,
              "the record's start values of the GPU-sieve keys are their defaults");
