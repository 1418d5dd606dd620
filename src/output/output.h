// Console and log output.
#pragma once

struct mystuff_t;

// printf-like: writes to stdout and, when logging is on, to the log file.
void print_and_log(mystuff_t* mystuff, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void close_log_file(mystuff_t* mystuff);
// opens mystuff->logfile for appending when logging is 1 and none is open;
// returns 0 on success or when nothing was to be done, else errno
int open_log_file(mystuff_t* mystuff);
