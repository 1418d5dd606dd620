// Factor lines and per-stage result records in results.txt and results.json.txt.
#include "output/results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/stage_progress.h"
#include "core/run_settings.h"
#include "core/stage.h"
#include "core/params.h"
#include "output/output.h"
#include "output/text.h"
#include "platform/durable_file.h"

namespace {

// What this build runs on, for the "os" member of the JSON record.
#if defined(__linux__)
constexpr const char* kOsName = "Linux";
#elif defined(_WIN32)
constexpr const char* kOsName = "Windows";
#elif defined(__APPLE__)
constexpr const char* kOsName = "Darwin";
#elif defined(__FreeBSD__)
constexpr const char* kOsName = "FreeBSD";
#else
constexpr const char* kOsName = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchitecture = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* kArchitecture = "x86_32";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArchitecture = "aarch64";
#else
constexpr const char* kArchitecture = "unknown";
#endif

// A text field of the record, never read past its array.
template <size_t N>
std::string field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

std::string uid_prefix(const run_settings* settings) {
  if (settings->v5_user_id[0] == '\0' || settings->computer_id[0] == '\0') return "";
  std::string out;
  append_format(out, "UID: %s/%s, ", field(settings->v5_user_id).c_str(),
                field(settings->computer_id).c_str());
  return out;
}

// "[Sat Dec 21 02:53:07 2024]\n": the asctime layout, always in English
std::string timestamp_line(time_t now) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm utc{};
  gmtime_r(&now, &utc);
  std::string out;
  append_format(out, "[%.3s %.3s%3d %.2d:%.2d:%.2d %d]\n", kDays[utc.tm_wday % 7],
                kMonths[utc.tm_mon % 12], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                1900 + utc.tm_year);
  return out;
}

// 0 for a file that does not exist (yet)
uint64_t file_size(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0 ? (uint64_t)st.st_size : 0;
}

std::string json_timestamp(time_t now) {
  tm utc{};
  gmtime_r(&now, &utc);
  char text[50];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0) text[0] = '\0';
  return text;
}

// Length of the well-formed UTF-8 sequence starting at text[i], 0 if there is none.
size_t utf8_sequence_length(const std::string& text, size_t i) {
  const auto byte = [&](size_t j) { return j < text.size() ? (unsigned char)text[j] : 0u; };
  const unsigned lead = byte(i);
  const auto continuation = [&](size_t j, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return byte(j) >= lo && byte(j) <= hi;
  };
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(i + 1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    const unsigned lo = lead == 0xe0 ? 0xa0 : 0x80, hi = lead == 0xed ? 0x9f : 0xbf;
    return continuation(i + 1, lo, hi) && continuation(i + 2) ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    const unsigned lo = lead == 0xf0 ? 0x90 : 0x80, hi = lead == 0xf4 ? 0x8f : 0xbf;
    return continuation(i + 1, lo, hi) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
  }
  return 0;
}

// A JSON string literal of `text`. UTF-8 passes as it is; any other byte
// from 0x80 up is taken as Latin-1, so the line is always valid JSON text.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const unsigned char u = (unsigned char)c;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      append_format(out, "\\u%04x", u);
    } else if (u < 0x80) {
      out += c;
    } else if (const size_t n = utf8_sequence_length(text, i)) {
      out.append(text, i, n);
      i += n - 1;
    } else {
      append_format(out, "\\u%04x", u);
    }
  }
  return out + "\"";
}

// The factor list "123","456" as JSON array elements. Only complete quoted
// entries are taken, so a list cut short at its size limit never breaks the line.
std::string json_factor_elements(const std::string& list) {
  std::string out;
  size_t open = list.find('"');
  while (open != std::string::npos) {
    const size_t close = list.find('"', open + 1);
    if (close == std::string::npos) break;
    if (!out.empty()) out += ",";
    out += json_string(list.substr(open + 1, close - open - 1));
    open = list.find('"', close + 1);
  }
  return out;
}

bool is_assignment_id(const std::string& key) {
  return key.size() == 32 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Writes what is missing of `bytes` at the end of the file, synced; a
// failed write leaves the file as it was.
// search_from null: a plain append. Else `bytes` counts as written when it
// stands anywhere from there on (or anywhere, in a file cut shorter).
int append_missing(int fd, const std::string& bytes, const uint64_t* search_from) {
  if (bytes.empty()) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  const uint64_t size = (uint64_t)st.st_size;
  std::string tail;
  if (search_from != nullptr) {
    // what a record made at that offset may have added: the file from there
    // on, or all of it when it was cut shorter meanwhile
    if (const int error = read_from(fd, *search_from <= size ? *search_from : 0, &tail))
      return error;
    if (tail.find(bytes) != std::string::npos) return 0;  // already there
  }
  // the beginning of it at the very end: a write cut short by a crash
  size_t have = std::min(tail.size(), bytes.size() - 1);
  while (have > 0 && tail.compare(tail.size() - have, have, bytes, 0, have) != 0) --have;
  return append_synced(fd, size, bytes.data() + have, bytes.size() - have);
}

int write_piece(const std::string& file, const std::string& bytes, const uint64_t* search_from) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const int error = append_missing(fd, bytes, search_from);
  ::close(fd);
  return error;
}

// The factor lines of the class that runs now, until the class loop takes them.
std::string pending_factor_lines;

int warn_unwritten(const run_settings* settings, const char* file, int error) {
  if (error != 0)
    print_and_log(settings, "WARNING: cannot write to \"%s\" (%s)\n", file, std::strerror(error));
  return error != 0;
}

}  // namespace

void report_factor(const run_settings* settings, const assignment_stage* stage,
                   const stage_progress* progress, int n, const char* factor_text) {
  if (stage->mode == run_mode::quiet_selftest) return;
  std::string record;
  if (n < 10) {
    if (factor_text == nullptr) factor_text = "";
    // in compact mode the progress line ends in "\r": keep it visible
    if (settings->print_mode == 1 && n == 0) std::printf("\n");
    std::printf("%s%u has a factor: %s\n", "M", stage->exponent, factor_text);
    // the stage stops after this class, so its range is not fully tested
    const char* marker =
        settings->stop_after_factor == 2 && progress->classes_done < NUM_CANDIDATE_CLASSES ? "*"
                                                                                           : "";
    append_format(record, "%s%s%u has a factor: %s [TF:%d:%d%s:korvex %s %s]\n",
                  uid_prefix(settings).c_str(), "M", stage->exponent, factor_text, stage->bit_min,
                  stage->bit_max_current, marker, PROGRAM_VERSION,
                  field(progress->kernel_name).c_str());
  } else {
    std::printf("%s%u: %d additional factors not shown\n", "M", stage->exponent, n - 10);
    append_format(record, "%s%s%u: %d additional factors not shown\n", uid_prefix(settings).c_str(),
                  "M", stage->exponent, n - 10);
  }
  if (stage->mode != run_mode::normal) return;
  if (settings->timestamp_in_results == 1 && n == 0)
    record = timestamp_line(std::time(nullptr)) + record;
  pending_factor_lines += record;
}

results_piece take_factor_lines(const run_settings* settings) {
  results_piece piece{settings->resultfile, file_size(settings->resultfile),
                      std::move(pending_factor_lines)};
  pending_factor_lines.clear();
  return piece;
}

std::vector<results_piece> stage_result_record(const run_settings* settings,
                                               const assignment_stage* stage,
                                               const stage_progress* progress, int factor_count) {
  if (stage->mode == run_mode::quiet_selftest) return {};
  const time_t now = std::time(nullptr);
  const std::string kernel = field(progress->kernel_name);
  const bool partial =
      stage->mode == run_mode::normal && progress->classes_done < NUM_CANDIDATE_CLASSES;

  std::string text;
  if (factor_count > 0)
    append_format(text, "found %d factor%s for %s%u from 2^%2d to 2^%2d %s[korvex %s %s]",
                  factor_count, factor_count > 1 ? "s" : "", "M", stage->exponent, stage->bit_min,
                  stage->bit_max_current, partial ? "(partially tested) " : "", PROGRAM_VERSION,
                  kernel.c_str());
  else
    append_format(text, "no factor for %s%u from 2^%d to 2^%d [korvex %s %s]", "M", stage->exponent,
                  stage->bit_min, stage->bit_max_current, PROGRAM_VERSION, kernel.c_str());
  std::printf("%s\n", text.c_str());
  if (stage->mode != run_mode::normal) return {};

  // Every string value is escaped and nothing is cut, so each line is valid JSON.
  std::string json;
  append_format(json,
                "{\"exponent\":%u, \"worktype\":\"TF\", \"status\":\"%s\", \"bitlo\":%2d, "
                "\"bithi\":%2d, \"rangecomplete\":%s",
                stage->exponent, factor_count > 0 ? "F" : "NF", stage->bit_min,
                stage->bit_max_current, partial ? "false" : "true");
  const std::string factors = field(stage->factors_string);
  if (!factors.empty()) json += ", \"factors\":[" + json_factor_elements(factors) + "]";
  json += ", \"program\":{\"name\":\"korvex\", \"version\":" + json_string(PROGRAM_VERSION) +
          ", \"subversion\":" + json_string(kernel) + "}";
  json += ", \"timestamp\":" + json_string(json_timestamp(now));
  const std::string user = field(settings->v5_user_id), computer = field(settings->computer_id);
  if (!user.empty()) json += ", \"user\":" + json_string(user);
  if (!computer.empty()) json += ", \"computer\":" + json_string(computer);
  const std::string key = field(stage->assignment_key);
  if (is_assignment_id(key)) json += ", \"aid\":" + json_string(key);
  json += ", \"os\":{\"os\": " + json_string(kOsName) +
          ", \"architecture\": " + json_string(kArchitecture) + "}}\n";

  const std::string stamp = settings->timestamp_in_results == 1 ? timestamp_line(now) : "";
  return {results_piece{settings->resultfile, file_size(settings->resultfile),
                        stamp + uid_prefix(settings) + text + "\n"},
          results_piece{settings->jsonresultfile, file_size(settings->jsonresultfile), json}};
}

int results_piece_write(const results_piece& piece, bool take_lock) {
  // a program that reads the file and empties it after submitting takes the lock first
  file_lock lock;
  if (take_lock) lock.take(piece.file, FILE_LOCK_WAIT_MS);
  return write_piece(piece.file, piece.bytes, &piece.offset);
}

bool results_piece_present(const results_piece& piece) {
  const int fd = ::open(piece.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string tail;
  const bool present =
      fstat(fd, &st) == 0 &&
      read_from(fd, piece.offset <= (uint64_t)st.st_size ? piece.offset : 0, &tail) == 0 &&
      tail.find(piece.bytes) != std::string::npos;
  ::close(fd);
  return present;
}

int report_result(const run_settings* settings, const assignment_stage* stage,
                  const stage_progress* progress, int factor_count) {
  int status = 0;
  for (const results_piece& piece : stage_result_record(settings, stage, progress, factor_count))
    status |= warn_unwritten(settings, piece.file.c_str(), results_piece_write(piece));
  return status;
}
