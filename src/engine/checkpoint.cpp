#include "engine/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/params.h"

namespace {

constexpr size_t kReadLimit = 599;     // longest content ever read
constexpr size_t kListCapacity = 500;  // factors_string without its terminator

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

void recorded_name(uint32_t exponent, char* name, size_t size) {
  std::snprintf(name, size, "%s%u.rec", "M", exponent);
}

void sync_directory() {
  const int dir = ::open(".", O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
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
  if (body < 0 || (size_t)body >= size) return -1;
  const uint32_t crc = checkpoint_checksum(out, (size_t)body);
  const int tail = std::snprintf(out + body, size - (size_t)body, " %08X", crc);
  if (tail < 0 || (size_t)(body + tail) >= size) return -1;
  return body + tail;
}

// Strict field readers over [*pos, end): digits only (the rebuilt line
// decides whether the spelling was canonical), no overflow.
bool read_u64(const char*& pos, const char* end, uint64_t* value) {
  if (pos == end || *pos < '0' || *pos > '9') return false;
  uint64_t v = 0;
  while (pos != end && *pos >= '0' && *pos <= '9') {
    const unsigned digit = (unsigned)(*pos - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++pos;
  }
  *value = v;
  return true;
}

bool read_int(const char*& pos, const char* end, int* value) {
  const bool negative = pos != end && *pos == '-';
  if (negative) ++pos;
  uint64_t magnitude;
  if (!read_u64(pos, end, &magnitude) || magnitude > 2147483648ull) return false;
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

uint32_t checkpoint_checksum(const char* data, size_t length) {
  uint32_t reg = 0;
  for (size_t i = 0; i < length; ++i)
    reg = (reg << 8) ^ kCrcTable[((reg >> 24) ^ (unsigned char)data[i]) & 0xFF];
  return reg;
}

namespace {

// The checkpoint line in content[0, length) for exactly this exponent and
// bit range: 1 and the values when it is valid, else 0 (outputs untouched).
int parse_line(const char* content, size_t length, uint32_t exponent, int bit_min, int bit_max,
               char* list, uint64_t* time, int* cls, int* factors) {
  char prefix[96];
  const int prefix_length = std::snprintf(prefix, sizeof prefix, "%s%u %d %d %d %s: ", "M",
                                          exponent, bit_min, bit_max, NUM_CLASSES,
                                          PROGRAM_VERSION);
  if (length < (size_t)prefix_length || std::memcmp(content, prefix, (size_t)prefix_length) != 0)
    return 0;

  const char* pos = content + prefix_length;
  const char* const end = content + length;
  int stored_class, stored_factors;
  uint64_t stored_time;
  if (!read_int(pos, end, &stored_class) || !read_space(pos, end) ||
      !read_int(pos, end, &stored_factors) || !read_space(pos, end))
    return 0;
  const char* const word = pos;
  while (pos != end && *pos != ' ' && *pos != '\0') ++pos;
  const size_t word_length = (size_t)(pos - word);
  // a longer list would not fit the caller's factors_string
  if (word_length == 0 || word_length > kListCapacity) return 0;
  char stored_list[kListCapacity + 1];
  std::memcpy(stored_list, word, word_length);
  stored_list[word_length] = '\0';
  if (!read_space(pos, end) || !read_u64(pos, end, &stored_time)) return 0;

  char rebuilt[kReadLimit + 100];
  const int rebuilt_length = format_line(rebuilt, sizeof rebuilt, exponent, bit_min, bit_max,
                                         stored_class, stored_factors, stored_list, stored_time);
  if (rebuilt_length < 0 || (size_t)rebuilt_length != length ||
      std::memcmp(rebuilt, content, length) != 0)
    return 0;
  if (stored_class < 0 || stored_class >= NUM_CLASSES || stored_factors < 0) return 0;
  const bool list_matches_count = stored_factors == 0 ? word_length == 1 : word_length > 1;
  if (!list_matches_count) return 0;

  *cls = stored_class;
  *factors = stored_factors;
  *time = stored_time;
  if (stored_list[0] == '0')
    list[0] = '\0';
  else
    std::memcpy(list, stored_list, word_length + 1);
  return 1;
}

// Writes `content` to `name` through a synced temporary file and a rename,
// so the old file is only ever replaced by a complete new one.
bool replace_file(const char* name, const char* content, size_t length) {
  char temp_name[48];
  std::snprintf(temp_name, sizeof temp_name, "%s.tmp", name);
  const int fd = ::open(temp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    const ssize_t w = ::write(fd, content + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += (size_t)w;
  }
  bool written = done == length && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (written) written = std::rename(temp_name, name) == 0;
  if (!written) {
    std::remove(temp_name);
    return false;
  }
  sync_directory();  // make the rename itself durable
  return true;
}

}  // namespace

int checkpoint_read(uint32_t exponent, int bit_min, int bit_max, char* list, uint64_t* time,
                    int* cls, int* factors) {
  char name[32];
  checkpoint_name(exponent, name, sizeof name);
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return 0;
  char content[kReadLimit];
  const size_t length = std::fread(content, 1, sizeof content, f);
  std::fclose(f);
  return parse_line(content, length, exponent, bit_min, bit_max, list, time, cls, factors);
}

// ---- the mark of a recorded stage ----
//
// "M<exp>.rec", replaced whole like a checkpoint:
//   the checkpoint line of the finished stage "\n"
//   "workfile " identity "\n"
//   per results piece: "piece " offset " " length " " file name "\n" bytes "\n"
//   "end " CRC of everything before, 8 hex digits "\n"

namespace {

constexpr size_t kMarkLimit = 1 << 16;  // far above any record

bool take_line(const std::string& s, size_t* pos, std::string* line) {
  const size_t feed = s.find('\n', *pos);
  if (feed == std::string::npos) return false;
  *line = s.substr(*pos, feed - *pos);
  *pos = feed + 1;
  return true;
}

bool take_u64(const std::string& s, size_t* pos, uint64_t* value) {
  if (*pos > s.size()) return false;
  const char* begin = s.c_str() + *pos;
  const char* cursor = begin;
  if (!read_u64(cursor, s.c_str() + s.size(), value)) return false;
  *pos += (size_t)(cursor - begin);
  return true;
}

}  // namespace

std::string workfile_identity(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return "none";
  char text[128];
  std::snprintf(text, sizeof text, "%llu %llu %llu %lld.%09ld", (unsigned long long)st.st_dev,
                (unsigned long long)st.st_ino, (unsigned long long)st.st_size,
                (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
  return text;
}

int stage_mark_write(const stage_mark& mark) {
  char line[kReadLimit + 100];
  const int length = format_line(line, sizeof line, mark.exponent, mark.bit_min, mark.bit_max,
                                 mark.last_class, mark.factors,
                                 mark.factors_list.empty() ? "0" : mark.factors_list.c_str(),
                                 mark.time);
  if (length < 0) return 1;
  std::string content(line, (size_t)length);
  content += "\nworkfile " + mark.workfile + "\n";
  for (const results_piece& piece : mark.pieces) {
    if (piece.file.find('\n') != std::string::npos) return 1;
    char head[64];
    std::snprintf(head, sizeof head, "piece %llu %zu ", (unsigned long long)piece.offset,
                  piece.bytes.size());
    content += head + piece.file + "\n" + piece.bytes + "\n";
  }
  char end[24];
  std::snprintf(end, sizeof end, "end %08X\n", checkpoint_checksum(content.data(), content.size()));
  content += end;
  char name[32];
  recorded_name(mark.exponent, name, sizeof name);
  return replace_file(name, content.data(), content.size()) ? 0 : 1;
}

int stage_mark_read(uint32_t exponent, stage_mark* mark) {
  char name[32];
  recorded_name(exponent, name, sizeof name);
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return 0;
  std::string s(kMarkLimit, '\0');
  s.resize(std::fread(s.data(), 1, s.size(), f));
  std::fclose(f);

  // the checksum line closes the file and covers all before it
  if (s.size() < 13 || s.compare(s.size() - 13, 4, "end ") != 0 || s.back() != '\n') return 0;
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08X\n",
                checkpoint_checksum(s.data(), s.size() - 13));
  if (s.compare(s.size() - 9, 9, expected) != 0) return 0;
  s.resize(s.size() - 13);
  const auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };

  stage_mark m;
  m.exponent = exponent;
  size_t pos = 0;
  std::string line;
  unsigned header_exponent = 0;
  if (!take_line(s, &pos, &line) ||
      std::sscanf(line.c_str(), "M%u %d %d", &header_exponent, &m.bit_min, &m.bit_max) != 3 ||
      header_exponent != exponent)
    return 0;
  char list[kListCapacity + 1];
  if (!parse_line(line.data(), line.size(), exponent, m.bit_min, m.bit_max, list, &m.time,
                  &m.last_class, &m.factors))
    return 0;
  m.factors_list = list;
  if (!take_line(s, &pos, &line) || line.compare(0, 9, "workfile ") != 0) return 0;
  m.workfile = line.substr(9);
  while (pos < s.size()) {
    results_piece piece;
    uint64_t size = 0;
    if (s.compare(pos, 6, "piece ") != 0) return 0;
    pos += 6;
    if (!take_u64(s, &pos, &piece.offset) || at(pos++) != ' ' || !take_u64(s, &pos, &size) ||
        at(pos++) != ' ' || !take_line(s, &pos, &piece.file) || size >= s.size() - pos)
      return 0;
    piece.bytes = s.substr(pos, size);
    pos += size;
    if (at(pos++) != '\n') return 0;
    m.pieces.push_back(std::move(piece));
  }
  *mark = std::move(m);
  return 1;
}

void checkpoint_clear_recorded(uint32_t exponent) {
  char marker[32];
  recorded_name(exponent, marker, sizeof marker);
  if (std::remove(marker) == 0) sync_directory();
}

void checkpoint_write(const char* list, uint32_t exponent, int bit_min, int bit_max, int cls,
                      int factors, uint64_t time) {
  char name[32];
  checkpoint_name(exponent, name, sizeof name);
  char line[kReadLimit + 100];
  const int length = format_line(line, sizeof line, exponent, bit_min, bit_max, cls, factors,
                                 list[0] == '\0' ? "0" : list, time);
  // the old checkpoint is only replaced by a complete, synced new one
  if (length <= 0 || !replace_file(name, line, (size_t)length))
    std::printf("WARNING, could not write checkpoint file \"%s\"\n", name);
}

void checkpoint_delete(uint32_t exponent) {
  char name[32], temp_name[40];
  checkpoint_name(exponent, name, sizeof name);
  std::snprintf(temp_name, sizeof temp_name, "%s.tmp", name);
  if (std::remove(name) != 0 && errno != ENOENT)
    std::printf("WARNING: can't delete the checkpoint file \"%s\"\n", name);
  std::remove(temp_name);  // left behind only by a crash inside checkpoint_write
}
