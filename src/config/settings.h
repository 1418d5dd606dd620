// The settings file "korvex.ini".
#pragma once

struct run_settings;
struct stage_progress;

int ini_read_int(const char* key, const char* file_name, int* value);
int ini_read_string(const char* file_name, const char* key, char* buffer, int limit);
// fills the settings, and of the progress part the start value of
// sieve_primes and the progress texts
int load_settings(run_settings* settings, stage_progress* progress);
