// print_and_log: every report reaches the console and, with Logging=1, the log file.
#include "output/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mystuff.h"
#include "output/text.h"

void print_and_log(mystuff_t* mystuff, const char* format, ...) {
  // Format once, so console and log get the same text.
  std::string text;
  va_list args;
  va_start(args, format);
  append_vformat(text, format, args);
  va_end(args);
  if (text.empty()) return;

  std::fwrite(text.data(), 1, text.size(), stdout);
  if (mystuff->logging == 1 && mystuff->logfile_handle != nullptr) {
    // compact mode: a progress line that overwrites itself on the console
    // stands on a line of its own in the log
    if (mystuff->print_mode == 1 && text.back() == '\r') text.back() = '\n';
    std::fwrite(text.data(), 1, text.size(), mystuff->logfile_handle);
  }
}

void close_log_file(mystuff_t* mystuff) {
  if (mystuff->logfile_handle != nullptr) {
    std::fclose(mystuff->logfile_handle);
    mystuff->logfile_handle = nullptr;
  }
}

int open_log_file(mystuff_t* mystuff) {
  if (mystuff->logging != 1 || mystuff->logfile_handle != nullptr) return 0;
  mystuff->logfile_handle = std::fopen(mystuff->logfile, "a");
  if (mystuff->logfile_handle == nullptr) return errno != 0 ? errno : -1;
  return 0;
}
