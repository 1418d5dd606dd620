// korvex -bench: the speed of the kernel korvex would choose at one stage,
// for a small grid of sieve settings, measured on part of a class each.
// Nothing is written to the results, checkpoint or assignment files: the
// class runs go in quiet mode.
#pragma once

#include <cstdint>
#include <functional>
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
  // as the progress line's %g would show it: the median of the samples,
  // and the lowest and highest sample (the spread)
  double ghz_days_per_day = 0;
  double low = 0, high = 0;
  int samples = 0;
  double seconds = 0;             // spent measuring, warm-up included
  double share_of_class = 0;      // part of the class measured
  const char* skipped = nullptr;  // why the setting was not measured, or null
};

struct bench_plan {
  bool quick = false;
  double seconds_per_setting = 4;  // shared by its parts (at least 0.5 s each)
  int multiprocessors = 1;         // of the device, for threads per grid from GridSize
  int samples = 5;                 // timed parts per setting
};

// What the benchmark measures on: the device in a real run, a script in tests.
class bench_device {
 public:
  virtual ~bench_device() = default;
  // Sets the run to `s`; null, or why `s` cannot be measured.
  virtual const char* apply(const bench_setting& s) = 0;
  // Runs the candidates [first, first + count) of the stage's first
  // candidate class (in k of the class) with the setting applied last;
  // the seconds it took, or a negative number when the device failed.
  virtual double run_part(uint64_t first, uint64_t count) = 0;
  // the candidates of that class, and the unit a class run processes
  virtual uint64_t class_candidates() const = 0;
  virtual uint64_t granule() const = 0;
  // Whether a class run of one granule costs only what every class run
  // costs (its set-up and waits): true with the GPU sieve; false with the
  // CPU sieve, whose class run tests at least one whole k table.
  virtual bool granule_shows_fixed_cost() const = 0;
  virtual bool stop_requested() const = 0;
};

// What bench_measure found: every setting measured in order (the settings
// in use first, between the steps and last, pooled into `current`), and the
// setting it recommends: the fastest whose lowest sample beats the highest
// of the settings in use, or -1 when none does.
struct bench_outcome {
  std::vector<bench_result> results;  // in the order measured
  bench_result current;               // the settings in use, both measurements
  int recommended = -1;               // in results
  bool stopped = false;
};

// The measuring order: a warm-up of the settings in use (not counted) that
// sizes the parts, then every setting of the grid on the same parts of the
// class, the settings in use again between two steps of the grid and after
// the last, each with one untimed part after it is applied, three one-granule
// parts that time the fixed cost of a class run (where a granule shows it)
// and `plan.samples` timed parts, then the settings in use again. A figure
// is that of a whole class: a part's time less the fixed cost, scaled to
// the class, plus the fixed cost once, as a real class run pays it. `ghz_days` is the stage's
// credit, for the figures; `report` (may be null) is called after each
// setting is measured.
bench_outcome bench_measure(bench_device& device, const bench_plan& plan, bool gpu_sieve,
                            const bench_setting& current, double ghz_days,
                            const std::function<void(const bench_result&, int number)>& report);

bool bench_same_setting(const bench_setting& a, const bench_setting& b);

// The grid: the settings of the record first, then one key at a time around
// the best so far (later steps start from it). `best` is the fastest setting
// measured before step `step`; returns the settings of that step, empty
// after the last one.
std::vector<bench_setting> bench_grid_step(int step, bool gpu_sieve, bool quick,
                                           const bench_setting& current, const bench_setting& best);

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
