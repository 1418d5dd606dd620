// Formatted text appended to a std::string, of any length.
#pragma once

#include <cstdarg>
#include <string>

void append_vformat(std::string& out, const char* format, va_list args);
void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
