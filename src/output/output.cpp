// print_and_log: every report reaches the console and, with Logging=1, the log file.
#include "output/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "driver/mystuff.h"

void print_and_log(mystuff_t* mystuff, const char* format, ...) {
  // Format once, so console and log get the same text.
  char small[1024];
  char* text = small;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n >= (int)sizeof small) {
    text = (char*)std::malloc((size_t)n + 1);
    if (text != nullptr) std::vsnprintf(text, (size_t)n + 1, format, again);
  }
  if (text == nullptr) {
    // no memory for the long text: print it directly, log it unconverted
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    if (mystuff->logging == 1 && mystuff->logfile_handle != nullptr) {
      va_start(args, format);
      std::vfprintf(mystuff->logfile_handle, format, args);
      va_end(args);
    }
    va_end(again);
    return;
  }
  va_end(again);

  if (n > 0) {
    std::fwrite(text, 1, (size_t)n, stdout);
    if (mystuff->logging == 1 && mystuff->logfile_handle != nullptr) {
      // compact mode: a progress line that overwrites itself on the console
      // stands on a line of its own in the log
      if (mystuff->print_mode == 1 && text[n - 1] == '\r') text[n - 1] = '\n';
      std::fwrite(text, 1, (size_t)n, mystuff->logfile_handle);
    }
  }
  if (text != small) std::free(text);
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
