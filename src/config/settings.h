// The settings file "korvex.ini".
#pragma once

struct run_settings;
struct stage_progress;

int ini_read_int(const char* key, const char* file_name, int* value);
int ini_read_string(const char* file_name, const char* key, char* buffer, int limit);
// Reads every key of the settings table with its warnings and the "Runtime
// options" report, and fills the settings and, of the progress part, the
// start value of sieve_primes and the progress texts. When Logging is 1 and
// no log file is open, open_log (the driver's) opens it, right after the
// Logging line; its non-zero errno is warned about. Returns 0.
int load_settings(run_settings* settings, stage_progress* progress, int (*open_log)(run_settings*));

// The value of an integer key as the loader would accept it, without a
// message: false when the key cannot be read or is rejected (also for keys
// checked against other keys), else the value is stored.
bool read_setting_quietly(const char* key, int* value);
