// Assignment lines of "worktodo.txt": parsing and validation.
#pragma once

#include <cstdio>
#include <string>

struct assignment_line {
  unsigned exponent;
  unsigned bit_min;
  unsigned bit_max;
  char key[101];
};

enum {
  ASSIGNMENT_OK = 0,
  ASSIGNMENT_EOF = 1,
  ASSIGNMENT_TOO_LONG = 2,
  ASSIGNMENT_NOT_FACTOR = 3,
  ASSIGNMENT_INVALID_FORMAT = 4,
  ASSIGNMENT_INVALID_DATA = 5,
  ASSIGNMENT_BLANK = 6,
  ASSIGNMENT_COMMENT = 7,
};

// Reads one line. raw_copy (101 bytes) may be null; when given it receives
// the first 100 characters as read and *rest points into it (after a
// successful parse: just after the digits of bit_max). full_line, when given,
// receives the whole physical line as read, however long, line end included.
int parse_assignment_line(FILE* file, char* raw_copy, assignment_line* record, char** rest,
                          std::string* full_line = nullptr);

int get_next_assignment(const char* workfile, unsigned* exponent, int* bit_min, int* bit_max,
                        char* key, int verbosity);
int check_assignment(unsigned exponent, int verbosity, int bit_min, int bit_max);
int exponent_is_prime(unsigned n);
