// Rewriting the assignment file and merging "worktodo.add".
//
// Durability: every new assignment file is written completely into
// "__worktodo__.tmp" beside it, synced, and then renamed over the old one.
// rename() replaces the file atomically, so a reader (or a crash) sees
// either the old or the new file, never a missing or half-written one. The
// merge of "worktodo.add" replaces the assignment file the same way before
// the add file is deleted, so a crash in between can at worst merge the work
// twice, never lose it.
//
// Other writers: the rewrite runs under "worktodo.txt.lck" (the assignment
// client's convention). For a writer that takes no lock, the old file is
// checked just before the rename (changed: merge again from what is there
// now), and bytes appended to it until just after the rename are carried
// over into the new file.
#include "work/workfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/durable_file.h"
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

std::vector<work_line> lines_of(const std::string& content) {
  std::vector<work_line> lines;
  for (size_t at = 0; at < content.size();) {
    const size_t feed = content.find('\n', at);
    const size_t end = feed == std::string::npos ? content.size() : feed + 1;
    work_line l{};
    l.text = content.substr(at, end - at);
    l.code = parse_assignment_text(l.text, &l.record, &l.rest);
    lines.push_back(std::move(l));
    at = end;
  }
  return lines;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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

// From the workfile's content to the new one; false: nothing to write.
using content_change = std::function<bool(const std::string& before, std::string* after)>;

// How often a rewrite starts over because another program changed the file.
constexpr int kMaxMerges = 20;

// Whether the file at `path` is no longer the file fd, or no longer begins
// with `before`: an edit between the read and the rename.
bool changed_since(int fd, const std::string& path, const std::string& before) {
  struct stat now, read;
  if (::stat(path.c_str(), &now) != 0 || ::fstat(fd, &read) != 0) return true;
  if (now.st_dev != read.st_dev || now.st_ino != read.st_ino) return true;
  std::string current;
  if (read_from(fd, 0, &current) != 0) return true;
  return current.compare(0, before.size(), before) != 0 || current.size() < before.size();
}

// How long the last carry of late appends waits for the end of a line
// still being written.
constexpr int kPartialLineWaitMs = 20;

// Bytes appended to the old file (fd) after its first *read bytes were
// read: an appender that opened it before the rename. They go to the end of
// the new file, whole lines at a time, and *read moves past them. A read can
// see part of a write that is still going on (one that crosses a page), and
// the appender's next line goes to the new file meanwhile: so a last line
// without its end waits for a later carry, and the last carry waits a few
// milliseconds for it before it carries what is there.
int carry_late_appends(int fd, size_t* read, const std::string& path, bool last) {
  for (int waited = 0;; ++waited) {
    std::string late;
    if (const int error = read_from(fd, *read, &late); error != 0) return error;
    const size_t end = late.rfind('\n');
    const size_t whole = end == std::string::npos ? 0 : end + 1;
    const bool wait = whole < late.size() && last && waited < kPartialLineWaitMs;
    if (!last || wait) late.resize(whole);
    if (!late.empty()) {
      *read += late.size();
      if (const int error = append_shared(path, late)) return error;
    }
    if (!wait) return 0;
    my_usleep(1000);
  }
}

// Rewrites the workfile by `change` through "__worktodo__.tmp", under the
// lock, merging again when another program changed it meanwhile.
// missing_is_empty: a missing workfile is read as an empty one.
workfile_result rewrite_workfile(const std::string& workfile, const content_change& change,
                                 bool missing_is_empty = false) {
  file_lock lock;
  lock.take(workfile, FILE_LOCK_WAIT_MS);  // without it (held too long) the checks below still hold
  const std::string temp = directory_of(workfile) + "__worktodo__.tmp";
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(workfile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && !(missing_is_empty && errno == ENOENT))
      return {workfile_status::cannot_open, errno};
    std::string before, after;
    if (fd >= 0) {
      if (const int error = read_from(fd, 0, &before)) {
        ::close(fd);
        return {workfile_status::cannot_open, error};
      }
    }
    const auto done = [&](workfile_result r) {
      if (fd >= 0) ::close(fd);
      return r;
    };
    if (!change(before, &after)) return done({workfile_status::not_found, 0});
    if (const int error = write_synced_temp(workfile, temp, after))
      return done({workfile_status::temp_failed, error});
    const bool changed =
        fd >= 0 ? changed_since(fd, workfile, before) : ::access(workfile.c_str(), F_OK) == 0;
    if (changed && attempt < kMaxMerges) {  // merge again from what is there now
      ::unlink(temp.c_str());
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (std::rename(temp.c_str(), workfile.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      return done({workfile_status::rename_failed, error});
    }
    // Late appends are carried over at once and once more after the
    // directory sync, which gives an appender that still held the old file
    // a few milliseconds to finish.
    size_t carried = before.size();
    if (fd >= 0) (void)carry_late_appends(fd, &carried, workfile, false);
    (void)sync_directory_of(workfile);  // the rename reaches the disk
    if (fd >= 0) (void)carry_late_appends(fd, &carried, workfile, true);
    return done({});
  }
}

void print_add_file_warning(const char* what, const char* file, int error) {
  std::printf("WARNING: process_add_file() %s \"%s\" (%s)", what, file, std::strerror(error));
  std::printf("         Disabled worktodo.add feature until restart of korvex!\n");
}

// Seconds since the file's last change (negative for a clock set back).
double seconds_since_change(int fd) {
  struct stat st;
  timespec now{};
  if (::fstat(fd, &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  return (double)(now.tv_sec - st.st_mtim.tv_sec) + (now.tv_nsec - st.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace

std::string workfile_error_text(const workfile_result& result, const char* workfile) {
  const char* prefix = "ERROR: clear_assignment() / modify_assignment(): ";
  const char* reason = std::strerror(result.os_error);
  char text[768];
  switch (result.status) {
    case workfile_status::done:
      return "";
    case workfile_status::cannot_open:
      std::snprintf(text, sizeof text, "%scan't open \"%s\" (%s)\n", prefix, workfile, reason);
      break;
    case workfile_status::temp_failed:
      std::snprintf(text, sizeof text, "%scan't open \"__worktodo__.tmp\" (%s)\n", prefix, reason);
      break;
    case workfile_status::not_found:
      std::snprintf(text, sizeof text, "%sassignment not found in \"%s\"\n", prefix, workfile);
      break;
    case workfile_status::rename_failed:
      std::snprintf(text, sizeof text,
                    "%scan't rename workfiles (\"__worktodo__.tmp\" to \"%s\": %s)\n", prefix,
                    workfile, reason);
      break;
    default:
      std::snprintf(text, sizeof text, "%sUnknown error (%d)\n", prefix, (int)result.status);
  }
  return text;
}

workfile_result modify_assignment(const char* workfile, unsigned exponent, int bit_min, int bit_max,
                                  int new_bit_min) {
  const bool modify = bit_min < new_bit_min && new_bit_min < bit_max;
  return rewrite_workfile(workfile, [&](const std::string& before, std::string* after) {
    const std::vector<work_line> lines = lines_of(before);
    size_t found = 0;
    while (found < lines.size() && !is_assignment(lines[found], exponent, bit_min, bit_max))
      ++found;
    if (found == lines.size()) return false;
    *after = new_content(lines, found, modify, new_bit_min);
    return true;
  });
}

workfile_result workfile_check_replaceable(const char* workfile) {
  return rewrite_workfile(workfile, [](const std::string& before, std::string* after) {
    *after = before;
    return true;
  });
}

workfile_lookup workfile_holds_stage(const char* workfile, unsigned exponent, int bit_min,
                                     int bit_max) {
  const int fd = ::open(workfile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? workfile_lookup::absent : workfile_lookup::unreadable;
  std::string content;
  const int error = read_from(fd, 0, &content);
  ::close(fd);
  if (error != 0) return workfile_lookup::unreadable;
  for (const work_line& l : lines_of(content))
    if (l.code == ASSIGNMENT_OK && l.record.exponent == exponent &&
        l.record.bit_min == (unsigned)bit_min && l.record.bit_max >= (unsigned)bit_max)
      return workfile_lookup::present;
  return workfile_lookup::absent;
}

add_file_status process_add_file(int verbosity, const char* addfile, const char* workfile,
                                 int* state, int complete_after_seconds) {
  if (verbosity >= 2) std::printf("checking for \"%s\"... ", addfile);
  const int add = ::open(addfile, O_RDONLY | O_CLOEXEC);
  if (add < 0) {
    if (verbosity >= 2) std::printf("not found\n");
    *state = 0;
    return add_file_status::ok;
  }
  if (verbosity >= 2) std::printf("found!\n");
  *state += 1;
  // unchanged for a whole delay: nobody is writing it, it cannot be half-done
  const bool settled =
      complete_after_seconds > 0 && seconds_since_change(add) >= complete_after_seconds;
  if (*state < 2 && !settled) {
    if (verbosity >= 2) std::printf("  -> will wait until next check of \"%s\"\n", addfile);
    ::close(add);
    return add_file_status::ok;
  }

  if (verbosity >= 2) std::printf("  -> adding \"%s\" to \"%s\" now\n", addfile, workfile);
  *state = 0;
  file_lock add_lock;  // a program that merges it too takes this lock
  add_lock.take(addfile, FILE_LOCK_WAIT_MS);
  std::string added;
  if (const int error = read_from(add, 0, &added)) {
    ::close(add);
    print_add_file_warning("could not read from", addfile, error);
    return add_file_status::add_unreadable;
  }
  const workfile_result merged = rewrite_workfile(
      workfile,
      [&](const std::string& before, std::string* after) {
        *after = before;
        // a last line without its line end would swallow the first added line
        if (!after->empty() && after->back() != '\n') *after += '\n';
        *after += added;
        return true;
      },
      true);  // a missing workfile is created by the merge
  if (!merged.ok()) {
    ::close(add);
    const bool unreadable = merged.status == workfile_status::cannot_open;
    print_add_file_warning(unreadable ? "could not open" : "could not write to", workfile,
                           merged.os_error);
    return unreadable ? add_file_status::workfile_unreadable : add_file_status::workfile_unwritable;
  }
  if (::unlink(addfile) != 0) {
    const int error = errno;
    ::close(add);
    print_add_file_warning("could delete", addfile, error);
    return add_file_status::add_undeletable;
  }
  // lines appended to the add file while it was merged (by a writer that
  // takes no lock) follow it into the workfile
  size_t carried = added.size();
  if (const int error = carry_late_appends(add, &carried, workfile, true))
    print_add_file_warning("could not write to", workfile, error);
  ::close(add);
  return add_file_status::ok;
}
