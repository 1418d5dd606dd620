// Rewriting the assignment file and merging "worktodo.add".
//
// Durability: every new assignment file is written completely into
// "__worktodo__.tmp" beside it, flushed and synced, and then renamed over the
// old one. rename() replaces the file atomically, so a reader (or a crash)
// sees either the old or the new file, never a missing or half-written one.
// The merge of "worktodo.add" replaces the assignment file the same way
// before the add file is deleted, so a crash in between can at worst merge
// the work twice, never lose it.
#include "work/workfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "work/assignment.h"

std::string rewritten_assignment_line(const assignment_line& record, const std::string& line,
                                      size_t rest, int new_bit_min) {
  char numbers[40];
  std::snprintf(numbers, sizeof numbers, "%u,%u,%u", record.exponent, (unsigned)new_bit_min,
                record.bit_max);
  std::string out = "Factor=";
  if (record.key[0] != '\0') out += std::string(record.key) + ",";
  out += numbers;
  out.append(line, std::min(rest, line.size()), std::string::npos);
  return out;
}

namespace {

struct work_line {
  int code;
  assignment_line record;
  std::string text;  // the whole line as read, line end included
  size_t rest;       // code 0: offset of the text after the digits of bit_max
};

// false on a read error
bool read_lines(FILE* f, std::vector<work_line>* lines) {
  for (;;) {
    work_line l{};
    l.code = parse_assignment_line(f, &l.text, &l.record, &l.rest);
    if (l.code == ASSIGNMENT_EOF) break;
    lines->push_back(std::move(l));
  }
  return std::ferror(f) == 0;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The data of f reaches the disk before it is closed; false on any failure.
bool flush_sync_close(FILE* f) {
  bool ok = std::fflush(f) == 0;
  ok = fsync(fileno(f)) == 0 && ok;
  return std::fclose(f) == 0 && ok;
}

// Makes a rename in `directory` durable. Best effort: the rename itself has
// already happened and is visible.
void sync_directory(const std::string& directory) {
  const int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool is_assignment(const work_line& l, unsigned exponent, int bit_min, int bit_max) {
  return l.code == ASSIGNMENT_OK && l.record.exponent == exponent &&
         l.record.bit_min == (unsigned)bit_min && l.record.bit_max == (unsigned)bit_max;
}

// K of the removal: lines before the assignment with a number below K stay.
// One past the last other valid line before it; without one, one past the
// first blank line; without that, the assignment's own line number.
unsigned removal_boundary(const std::vector<work_line>& lines, size_t found) {
  unsigned k = ~0u;
  for (size_t i = 0; i < found; ++i) {
    const unsigned n = (unsigned)i + 1;
    if (lines[i].code == ASSIGNMENT_OK || (lines[i].code == ASSIGNMENT_BLANK && k == ~0u))
      k = n + 1;
  }
  return std::min(k, (unsigned)found + 1);
}

std::string new_content(const std::vector<work_line>& lines, size_t found, bool modify,
                        int new_bit_min) {
  const unsigned k = modify ? ~0u : removal_boundary(lines, found);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const work_line& l = lines[i];
    if (i == found) {
      if (modify) out += rewritten_assignment_line(l.record, l.text, l.rest, new_bit_min);
    } else if (l.code == ASSIGNMENT_OK || i > found || (unsigned)i + 1 < k) {
      out += l.text;
    }
  }
  return out;
}

void print_add_file_warning(const char* what, const char* file) {
  std::printf("WARNING: process_add_file() %s \"%s\"", what, file);
  std::printf("         Disabled worktodo.add feature until restart of korvex!\n");
}

}  // namespace

namespace {

enum replace_result { REPLACED = 0, TEMP_FAILED = 4, RENAME_FAILED = 6 };

// Replaces `workfile` by `content` through the synced temporary file.
replace_result replace_workfile(const char* workfile, const std::string& content) {
  const std::string directory = directory_of(workfile);
  const std::string temp = directory + "__worktodo__.tmp";
  FILE* out = std::fopen(temp.c_str(), "w");
  if (out == nullptr) return TEMP_FAILED;
  struct stat old_file;  // the new file keeps the old one's permissions
  if (stat(workfile, &old_file) == 0) fchmod(fileno(out), old_file.st_mode & 07777);
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  if (!flush_sync_close(out) || !written) {
    std::remove(temp.c_str());
    return TEMP_FAILED;
  }
  if (std::rename(temp.c_str(), workfile) != 0) {  // the old file is untouched
    std::remove(temp.c_str());
    return RENAME_FAILED;
  }
  sync_directory(directory);
  return REPLACED;
}

// false on a read error
bool read_whole(FILE* f, std::string* content) {
  char block[512];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) content->append(block, n);
  return std::ferror(f) == 0;
}

}  // namespace

int modify_assignment(const char* workfile, unsigned exponent, int bit_min, int bit_max,
                      int new_bit_min) {
  FILE* in = std::fopen(workfile, "r");
  if (in == nullptr) return 3;
  std::vector<work_line> lines;
  const bool read_ok = read_lines(in, &lines);
  std::fclose(in);
  if (!read_ok) return 3;
  size_t found = 0;
  while (found < lines.size() && !is_assignment(lines[found], exponent, bit_min, bit_max))
    ++found;
  if (found == lines.size()) return 5;

  const bool modify = bit_min < new_bit_min && new_bit_min < bit_max;
  return replace_workfile(workfile,
                          new_content(lines, found, modify, new_bit_min));
}

int workfile_check_replaceable(const char* workfile) {
  FILE* in = std::fopen(workfile, "r");
  if (in == nullptr) return 3;
  std::string content;
  const bool read_ok = read_whole(in, &content);
  std::fclose(in);
  if (!read_ok) return 3;
  return replace_workfile(workfile, content);
}

int process_add_file(int verbosity, const char* addfile, const char* workfile, int* state) {
  if (verbosity >= 2) std::printf("checking for \"%s\"... ", addfile);
  FILE* add = std::fopen(addfile, "r");
  if (add == nullptr) {
    if (verbosity >= 2) std::printf("not found\n");
    *state = 0;
    return 0;
  }
  if (verbosity >= 2) std::printf("found!\n");
  *state += 1;
  if (*state < 2) {
    if (verbosity >= 2) std::printf("  -> will wait until next check of \"%s\"\n", addfile);
    std::fclose(add);
    return 0;
  }

  if (verbosity >= 2) std::printf("  -> adding \"%s\" to \"%s\" now\n", addfile, workfile);
  *state = 0;
  std::string content;
  FILE* work = std::fopen(workfile, "r");
  const bool work_read = work != nullptr ? read_whole(work, &content) : errno == ENOENT;
  if (work != nullptr) std::fclose(work);
  if (!work_read) {  // a missing workfile is created by the merge
    std::fclose(add);
    print_add_file_warning("could not open", workfile);
    return 3;
  }
  // a last line without its line end would swallow the first added line
  if (!content.empty() && content.back() != '\n') content += '\n';
  const bool add_read = read_whole(add, &content);
  std::fclose(add);
  if (!add_read) {
    print_add_file_warning("could not read from", addfile);
    return 7;
  }
  if (replace_workfile(workfile, content) != REPLACED) {
    print_add_file_warning("could not write to", workfile);
    return 8;
  }
  if (std::remove(addfile) != 0) {
    print_add_file_warning("could delete", addfile);
    return 6;
  }
  return 0;
}
