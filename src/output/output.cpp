// print_and_log: every report reaches the console and, with Logging=1, the log file.
#include "output/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/run_settings.h"
#include "output/text.h"

void print_and_log(const run_settings* settings, const char* format, ...) {
  // Format once, so console and log get the same text.
  std::string text;
  va_list args;
  va_start(args, format);
  append_vformat(text, format, args);
  va_end(args);
  if (text.empty()) return;

  // the log first: a line the console shows is in the log already, even
  // when the process is killed right after
  if (settings->logging == 1 && settings->logfile_handle != nullptr) {
    // compact mode: a progress line that overwrites itself on the console
    // stands on a line of its own in the log
    const bool cr_to_lf = settings->print_mode == 1 && text.back() == '\r';
    if (cr_to_lf) text.back() = '\n';
    std::fwrite(text.data(), 1, text.size(), settings->logfile_handle);
    if (cr_to_lf) text.back() = '\r';
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void close_log_file(run_settings* settings) {
  if (settings->logfile_handle != nullptr) {
    std::fclose(settings->logfile_handle);
    settings->logfile_handle = nullptr;
  }
}

int open_log_file(run_settings* settings) {
  if (settings->logging != 1 || settings->logfile_handle != nullptr) return 0;
  settings->logfile_handle = std::fopen(settings->logfile, "a");
  if (settings->logfile_handle == nullptr) return errno != 0 ? errno : -1;
  // written line by line: a kill loses no line already printed
  std::setvbuf(settings->logfile_handle, nullptr, _IOLBF, 0);
  return 0;
}
