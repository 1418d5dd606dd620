// "M<exp>.rec", replaced whole like a checkpoint:
//   the checkpoint line of the class or stage "\n"
//   "class", or "stage " and the workfile's digest, "\n"
//   per results piece: "piece " offset " " length " " file name "\n" bytes "\n"
//   "end " CRC of everything before, 8 hex digits "\n"
#include "engine/stage_mark.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/checkpoint.h"
#include "platform/durable_file.h"

namespace {

constexpr size_t kMarkLimit = 1 << 16;  // far above any record
constexpr size_t kListCapacity = 500;

std::string mark_name(uint32_t exponent) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%u.rec", "M", exponent);
  return name;
}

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
  if (!checkpoint_read_u64(cursor, s.c_str() + s.size(), value)) return false;
  *pos += (size_t)(cursor - begin);
  return true;
}

// The mark's content after its checksum line was checked and cut off.
bool parse_mark(const std::string& s, uint32_t exponent, stage_mark* out) {
  const auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  stage_mark m;
  m.exponent = exponent;
  size_t pos = 0;
  std::string line;
  unsigned header_exponent = 0;
  if (!take_line(s, &pos, &line) ||
      std::sscanf(line.c_str(), "M%u %d %d", &header_exponent, &m.bit_min, &m.bit_max) != 3 ||
      header_exponent != exponent)
    return false;
  char list[kListCapacity + 1];
  if (checkpoint_parse_line(line.data(), line.size(), exponent, m.bit_min, m.bit_max, list, &m.time,
                            &m.last_class, &m.factors) != checkpoint_verdict::valid)
    return false;
  m.factors_list = list;
  if (!take_line(s, &pos, &line)) return false;
  if (line == "class")
    m.kind = stage_mark_kind::finished_class;
  else if (line.rfind("stage ", 0) == 0)
    m.kind = stage_mark_kind::finished_stage, m.workfile_digest = line.substr(6);
  else if (line.rfind("workfile ", 0) == 0)  // a mark of an earlier build: no digest
    m.kind = stage_mark_kind::finished_stage;
  else
    return false;
  while (pos < s.size()) {
    results_piece piece;
    uint64_t size = 0;
    if (s.compare(pos, 6, "piece ") != 0) return false;
    pos += 6;
    if (!take_u64(s, &pos, &piece.offset) || at(pos++) != ' ' || !take_u64(s, &pos, &size) ||
        at(pos++) != ' ' || !take_line(s, &pos, &piece.file) || size >= s.size() - pos)
      return false;
    piece.bytes = s.substr(pos, size);
    pos += size;
    if (at(pos++) != '\n') return false;
    m.pieces.push_back(std::move(piece));
  }
  *out = std::move(m);
  return true;
}

}  // namespace

int stage_mark_write(const stage_mark& mark) {
  std::string content = checkpoint_line(mark.exponent, mark.bit_min, mark.bit_max, mark.last_class,
                                        mark.factors, mark.factors_list.c_str(), mark.time);
  if (content.empty()) return EOVERFLOW;
  if (mark.workfile_digest.find('\n') != std::string::npos) return EINVAL;
  content += mark.kind == stage_mark_kind::finished_class
                 ? "\nclass\n"
                 : "\nstage " + mark.workfile_digest + "\n";
  for (const results_piece& piece : mark.pieces) {
    if (piece.file.find('\n') != std::string::npos) return EINVAL;
    char head[64];
    std::snprintf(head, sizeof head, "piece %llu %zu ", (unsigned long long)piece.offset,
                  piece.bytes.size());
    content += head + piece.file + "\n" + piece.bytes + "\n";
  }
  char end[24];
  std::snprintf(end, sizeof end, "end %08X\n", checkpoint_checksum(content.data(), content.size()));
  content += end;
  const std::string name = mark_name(mark.exponent);
  // complete or not there at all: a mark cut short by a crash would be taken for none
  return replace_file(name, name + ".tmp", content);
}

bool stage_mark_read(uint32_t exponent, stage_mark* mark, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  FILE* f = std::fopen(mark_name(exponent).c_str(), "rb");
  if (f == nullptr) {
    if (damaged != nullptr) *damaged = errno != ENOENT;
    return false;
  }
  std::string s(kMarkLimit, '\0');
  s.resize(std::fread(s.data(), 1, s.size(), f));
  std::fclose(f);

  // the checksum line closes the file and covers all before it
  bool valid = s.size() >= 13 && s.compare(s.size() - 13, 4, "end ") == 0 && s.back() == '\n';
  if (valid) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08X\n",
                  checkpoint_checksum(s.data(), s.size() - 13));
    valid = s.compare(s.size() - 9, 9, expected) == 0;
  }
  if (valid) {
    s.resize(s.size() - 13);
    valid = parse_mark(s, exponent, mark);
  }
  if (damaged != nullptr) *damaged = !valid;
  return valid;
}

bool stage_mark_exists(uint32_t exponent) {
  FILE* f = std::fopen(mark_name(exponent).c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

void stage_mark_remove(uint32_t exponent) {
  const std::string name = mark_name(exponent);
  std::remove((name + ".tmp").c_str());  // left only by a crash inside stage_mark_write
  // durably: a mark that a crash brings back would count its results as pending again
  (void)remove_durably(name);
}

std::vector<uint32_t> stage_marks_in_folder() {
  std::vector<uint32_t> exponents;
  DIR* d = opendir(".");
  if (d == nullptr) return exponents;
  while (const dirent* e = readdir(d)) {
    unsigned exponent = 0;
    char tail[8] = "";
    if (std::sscanf(e->d_name, "M%u.%7s", &exponent, tail) == 2 && std::strcmp(tail, "rec") == 0 &&
        mark_name(exponent) == e->d_name)
      exponents.push_back(exponent);
  }
  closedir(d);
  return exponents;
}
