#pragma once

#include <ctime>

struct mystuff_t;

// header when due and one progress line after a finished class
void print_progress_line(mystuff_t* mystuff);

// The time of day the progress line shows comes from `source` (nullptr
// restores the system clock); lets tests fix the date and time.
void progress_set_time_source(time_t (*source)());
