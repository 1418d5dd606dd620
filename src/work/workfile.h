// Rewriting "worktodo.txt" after a stage, and merging "worktodo.add".
#pragma once

#include <string>

#include "work/assignment.h"

// The line `line` (parsed into `record`, rest = offset after bit_max) as
// modify_assignment writes it with new_bit_min as its lower bit level: key,
// numbers and the old tail with its line end.
std::string rewritten_assignment_line(const assignment_line& record, const std::string& line,
                                      size_t rest, int new_bit_min);

// How a rewrite of the workfile ended (the numbers are the codes of the
// messages), and the errno value of the call that failed.
enum class workfile_status {
  done = 0,
  cannot_open = 3,    // the workfile cannot be read
  temp_failed = 4,    // "__worktodo__.tmp" cannot be written
  not_found = 5,      // the assignment is not in the workfile
  rename_failed = 6,  // the temporary file cannot replace the workfile
};
struct workfile_result {
  workfile_status status = workfile_status::done;
  int os_error = 0;
  bool ok() const { return status == workfile_status::done; }
};
// The ERROR line for a failed rewrite ("" for done), naming the file and the reason.
std::string workfile_error_text(const workfile_result& result, const char* workfile);

// Raises the assignment's lower level to new_bit_min, or removes its line
// (new_bit_min not inside (bit_min, bit_max)). Taken under
// "worktodo.txt.lck"; an edit by a program that takes no lock, made while
// the file is rewritten, is merged in rather than lost.
workfile_result modify_assignment(const char* workfile, unsigned exponent, int bit_min, int bit_max,
                                  int new_bit_min);
// Replaces the workfile by a copy of itself, the same way: tells before a
// stage runs whether its line can be updated afterwards.
workfile_result workfile_check_replaceable(const char* workfile);

// Whether the workfile still holds the assignment line of a stage: a valid
// line of the exponent with that lower level and an upper level at least bit_max.
enum class workfile_lookup { present, absent, unreadable };
workfile_lookup workfile_holds_stage(const char* workfile, unsigned exponent, int bit_min,
                                     int bit_max);

// worktodo.add: merged when seen at two consecutive checks, or at once when
// its last change is at least complete_after_seconds old (nobody is writing
// it any more). The warnings are printed here.
enum class add_file_status {
  ok = 0,  // nothing to do, waiting, or merged
  workfile_unreadable = 3,
  add_undeletable = 6,
  add_unreadable = 7,
  workfile_unwritable = 8,
};
add_file_status process_add_file(int verbosity, const char* addfile, const char* workfile,
                                 int* state, int complete_after_seconds);
