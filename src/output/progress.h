#pragma once

#include <ctime>
#include <string>

struct run_settings;
struct assignment_stage;
struct stage_progress;

// header when due and one progress line after a finished class; counts
// header_countdown down
void print_progress_line(const run_settings* settings, const assignment_stage* stage,
                         int threads_per_grid, stage_progress* progress);

// The time of day the progress line shows comes from `source` (nullptr
// restores the system clock); lets tests fix the date and time.
void progress_set_time_source(time_t (*source)());

// A duration of s seconds as the progress line shows it: " 7m05s", " 3h10m", " 2d04h".
void append_duration(std::string& out, unsigned long long s);
