// The settings file: line readers and the loader of every key.
#include "config/settings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/stage_progress.h"
#include "core/run_settings.h"
#include "core/params.h"
#include "output/output.h"

namespace {

constexpr const char* kSettingsFile = "korvex.ini";
constexpr const char* kDefaultHeader =
    "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait";
constexpr const char* kDefaultFormat = "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%";

// A piece of a line is a line for `key` when the key is followed directly by
// "="; returns the text after "=", or nullptr.
const char* value_for_key(const char* piece, const char* key) {
  const size_t length = std::strlen(key);
  if (std::strncmp(piece, key, length) != 0 || piece[length] != '=') return nullptr;
  return piece + length + 1;
}

// The integer at the start of `text`, read the way "%d" reads it: blanks
// skipped, optional sign, decimal digits, anything after them ignored.
// Values beyond the int range saturate instead of wrapping.
bool parse_int(const char* text, int* value) {
  while (std::isspace((unsigned char)*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (!std::isdigit((unsigned char)*text)) return false;
  long long magnitude = 0;
  for (; std::isdigit((unsigned char)*text); ++text)
    if (magnitude <= (long long)INT_MAX + 1) magnitude = magnitude * 10 + (*text - '0');
  if (negative)
    *value = magnitude > (long long)INT_MAX + 1 ? INT_MIN : (int)-magnitude;
  else
    *value = magnitude > INT_MAX ? INT_MAX : (int)magnitude;
  return true;
}

}  // namespace

int ini_read_int(const char* key, const char* file_name, int* value) {
  FILE* file = std::fopen(file_name, "r");
  if (file == nullptr) return 1;
  char piece[100];  // lines are read in pieces of at most 99 characters
  int status = 1;
  while (status != 0 && std::fgets(piece, sizeof piece, file) != nullptr) {
    const char* text = value_for_key(piece, key);
    if (text != nullptr && parse_int(text, value)) status = 0;
  }
  std::fclose(file);
  return status;
}

int ini_read_string(const char* file_name, const char* key, char* buffer, int limit) {
  if (limit < 1) return 1;
  FILE* file = std::fopen(file_name, "r");
  if (file == nullptr) return 1;
  char piece[250];  // lines are read in pieces of at most 249 characters
  int status = 1;
  while (status != 0 && std::fgets(piece, sizeof piece, file) != nullptr) {
    const char* text = value_for_key(piece, key);
    if (text == nullptr) continue;
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') --length;
    if (length > 0 && text[length - 1] == '\r') --length;
    if (length == 0) continue;  // an empty value counts as absent
    if (length > (size_t)limit - 1) length = (size_t)limit - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    status = 0;
  }
  std::fclose(file);
  return status;
}

namespace {

bool read_key(const char* key, int* value) { return ini_read_int(key, kSettingsFile, value) == 0; }

// Every settings message goes through "%s", so message texts never act as formats.
void say(run_settings* m, const char* text) { print_and_log(m, "%s", text); }

int cannot_read_default(run_settings* m, const char* key, int fallback) {
  print_and_log(m, "WARNING: Cannot read %s from korvex.ini, using default value (%d)\n", key,
                fallback);
  return fallback;
}

// Replaces a value outside lo..hi by the nearer limit, with a warning.
int clamp_read(run_settings* m, const char* key, int value, int lo, int hi) {
  if (value > hi) {
    print_and_log(m, "WARNING: Read %s=%d from korvex.ini, using max value (%d)\n", key, value, hi);
    return hi;
  }
  if (value < lo) {
    print_and_log(m, "WARNING: Read %s=%d from korvex.ini, using min value (%d)\n", key, value, lo);
    return lo;
  }
  return value;
}

// An integer key with a plain range: default when unreadable, nearer limit when outside.
int read_ranged(run_settings* m, const char* key, int fallback, int lo, int hi) {
  int value;
  if (!read_key(key, &value)) return cannot_read_default(m, key, fallback);
  return clamp_read(m, key, value, lo, hi);
}

// A switch-like key (lo..hi): the fallback, with its message, when unreadable or outside.
int read_choice(run_settings* m, const char* key, int fallback, int lo, int hi,
                const char* cannot_read, const char* rejected) {
  int value;
  if (!read_key(key, &value)) {
    say(m, cannot_read);
    return fallback;
  }
  if (value < lo || value > hi) {
    say(m, rejected);
    return fallback;
  }
  return value;
}

void report(run_settings* m, const char* name, const char* value) {
  if (m->verbosity >= 1) print_and_log(m, "  %-26s%s\n", name, value);
}

void report_int(run_settings* m, const char* name, int value, const char* unit = "") {
  if (m->verbosity >= 1) print_and_log(m, "  %-26s%d%s\n", name, value, unit);
}

void read_sieve_keys(run_settings* m, stage_progress* progress) {
  int value;
  value = read_ranged(m, "SievePrimes", SIEVE_PRIMES_DEFAULT, SIEVE_PRIMES_MIN, SIEVE_PRIMES_UPPER);
  report_int(m, "SievePrimes", value);
  progress->sieve_primes = value;

  value = read_choice(m, "SievePrimesAdjust", 1, 0, 1,
                      "WARNING: Cannot read SievePrimesAdjust from korvex.ini, using default "
                      "value (1)\n",
                      "WARNING: SievePrimesAdjust must be 0 or 1, using default value (1)\n");
  report_int(m, "SievePrimesAdjust", value);
  m->sieve_primes_adjust = (uint32_t)value;

  // the adjustment range must hold the final SievePrimes
  if (!read_key("SievePrimesMin", &value)) {
    print_and_log(m, "WARNING: Cannot read SievePrimesMin from korvex.ini, using min value (%d)\n",
                  SIEVE_PRIMES_MIN);
    value = SIEVE_PRIMES_MIN;
  } else if (value < SIEVE_PRIMES_MIN || value >= SIEVE_PRIMES_UPPER ||
             value > progress->sieve_primes) {
    print_and_log(m, "WARNING: Read SievePrimesMin=%d from korvex.ini, using min value (%d)\n",
                  value, SIEVE_PRIMES_MIN);
    value = SIEVE_PRIMES_MIN;
  }
  report_int(m, "SievePrimesMin", value);
  m->sieve_primes_min = value;

  if (!read_key("SievePrimesMax", &value)) {
    print_and_log(m, "WARNING: Cannot read SievePrimesMax from korvex.ini, using max value (%d)\n",
                  SIEVE_PRIMES_UPPER);
    value = SIEVE_PRIMES_UPPER;
  } else if (value <= SIEVE_PRIMES_MIN || value > SIEVE_PRIMES_UPPER ||
             value < progress->sieve_primes) {
    print_and_log(m, "WARNING: Read SievePrimesMax=%d from korvex.ini, using max value (%d)\n",
                  value, SIEVE_PRIMES_UPPER);
    value = SIEVE_PRIMES_UPPER;
  }
  report_int(m, "SievePrimesMax", value);
  m->sieve_primes_max = value;
}

void read_stream_keys(run_settings* m) {
  int value = read_ranged(m, "NumStreams", 3, 1, 10);
  report_int(m, "NumStreams", value);
  m->num_streams = value;

  value = read_ranged(m, "CPUStreams", 3, 1, 5);
  report_int(m, "CPUStreams", value);
  m->cpu_streams = value;

  value = read_ranged(m, "GridSize", 3, 0, 3);
  report_int(m, "GridSize", value);
  m->threads_per_grid_max = 131072 << value;  // 0..3 -> 2^17..2^20
}

void read_gpu_sieve_keys(run_settings* m) {
  int value = read_ranged(m, "GPUSievePrimes", 82486, 0, 1075000);
  report_int(m, "GPUSievePrimes", value);
  m->gpu_sieve_primes = value;

  value = read_ranged(m, "GPUSieveSize", 2047, 4, 2047);
  report_int(m, "GPUSieveSize", value, " Mib");
  m->gpu_sieve_size = value * 1024 * 1024;

  if (!read_key("GPUSieveProcessSize", &value)) {
    value = cannot_read_default(m, "GPUSieveProcessSize", 16);
  } else {
    if (value % 8 != 0) {
      say(m, "WARNING: GPUSieveProcessSize must be a multiple of 8\n");
      value &= ~15;  // rounds down to a multiple of 16
      if (value == 0) value = 8;
      print_and_log(m, "         --> changed GPUSieveProcessSize to %d\n", value);
    }
    value = clamp_read(m, "GPUSieveProcessSize", value, 8, 32);
    if (m->gpu_sieve_size % (value * 1024) != 0) {
      print_and_log(m,
                    "WARNING: GPUSieveSize must be a multiple of GPUSieveProcessSize, using "
                    "default value (%d)!\n",
                    16);
      value = 16;
    }
  }
  report_int(m, "GPUSieveProcessSize", value, " Kib");
  m->gpu_sieve_process_size = value * 1024;
}

void read_gpu_sieving(run_settings* m) {
  int value;
  if (!read_key("SieveOnGPU", &value)) {
    say(m, "WARNING: Cannot read SieveOnGPU from korvex.ini, enabled by default\n");
    value = 1;
  } else if (value != 0 && value != 1) {
    print_and_log(m, "WARNING: Read SieveOnGPU=%d from korvex.ini, enabled by default\n", value);
    value = 1;
  }
  if (value == 1 && m->verbosity == 1) report(m, "GPU Sieving", "enabled");
  m->gpu_sieving = value;
  // without GPU sieving its keys are neither read nor reported
  if (value == 1) read_gpu_sieve_keys(m);
}

void read_checkpoint_keys(run_settings* m) {
  int value = read_choice(m, "Checkpoints", 1, 0, 1,
                          "WARNING: Cannot read Checkpoints from korvex.ini, enabled by default\n",
                          "WARNING: Checkpoints must be 0 or 1, enabled by default\n");
  report(m, "Checkpoints", value ? "enabled" : "disabled");
  m->checkpoints = value;

  if (!read_key("CheckpointDelay", &value)) {
    say(m, "WARNING: Cannot read CheckpointDelay from korvex.ini, set to 30 s by default\n");
    value = 30;
  } else if (value > 900) {
    say(m, "WARNING: CheckpointDelay cannot exceed 900 s\n");
    value = 900;
  } else if (value < 0) {
    say(m, "WARNING: CheckpointDelay must be at least 0 s\n");
    value = 0;
  }
  report_int(m, "CheckpointDelay", value, " s");
  m->checkpoint_delay = value;

  if (!read_key("WorkFileAddDelay", &value)) {
    say(m, "WARNING: Cannot read WorkFileAddDelay from korvex.ini, set to 600 s by default\n");
    value = 600;
  } else if (value > 3600) {
    say(m, "WARNING: WorkFileAddDelay cannot exceed 3600 s\n");
    value = 3600;
  } else if (value < 30 && value != 0) {
    say(m, "WARNING: WorkFileAddDelay must be at least 30 s\n");
    value = 30;
  }
  if (value > 0)
    report_int(m, "WorkFileAddDelay", value, " s");
  else
    report(m, "WorkFileAddDelay", "disabled");
  m->add_file_delay = value;
}

void read_flow_keys(run_settings* m) {
  int value = read_choice(m, "Stages", 1, 0, 1,
                          "WARNING: Cannot read Stages from korvex.ini, enabled by default\n",
                          "WARNING: Stages must be 0 or 1, enabled by default\n");
  report(m, "Stages", value ? "enabled" : "disabled");
  m->stages = value;

  value = read_choice(m, "StopAfterFactor", 1, 0, 2,
                      "WARNING: Cannot read StopAfterFactor from korvex.ini, set to 1 by default\n",
                      "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n");
  static const char* const kStopAfter[] = {"disabled", "bit level", "class"};
  report(m, "StopAfterFactor", kStopAfter[value]);
  m->stop_after_factor = value;

  value = read_choice(m, "PrintMode", 0, 0, 1,
                      "WARNING: Cannot read PrintMode from korvex.ini, set to 0 by default\n",
                      "WARNING: PrintMode must be 0 or 1, set to 0 by default\n");
  report(m, "PrintMode", value ? "compact" : "full");
  m->print_mode = value;

  value = read_choice(m, "Logging", 0, 0, 1,
                      "WARNING: Cannot read Logging from korvex.ini, set to 0 by default\n",
                      "WARNING: Logging must be 0 or 1, set to 0 by default\n");
  report(m, "Logging", value ? "enabled" : "disabled");
  m->logging = value;
  if (m->logging == 1 && m->logfile_handle == nullptr) {
    const int error = open_log_file(m);
    if (error != 0)
      print_and_log(m, "WARNING: Cannot open %s for appending, error: %d", m->logfile, error);
  }
}

// V5UserID and ComputerID: up to 49 characters, empty when absent.
void read_id(run_settings* m, const char* key, char (&id)[51]) {
  if (ini_read_string(kSettingsFile, key, id, 50) != 0) id[0] = '\0';
  report(m, key, id[0] != '\0' ? id : "(none)");
}

void read_progress_text(run_settings* m, const char* key, char (&text)[256], const char* fallback) {
  std::memset(text, 0, sizeof text);
  if (ini_read_string(kSettingsFile, key, text, 250) != 0) {
    print_and_log(m, "WARNING, no %s specified in korvex.ini, using default\n", key);
    std::snprintf(text, sizeof text, "%s", fallback);
  }
  if (m->verbosity >= 2) print_and_log(m, "  %-26s\"%s\"\n", key, text);
}

void read_result_keys(run_settings* m, stage_progress* progress) {
  read_id(m, "V5UserID", m->v5_user_id);
  read_id(m, "ComputerID", m->computer_id);
  read_progress_text(m, "ProgressHeader", progress->progress_header, kDefaultHeader);
  read_progress_text(m, "ProgressFormat", progress->progress_format, kDefaultFormat);

  int value = read_choice(m, "AllowSleep", 0, 0, 1,
                          "WARNING: Cannot read AllowSleep from korvex.ini, set to 0 by default\n",
                          "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n");
  report(m, "AllowSleep", value ? "yes" : "no");
  m->allow_sleep = value;

  value = read_choice(
      m, "TimeStampInResults", 0, 0, 1,
      "WARNING: Cannot read TimeStampInResults from korvex.ini, set to 0 by default\n",
      "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n");
  report(m, "TimeStampInResults", value ? "yes" : "no");
  m->timestamp_in_results = value;
}

}  // namespace

int load_settings(run_settings* m, stage_progress* progress) {
  if (m->verbosity >= 1) print_and_log(m, "\nRuntime options\n");
  read_sieve_keys(m, progress);
  read_stream_keys(m);
  read_gpu_sieving(m);
  read_checkpoint_keys(m);
  read_flow_keys(m);
  read_result_keys(m, progress);
  return 0;
}
