// Console and log output.
#pragma once

struct run_settings;

// printf-like: writes to stdout and, when logging is on, to the log file.
void print_and_log(const run_settings* settings, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void close_log_file(run_settings* settings);
// opens settings->logfile for appending when logging is 1 and none is open;
// returns 0 on success or when nothing was to be done, else errno
int open_log_file(run_settings* settings);
