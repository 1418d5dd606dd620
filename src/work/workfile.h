// Rewriting "worktodo.txt" after a stage, and merging "worktodo.add".
#pragma once

#include <string>

#include "work/assignment.h"

// The line `line` (parsed into `record`, rest = offset after bit_max) as
// modify_assignment writes it with new_bit_min as its lower bit level: key,
// numbers and the old tail with its line end.
std::string rewritten_assignment_line(const assignment_line& record, const std::string& line,
                                      size_t rest, int new_bit_min);

int modify_assignment(const char* workfile, unsigned exponent, int bit_min, int bit_max,
                      int new_bit_min);
// Replaces the workfile by a copy of itself, through the same temporary file
// and rename as modify_assignment: tells before a stage runs whether its
// line can be updated afterwards. Results as modify_assignment (0, 3, 4, 6).
int workfile_check_replaceable(const char* workfile);
int process_add_file(int verbosity, const char* addfile, const char* workfile, int* state);
