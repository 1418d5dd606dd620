/*
 * Saves a stage's progress as one line of text and accepts it back only when it matches, byte for
 * byte, what the writer would produce. Writing formats a body, appends a CRC of it and passes the
 * line to replace_file. Reading checks an expected prefix, parses the fields behind it, formats
 * them again through the same format_line and compares the two lines. The prefix in
 * checkpoint_parse_line and the sscanf pattern repeat the layout of format_body, so a format
 * change must touch all three. The file name depends on the exponent alone, so a file may belong
 * to another bit range.
 */
#include "engine/checkpoint.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/params.h"
#include "platform/durable_file.h"

namespace {

constexpr size_t kReadLimit = 599;     // longest content ever read
constexpr size_t kListCapacity = 500;  // factors_string without its terminator

// Entry b is the register after shifting byte b through eight steps, highest bit first. For b = 1
// the set bit reaches the top after seven shifts and the eighth replaces it with the polynomial,
// so entry 1 is 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t reg = byte << 24;
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    table[byte] = reg;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

void checkpoint_name(uint32_t exponent, char* name, size_t size) {
  std::snprintf(name, size, "%s%u.ckp", "M", exponent);
}

// The line without its checksum, as the writer formats it; returns its length.
int format_body(char* out, size_t size, uint32_t exponent, int bit_min, int bit_max, int cls,
                int factors, const char* list, uint64_t time) {
  return std::snprintf(out, size, "%s%u %d %d %d %s: %d %d %s %llu", "M", exponent, bit_min,
                       bit_max, NUM_CLASSES, PROGRAM_VERSION, cls, factors, list,
                       (unsigned long long)time);
}

// The complete line; returns its length, or -1 when it does not fit.
int format_line(char* out, size_t size, uint32_t exponent, int bit_min, int bit_max, int cls,
                int factors, const char* list, uint64_t time) {
  const int body = format_body(out, size, exponent, bit_min, bit_max, cls, factors, list, time);
  // snprintf returns the length it would have needed, so a result of size or more means the text
  // was cut; a cut body must not get a checksum that makes it look complete.
  if (body < 0 || (size_t)body >= size) return -1;
  // The checksum covers the body without the space that follows it. The tail is nine characters,
  // that space and eight hex digits, which is why the parser can split off the last eight.
  const uint32_t crc = checkpoint_checksum(out, (size_t)body);
  const int tail = std::snprintf(out + body, size - (size_t)body, " %08X", crc);
  if (tail < 0 || (size_t)(body + tail) >= size) return -1;
  return body + tail;
}

// Strict field readers over [*pos, end): digits only (the rebuilt line
// decides whether the spelling was canonical), no overflow.
bool read_u64_field(const char*& pos, const char* end, uint64_t* value) {
  if (pos == end || *pos < '0' || *pos > '9') return false;
  uint64_t v = 0;
  while (pos != end && *pos >= '0' && *pos <= '9') {
    const unsigned digit = (unsigned)(*pos - '0');
    // Tests before multiplying, so v * 10 + digit cannot wrap. With v = 1844674407370955161 a
    // digit 5 still passes and gives UINT64_MAX, while a digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++pos;
  }
  *value = v;
  return true;
}

// Accepts the full int range: 2147483648 passes only behind a minus sign, and the negation is done
// in 64 bits because that magnitude does not fit an int. "-0" reads as 0 here, but the rebuilt
// line spells it "0" and so rejects it.
bool read_int(const char*& pos, const char* end, int* value) {
  const bool negative = pos != end && *pos == '-';
  if (negative) ++pos;
  uint64_t magnitude;
  if (!read_u64_field(pos, end, &magnitude) || magnitude > 2147483648ull) return false;
  if (!negative && magnitude > 2147483647ull) return false;
  *value = negative ? (int)(-(int64_t)magnitude) : (int)magnitude;
  return true;
}

bool read_space(const char*& pos, const char* end) {
  if (pos == end || *pos != ' ') return false;
  ++pos;
  return true;
}

}  // namespace

// Starts from zero and applies no final inversion, so empty data gives 0. Changing either would
// turn existing checkpoints into bad_checksum.
uint32_t checkpoint_checksum(const char* data, size_t length) {
  uint32_t reg = 0;
  for (size_t i = 0; i < length; ++i)
    reg = (reg << 8) ^ kCrcTable[((reg >> 24) ^ (unsigned char)data[i]) & 0xFF];
  return reg;
}

bool checkpoint_read_u64(const char*& pos, const char* end, uint64_t* value) {
  return read_u64_field(pos, end, value);
}

const char* checkpoint_verdict_text(checkpoint_verdict verdict) {
  switch (verdict) {
    case checkpoint_verdict::valid:
      return "valid";
    case checkpoint_verdict::none:
      return "missing";
    case checkpoint_verdict::unreadable:
      return "unreadable";
    case checkpoint_verdict::other_stage:
      return "of another exponent or bit range";
    case checkpoint_verdict::bad_checksum:
      return "bad checksum";
    case checkpoint_verdict::unknown_format:
      return "unknown format";
  }
  // Reached only by a value outside the enumerators.
  return "unknown format";
}

std::string checkpoint_line(uint32_t exponent, int bit_min, int bit_max, int cls, int factors,
                            const char* list, uint64_t time) {
  // A list too long for this buffer makes format_line return -1 and the result an empty string,
  // which checkpoint_write reports as EOVERFLOW without calling replace_file. An empty list is
  // written as "0", since the parser refuses an empty word between two spaces.
  char line[kReadLimit + 100];
  const int length = format_line(line, sizeof line, exponent, bit_min, bit_max, cls, factors,
                                 list[0] == '\0' ? "0" : list, time);
  return length > 0 ? std::string(line, (size_t)length) : std::string();
}

namespace {

// Why a line that is not this stage's exact checkpoint was rejected.
checkpoint_verdict foreign_or_damaged(const char* content, size_t length, uint32_t exponent,
                                      int bit_min, int bit_max) {
  char text[kReadLimit + 1];
  // The content has no terminator, and sscanf needs one, so it works on a bounded copy.
  const size_t n = std::min(length, kReadLimit);
  std::memcpy(text, content, n);
  text[n] = '\0';
  unsigned stored_exponent;
  int stored_min, stored_max, classes;
  char version[32];
  // Five conversions must succeed before the numbers are compared, so a line broken inside these
  // fields is unknown_format even if its exponent differs. The width 31 leaves room for the
  // terminator in version.
  if (std::sscanf(text, "M%u %d %d %d %31[^:]:", &stored_exponent, &stored_min, &stored_max,
                  &classes, version) != 5)
    return checkpoint_verdict::unknown_format;
  if (stored_exponent != exponent || stored_min != bit_min || stored_max != bit_max)
    return checkpoint_verdict::other_stage;
  return checkpoint_verdict::unknown_format;  // another class count or program version
}

}  // namespace

// The outputs are written only after the last check, so on any verdict but valid the caller's
// list, time, cls and factors stay untouched.
checkpoint_verdict checkpoint_parse_line(const char* content, size_t length, uint32_t exponent,
                                         int bit_min, int bit_max, char* list, uint64_t* time,
                                         int* cls, int* factors) {
  char prefix[96];
  const int prefix_length = std::snprintf(prefix, sizeof prefix, "%s%u %d %d %d %s: ", "M",
                                          exponent, bit_min, bit_max, NUM_CLASSES, PROGRAM_VERSION);
  if (length < (size_t)prefix_length || std::memcmp(content, prefix, (size_t)prefix_length) != 0)
    return foreign_or_damaged(content, length, exponent, bit_min, bit_max);
  constexpr checkpoint_verdict damaged = checkpoint_verdict::unknown_format;

  const char* pos = content + prefix_length;
  const char* const end = content + length;
  int stored_class, stored_factors;
  uint64_t stored_time;
  if (!read_int(pos, end, &stored_class) || !read_space(pos, end) ||
      !read_int(pos, end, &stored_factors) || !read_space(pos, end))
    return damaged;
  // The word also ends at a NUL byte, because the list is used as a C string from here on; the
  // read_space below then fails on that byte.
  const char* const word = pos;
  while (pos != end && *pos != ' ' && *pos != '\0') ++pos;
  const size_t word_length = (size_t)(pos - word);
  // a longer list would not fit the caller's factors_string
  if (word_length == 0 || word_length > kListCapacity) return damaged;
  char stored_list[kListCapacity + 1];
  std::memcpy(stored_list, word, word_length);
  stored_list[word_length] = '\0';
  if (!read_space(pos, end) || !read_u64_field(pos, end, &stored_time)) return damaged;

  char rebuilt[kReadLimit + 100];
  // Formatting the parsed values again catches what the field readers let through, such as leading
  // zeros, lower-case checksum digits or bytes after the checksum. Even a final newline makes the
  // lengths differ.
  const int rebuilt_length = format_line(rebuilt, sizeof rebuilt, exponent, bit_min, bit_max,
                                         stored_class, stored_factors, stored_list, stored_time);
  if (rebuilt_length < 0 || (size_t)rebuilt_length != length) return damaged;
  if (std::memcmp(rebuilt, content, length) != 0) {
    // everything as the writer spells it but the eight digits of the checksum
    const bool only_checksum = length > 8 && std::memcmp(rebuilt, content, length - 8) == 0;
    return only_checksum ? checkpoint_verdict::bad_checksum : damaged;
  }
  // A matching checksum does not prove sensible values: a line with class -1 survives the round
  // trip and is stopped here.
  if (stored_class < 0 || stored_class >= NUM_CLASSES || stored_factors < 0) return damaged;
  // No factors are stored as the one-character word "0", so a count of 0 needs length 1 and a
  // higher count needs a longer word.
  const bool list_matches_count = stored_factors == 0 ? word_length == 1 : word_length > 1;
  if (!list_matches_count) return damaged;

  *cls = stored_class;
  *factors = stored_factors;
  *time = stored_time;
  if (stored_list[0] == '0')
    list[0] = '\0';
  else
    std::memcpy(list, stored_list, word_length + 1);
  return checkpoint_verdict::valid;
}

int checkpoint_read(uint32_t exponent, int bit_min, int bit_max, char* list, uint64_t* time,
                    int* cls, int* factors, checkpoint_verdict* verdict) {
  char name[32];
  checkpoint_name(exponent, name, sizeof name);
  checkpoint_verdict v;
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) {
    // A missing file is the normal case of a fresh stage and gets its own verdict; other open
    // errors, such as denied permission, count as unreadable.
    v = errno == ENOENT ? checkpoint_verdict::none : checkpoint_verdict::unreadable;
  } else {
    char content[kReadLimit];
    // An empty file gives length 0, fails the prefix test and ends as unknown_format.
    const size_t length = std::fread(content, 1, sizeof content, f);
    // The error flag must be fetched before fclose, after which f is no longer valid.
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    v = read_error ? checkpoint_verdict::unreadable
                   : checkpoint_parse_line(content, length, exponent, bit_min, bit_max, list, time,
                                           cls, factors);
  }
  if (verdict != nullptr) *verdict = v;
  return v == checkpoint_verdict::valid ? 1 : 0;
}

void checkpoint_set_aside(uint32_t exponent, checkpoint_verdict verdict) {
  char name[32], bad[40];
  checkpoint_name(exponent, name, sizeof name);
  std::snprintf(bad, sizeof bad, "%s.bad", name);
  // On POSIX systems rename replaces an earlier .bad file of the same exponent, so just the latest
  // rejected one is kept.
  if (std::rename(name, bad) == 0)
    std::printf(
        "WARNING: checkpoint file \"%s\" rejected (%s), kept as \"%s\"; the stage starts "
        "from the beginning\n",
        name, checkpoint_verdict_text(verdict), bad);
  else
    std::printf(
        "WARNING: checkpoint file \"%s\" rejected (%s), cannot keep it as \"%s\" (%s); "
        "the stage starts from the beginning\n",
        name, checkpoint_verdict_text(verdict), bad, std::strerror(errno));
}

void checkpoint_write(const char* list, uint32_t exponent, int bit_min, int bit_max, int cls,
                      int factors, uint64_t time) {
  char name[32], temp_name[40];
  checkpoint_name(exponent, name, sizeof name);
  std::snprintf(temp_name, sizeof temp_name, "%s.tmp", name);
  const std::string line = checkpoint_line(exponent, bit_min, bit_max, cls, factors, list, time);
  // the old checkpoint is only replaced by a complete, synced new one, so a
  // crash while writing never costs the last good checkpoint
  const int error = line.empty() ? EOVERFLOW : replace_file(name, temp_name, line);
  if (error != 0)
    std::printf("WARNING, could not write checkpoint file \"%s\" (%s)\n", name,
                std::strerror(error));
}

void checkpoint_delete(uint32_t exponent) {
  char name[32], temp_name[40];
  checkpoint_name(exponent, name, sizeof name);
  std::snprintf(temp_name, sizeof temp_name, "%s.tmp", name);
  // A checkpoint that was never written is no error, so ENOENT stays silent.
  if (std::remove(name) != 0 && errno != ENOENT)
    std::printf("WARNING: can't delete the checkpoint file \"%s\" (%s)\n", name,
                std::strerror(errno));
  std::remove(temp_name);  // left behind only by a crash inside checkpoint_write
}
