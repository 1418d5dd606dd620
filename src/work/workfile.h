// Rewriting "worktodo.txt" after a stage, and merging "worktodo.add".
#pragma once

int modify_assignment(const char* workfile, unsigned exponent, int bit_min, int bit_max,
                      int new_bit_min);
int process_add_file(int verbosity, const char* addfile, const char* workfile, int* state);
