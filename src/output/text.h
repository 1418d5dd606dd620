// Formatted text appended to a std::string, of any length.
#pragma once

#include <string>

void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
