/*
 * Appends printf-style text to a string, first through a 256-byte stack buffer and, when the
 * result is longer, by a second pass straight into the string grown to fit.
 */
#include "output/text.h"

#include <cstdio>

void append_vformat(std::string& out, const char* format, va_list args) {
  char small[256];
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n > 0 && n < (int)sizeof small) {
    out.append(small, (size_t)n);
  } else if (n > 0) {
    const size_t old = out.size();
    out.resize(old + (size_t)n + 1);
    std::vsnprintf(&out[old], (size_t)n + 1, format, again);
    out.resize(old + (size_t)n);
  }
  va_end(again);
}

void append_format(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  append_vformat(out, format, args);
  va_end(args);
}
