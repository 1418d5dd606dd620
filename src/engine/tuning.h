// korvex -bench: the speed of the kernel korvex would choose at one stage,
// for a small grid of sieve settings, measured on part of a class each.
// Nothing is written to the results, checkpoint or assignment files: the
// class runs go in quiet mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct run_record;

// One point of the grid: the settings it changes.
struct bench_setting {
  // GPU sieve
  int gpu_sieve_primes = 0;
  int gpu_sieve_size_mib = 0;
  int gpu_sieve_process_kib = 0;
  // CPU sieve
  int sieve_primes = 0;
  int num_streams = 0;
  int grid_size = 0;
};

struct bench_result {
  bench_setting setting;
  double ghz_days_per_day = 0;  // as the progress line's %g would show it
  double seconds = 0;           // spent measuring
  double share_of_class = 0;    // part of the class measured
  const char* skipped = nullptr;  // why the setting was not measured, or null
};

struct bench_plan {
  bool quick = false;
  double seconds_per_setting = 4;
  int multiprocessors = 1;  // of the device, for threads per grid from GridSize
};

bool bench_same_setting(const bench_setting& a, const bench_setting& b);

// The grid: the settings of the record first, then one key at a time around
// the best so far (later steps start from it). `best` is the fastest setting
// measured before step `step`; returns the settings of that step, empty
// after the last one.
std::vector<bench_setting> bench_grid_step(int step, bool gpu_sieve, bool quick,
                                           const bench_setting& current,
                                           const bench_setting& best);

// GHz-days per day of a stage worth ghz_days when `bits` of a class of
// class_bits candidates took `seconds`.
double bench_ghz_days_per_day(double ghz_days, double class_bits, double bits, double seconds);

// korvex.ini lines of a setting
std::string bench_ini_lines(const bench_setting& s, bool gpu_sieve);

// Runs the whole grid on the stage in the record (exponent, bit_min,
// bit_max_current) with the device prepared for it, printing a progress line
// per setting, the table and the lines of the fastest. Stops early, with
// what it measured, when a stop signal arrives. Returns 0, or 1 when no
// kernel fits the stage.
int bench_run(run_record* record, const bench_plan& plan);
