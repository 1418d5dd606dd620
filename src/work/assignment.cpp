/*
 * Turns lines of the form Factor=[key,]exponent,bit_min,bit_max into records and finds the first
 * one that can be run. Text from a string and text from a file go through the same grammar, and
 * its result code says why a line was turned down. The scan of the workfile then adds the range
 * and primality checks that the grammar leaves out. It passes over blank and comment lines
 * silently and, from verbosity 1, warns about the others it skips. Nothing is kept between calls,
 * so each scan starts at the top of the file.
 */
#include "work/assignment.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The cast keeps bytes above 127 from reaching isspace as negative values, which is undefined.
// Line ends count as space, so a line with nothing else on it comes out blank.
const char* skip_space(const char* s) {
  while (*s != '\0' && std::isspace((unsigned char)*s)) ++s;
  return s;
}

bool starts_comment(const char* s) {
  return (s[0] == '/' && s[1] == '/') || (s[0] == '\\' && s[1] == '\\');
}

// Commas up to the end or up to an inline comment.
int count_commas(const char* s) {
  // Commas in a trailing remark must not change the form: "100003,60,61 // a,b" counts 2.
  int commas = 0;
  for (; *s != '\0' && !starts_comment(s); ++s)
    if (*s == ',') ++commas;
  return commas;
}

// An unsigned decimal number read like strtoul(s, &end, 10), limited to
// `limit`. A negative number is out of range: it never names what the user
// meant (strtoul would wrap it around to a huge value).
int read_number(const char* s, unsigned long long limit, unsigned* value, const char** end) {
  char* stop = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const unsigned long long v = std::strtoull(s, &stop, 10);
  if (stop == s) return ASSIGNMENT_INVALID_FORMAT;
  *end = stop;
  // strtoull takes a minus sign and wraps: "-18446744073709551615" comes back as 1, which is
  // within the limit, so the sign is looked for separately. "-0" still passes as 0.
  const bool negative = *skip_space(s) == '-';
  if (errno == ERANGE || v > limit || (negative && v != 0)) return ASSIGNMENT_INVALID_DATA;
  *value = (unsigned)v;
  return ASSIGNMENT_OK;
}

// Skips whatever follows a number up to and including the next comma.
const char* after_next_comma(const char* s) {
  const char* comma = std::strchr(s, ',');
  return comma == nullptr ? nullptr : comma + 1;
}

// The grammar applied to one line (terminated text). On success fills the
// record and *rest_offset (position right after the digits of bit_max).
int parse_line_text(const char* line, assignment_line* record, size_t* rest_offset) {
  const char* s = skip_space(line);
  if (*s == '\0') return ASSIGNMENT_BLANK;
  if (starts_comment(s)) return ASSIGNMENT_COMMENT;
  if (strncasecmp(s, "Factor=", 7) != 0) return ASSIGNMENT_NOT_FACTOR;
  s = skip_space(s + 7);
  if (*s == '\0') return ASSIGNMENT_INVALID_FORMAT;

  // Zeroed so that the key ends in a null byte: at most 100 of its 101 bytes are filled below.
  assignment_line r{};
  bool key_too_long = false;
  const int commas = count_commas(s);
  // The comma count alone decides the form: with three, the text before the first is the key; with
  // two, there is no key and r.key stays empty.
  if (commas == 3) {
    const char* comma = std::strchr(s, ',');
    const size_t len = (size_t)(comma - s);
    key_too_long = len > ASSIGNMENT_KEY_MAX;
    std::memcpy(r.key, s, std::min(len, ASSIGNMENT_KEY_MAX));
    s = comma + 1;
  } else if (commas != 2) {
    return ASSIGNMENT_INVALID_FORMAT;
  }

  s = skip_space(s);
  if (*s == 'M') ++s;
  const char* end = nullptr;
  int code = read_number(s, UINT32_MAX, &r.exponent, &end);
  if (code != ASSIGNMENT_OK) return code;

  // Text between a number and its comma is dropped, so "100003x,60,61" reads like "100003,60,61".
  if ((s = after_next_comma(end)) == nullptr) return ASSIGNMENT_INVALID_FORMAT;
  if ((code = read_number(s, 255, &r.bit_min, &end)) != ASSIGNMENT_OK) return code;

  if ((s = after_next_comma(end)) == nullptr) return ASSIGNMENT_INVALID_FORMAT;
  if ((code = read_number(s, 255, &r.bit_max, &end)) != ASSIGNMENT_OK) return code;
  if (r.bit_max <= r.bit_min) return ASSIGNMENT_INVALID_DATA;

  *record = r;
  *rest_offset = (size_t)(end - line);
  // the key would not survive a rewrite whole
  return key_too_long ? ASSIGNMENT_TOO_LONG : ASSIGNMENT_OK;
}

}  // namespace

int parse_assignment_text(const std::string& line, assignment_line* record, size_t* rest) {
  if (rest != nullptr) *rest = 0;
  assignment_line parsed{};
  size_t rest_offset = 0;
  const int code = parse_line_text(line.c_str(), &parsed, &rest_offset);
  // A key that is too long still delivers the record, with the key cut to 100 characters. After
  // the other codes *record is left as it was and *rest is 0.
  if (code != ASSIGNMENT_OK && code != ASSIGNMENT_TOO_LONG) return code;
  if (record != nullptr) *record = parsed;
  if (rest != nullptr) *rest = rest_offset;
  return code;
}

int parse_assignment_line(FILE* file, std::string* line, assignment_line* record, size_t* rest) {
  std::string text;
  int c;
  while ((c = std::getc(file)) != EOF) {
    text.push_back((char)c);
    if (c == '\n') break;
  }
  if (rest != nullptr) *rest = 0;
  // A last line without a line feed is still parsed; end of file is reported only when no
  // character was read.
  if (text.empty()) return ASSIGNMENT_EOF;
  const int code = parse_assignment_text(text, record, rest);
  if (line != nullptr) *line = std::move(text);
  return code;
}

int get_next_assignment(const char* workfile, unsigned* exponent, int* bit_min, int* bit_max,
                        char* key, int verbosity) {
  FILE* f = std::fopen(workfile, "r");
  if (f == nullptr) {
    const int error = errno;
    std::printf("Can't open workfile %s\n", workfile);
    errno = error;  // for the caller's message
    return 1;
  }
  // Blank and comment lines advance n too, so the number in the warning is the real line number in
  // the file.
  for (unsigned n = 1;; ++n) {
    assignment_line a{};
    int code = parse_assignment_line(f, nullptr, &a);
    if (code == ASSIGNMENT_BLANK || code == ASSIGNMENT_COMMENT) continue;
    if (code == ASSIGNMENT_EOF) break;
    if (code == ASSIGNMENT_OK) {
      if (check_assignment(a.exponent, verbosity, (int)a.bit_min, (int)a.bit_max)) {
        std::fclose(f);
        *exponent = a.exponent;
        *bit_min = (int)a.bit_min;
        *bit_max = (int)a.bit_max;
        // The caller's buffer must hold ASSIGNMENT_KEY_MAX + 1 bytes.
        if (key != nullptr) std::strcpy(key, a.key);
        return 0;
      }
      code = ASSIGNMENT_INVALID_DATA;
    }
    if (verbosity >= 1) {
      static const char* const reasons[] = {"line is too long\n", "doesn't begin with Factor=\n",
                                            "invalid format\n", "invalid data\n"};
      // The table follows the enum from ASSIGNMENT_TOO_LONG (2) to ASSIGNMENT_INVALID_DATA (5), so
      // reordering the codes means reordering the reasons.
      std::printf("WARNING: ignoring line %u in \"%s\"! Reason: %s", n, workfile,
                  reasons[code - ASSIGNMENT_TOO_LONG]);
    }
  }
  std::fclose(f);
  return 2;
}

int check_assignment(unsigned exponent, int verbosity, int bit_min, int bit_max) {
  const char* problem = nullptr;
  if (exponent < 100000)
    problem = "WARNING: exponents < 100000 are not supported!\n";
  else if (!exponent_is_prime(exponent))
    problem = "WARNING: exponent is not prime!\n";
  else if (bit_min < 1)
    problem = "WARNING: bit_min < 1 doesn't make sense!\n";
  else if (bit_min > 94)
    problem = "WARNING: bit_min > 94 is not supported!\n";
  else if (bit_min >= bit_max)
    problem = "WARNING: bit_min >= bit_max doesn't make sense!\n";
  else if (bit_max > 95)
    problem = "WARNING: bit_max > 95 is not supported!\n";
  else if ((double)(bit_max - 1) - std::log((double)exponent) / std::log(2.0) > (double)63.9f)
    problem = "WARNING: k_max > 2^63.9 is not supported!\n";  // log2 of 2^bit_max / (2p)
  if (problem == nullptr) return 1;
  if (verbosity >= 1) {
    std::printf("%s", problem);
    std::printf("         Ignoring TF %s%u from 2^%d to 2^%d!\n", "M", exponent, bit_min, bit_max);
  }
  return 0;
}

int exponent_is_prime(unsigned n) {
  if (n < 2) return 0;
  if (n % 2 == 0) return n == 2;
  // d is 64 bits wide so that d * d cannot wrap. The comparison must include equality, or squares
  // of primes such as 9 would pass.
  for (uint64_t d = 3; d * d <= n && d < 65536; d += 2)
    if (n % d == 0) return 0;
  return 1;
}
