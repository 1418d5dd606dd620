// The settings file: line readers and the loader, which reads every key of
// the settings table (core/settings_table.h) in its order.
#include "config/settings.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/run_settings.h"
#include "core/settings_table.h"
#include "core/stage_progress.h"
#include "output/output.h"

namespace {

constexpr const char* kSettingsFile = "korvex.ini";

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

// The final values of the integer keys read so far, by row.
struct final_values {
  int value[kNumSettings] = {};
  int of(const char* key) const { return value[setting_index(key)]; }
};

// Whether `value` passes the row's checks; the cross-key ones see the final
// values of the keys read before.
bool accepted(const setting_row& r, int value, const final_values& done) {
  if (r.zero_accepted && value == 0) return true;
  if (value < r.lo || value > r.hi) return false;
  if (r.not_above != nullptr && value > done.of(r.not_above)) return false;
  if (r.not_below != nullptr && value < done.of(r.not_below)) return false;
  return true;
}

// A readable integer: rounded to the row's multiple, checked, and replaced
// with a warning when rejected.
int checked_value(run_settings* m, const setting_row& r, int value, const final_values& done) {
  if (r.multiple_of != 0 && value % r.multiple_of != 0) {
    print_and_log(m, "%s", r.not_multiple);
    // cleared to a multiple of twice the step, as korvex always has
    value &= ~(2 * r.multiple_of - 1);
    if (value == 0) value = r.multiple_of;
    print_and_log(m, r.changed, value);
  }
  if (!accepted(r, value, done)) {
    if (r.rejection == setting_rejection::fallback) {
      print_and_log(m, r.rejected, value, r.fallback);
      value = r.fallback;
    } else if (value > r.hi) {
      print_and_log(m, r.too_high, value, r.hi);
      value = r.hi;
    } else {
      print_and_log(m, r.too_low, value, r.lo);
      value = r.lo;
    }
  }
  if (r.divides != nullptr) {
    const int64_t whole = (int64_t)done.of(r.divides) * setting(r.divides).unit_bits;
    if (whole % ((int64_t)value * r.unit_bits) != 0) {
      print_and_log(m, r.not_dividing, r.fallback);
      value = r.fallback;
    }
  }
  return value;
}

bool reported(const run_settings* m, const setting_row& r) {
  switch (r.report_at) {
    case setting_report_at::verbose:
      return m->verbosity >= 1;
    case setting_report_at::only_verbosity_1:
      return m->verbosity == 1;
    case setting_report_at::verbose_2:
      return m->verbosity >= 2;
  }
  return false;
}

void report(run_settings* m, const setting_row& r, const char* value) {
  if (reported(m, r)) print_and_log(m, "  %-26s%s\n", r.label ? r.label : r.key, value);
}

void report_int(run_settings* m, const setting_row& r, int value) {
  const char* name = value >= 0 && value < 3 ? r.names[value] : nullptr;
  if (name != nullptr && std::strcmp(name, "-") == 0) return;
  char text[32];
  if (name == nullptr) std::snprintf(text, sizeof text, r.format, value);
  report(m, r, name != nullptr ? name : text);
}

void load_integer(run_settings* m, const setting_target& t, const setting_row& r,
                  final_values* done, int (*open_log)(run_settings*)) {
  int value;
  if (!read_key(r.key, &value)) {
    print_and_log(m, r.unreadable, r.fallback);
    value = r.fallback;
  } else {
    value = checked_value(m, r, value, *done);
  }
  report_int(m, r, value);
  r.store(t, value);
  done->value[setting_index(r.key)] = value;
  if (r.open_failed != nullptr && value == 1 && m->logfile_handle == nullptr) {
    const int error = open_log(m);
    if (error != 0) print_and_log(m, r.open_failed, m->logfile, error);
  }
}

void load_text(run_settings* m, const setting_target& t, const setting_row& r) {
  const std::span<char> field = r.text_field(t);
  std::memset(field.data(), 0, field.size());
  if (ini_read_string(kSettingsFile, r.key, field.data(), r.limit) != 0) {
    if (r.unreadable != nullptr) print_and_log(m, "%s", r.unreadable);
    std::snprintf(field.data(), field.size(), "%s", r.default_text);
  }
  char text[300];
  std::snprintf(text, sizeof text, r.format,
                field[0] == '\0' && r.absent != nullptr ? r.absent : field.data());
  report(m, r, text);
}

}  // namespace

int load_settings(run_settings* m, stage_progress* progress, int (*open_log)(run_settings*)) {
  if (m->verbosity >= 1) print_and_log(m, "\nRuntime options\n");
  const setting_target t{m, progress};
  final_values done;
  for (const setting_row& r : kSettingsTable) {
    // a key that depends on another's being on is neither read nor reported without it
    if (r.only_with != nullptr && done.of(r.only_with) != 1) continue;
    if (r.kind == setting_kind::integer)
      load_integer(m, t, r, &done, open_log);
    else
      load_text(m, t, r);
  }
  return 0;
}

bool read_setting_quietly(const char* key, int* value) {
  const int i = setting_index(key);
  int read;
  if (i < 0 || kSettingsTable[i].kind != setting_kind::integer || !read_key(key, &read))
    return false;
  const setting_row& r = kSettingsTable[i];
  if (r.not_above != nullptr || r.not_below != nullptr || r.multiple_of != 0 ||
      r.divides != nullptr || !accepted(r, read, final_values{}))
    return false;
  *value = read;
  return true;
}
