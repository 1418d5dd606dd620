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

// Longest key a line may carry; a line with a longer one is "too long".
constexpr size_t ASSIGNMENT_KEY_MAX = sizeof(assignment_line::key) - 1;

// Reads one line: everything up to and including the next line feed, of any
// length (a line korvex rewrote, one bit level up, is always read back).
// line, when given, receives it as read; *rest (when given) is the offset in
// it just after the digits of bit_max after a successful parse, else 0.
int parse_assignment_line(FILE* file, std::string* line, assignment_line* record,
                          size_t* rest = nullptr);
// The grammar on one line of text (the line end may be included).
int parse_assignment_text(const std::string& line, assignment_line* record, size_t* rest = nullptr);

int get_next_assignment(const char* workfile, unsigned* exponent, int* bit_min, int* bit_max,
                        char* key, int verbosity);
int check_assignment(unsigned exponent, int verbosity, int bit_min, int bit_max);
int exponent_is_prime(unsigned n);
