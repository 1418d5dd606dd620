// The settings file "korvex.ini".
#pragma once

struct mystuff_t;

int ini_read_int(const char* key, const char* file_name, int* value);
int ini_read_string(const char* file_name, const char* key, char* buffer, int limit);
int load_settings(mystuff_t* mystuff);
