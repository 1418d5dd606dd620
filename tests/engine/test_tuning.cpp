// The benchmark's grid and its figure: every setting it may suggest is one
// korvex.ini accepts, and its GHz-d/day is the progress line's.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "core/params.h"
#include "engine/tuning.h"

namespace {

auto key(const bench_setting& s) {
  return std::make_tuple(s.gpu_sieve_primes, s.gpu_sieve_size_mib, s.gpu_sieve_process_kib,
                         s.sieve_primes, s.num_streams, s.grid_size);
}

int keys_changed(const bench_setting& a, const bench_setting& b, bool gpu_sieve) {
  if (gpu_sieve)
    return (a.gpu_sieve_primes != b.gpu_sieve_primes) +
           (a.gpu_sieve_size_mib != b.gpu_sieve_size_mib) +
           (a.gpu_sieve_process_kib != b.gpu_sieve_process_kib);
  return (a.sieve_primes != b.sieve_primes) + (a.num_streams != b.num_streams) +
         (a.grid_size != b.grid_size);
}

// the ranges of korvex.ini's keys
bool accepted_by_settings(const bench_setting& s, bool gpu_sieve) {
  if (gpu_sieve) {
    const int p = s.gpu_sieve_process_kib;
    return s.gpu_sieve_primes >= 0 && s.gpu_sieve_primes <= 1075000 && s.gpu_sieve_size_mib >= 4 &&
           s.gpu_sieve_size_mib <= 2047 && (p == 8 || p == 16 || p == 24 || p == 32) &&
           ((long long)s.gpu_sieve_size_mib * 1024) % p == 0;
  }
  return s.sieve_primes >= 2000 && s.sieve_primes <= 200000 && s.num_streams >= 1 &&
         s.num_streams <= 10 && s.grid_size >= 0 && s.grid_size <= 3;
}

}  // namespace

TEST(BenchGrid, EveryStepChangesOneKeyOfTheBestWithinTheSettingsRanges) {
  bench_setting defaults;
  defaults.gpu_sieve_primes = 82486, defaults.gpu_sieve_size_mib = 2047;
  defaults.gpu_sieve_process_kib = 16, defaults.sieve_primes = 25000;
  defaults.num_streams = 3, defaults.grid_size = 3;
  bench_setting extremes = defaults;  // the ends of every range
  extremes.gpu_sieve_primes = 1075000, extremes.gpu_sieve_size_mib = 4;
  extremes.gpu_sieve_process_kib = 32, extremes.sieve_primes = 2000;
  extremes.num_streams = 10, extremes.grid_size = 0;
  bench_setting low = extremes;
  low.gpu_sieve_primes = 0, low.sieve_primes = 200000;

  for (const bool gpu_sieve : {true, false})
    for (const bool quick : {true, false})
      for (const bench_setting& best : {defaults, extremes, low}) {
        SCOPED_TRACE(testing::Message() << "gpu " << gpu_sieve << " quick " << quick);
        const auto first = bench_grid_step(0, gpu_sieve, quick, defaults, best);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(key(first[0]), key(defaults));  // the settings in use come first
        int total = 1;
        for (int step = 1; step < 10; ++step) {
          const auto settings = bench_grid_step(step, gpu_sieve, quick, defaults, best);
          std::set<decltype(key(best))> seen;
          for (const bench_setting& s : settings) {
            EXPECT_EQ(keys_changed(s, best, gpu_sieve), 1) << "step " << step;
            EXPECT_TRUE(accepted_by_settings(s, gpu_sieve)) << "step " << step;
            EXPECT_TRUE(seen.insert(key(s)).second) << "twice in step " << step;
          }
          total += (int)settings.size();
          if (step >= 4) {
            EXPECT_TRUE(settings.empty()) << step;
          }
        }
        // a few seconds each: the default grid fits two minutes, quick half a minute
        EXPECT_LE(total, quick ? 9 : 20);
        EXPECT_GE(total, quick ? 5 : 8);
      }
}

TEST(BenchGrid, FigureIsTheProgressLinesGhzDaysPerDay) {
  // a whole class of class_time ms: the progress line's ghz_days * 86400000 / (class_time * 960)
  struct figure_case {
    double ghz_days, class_time_ms;
  };
  for (const figure_case& c :
       {figure_case{20.5, 5200}, figure_case{3.6, 18500}, figure_case{0.01, 1}}) {
    const double progress_line =
        c.ghz_days * 86400000.0 / (c.class_time_ms * NUM_CANDIDATE_CLASSES);
    const double class_bits = 1.9e9;
    EXPECT_DOUBLE_EQ(
        bench_ghz_days_per_day(c.ghz_days, class_bits, class_bits, c.class_time_ms / 1000),
        progress_line);
    // a tenth of the class in a tenth of the time is the same speed
    EXPECT_NEAR(
        bench_ghz_days_per_day(c.ghz_days, class_bits, class_bits / 10, c.class_time_ms / 10000),
        progress_line, progress_line * 1e-12);
  }
  EXPECT_EQ(bench_ghz_days_per_day(1, 100, 0, 1), 0);
  EXPECT_EQ(bench_ghz_days_per_day(1, 100, 10, 0), 0);
}

TEST(BenchGrid, IniLinesOfASetting) {
  bench_setting s;
  s.gpu_sieve_primes = 54000, s.gpu_sieve_size_mib = 128, s.gpu_sieve_process_kib = 32;
  s.sieve_primes = 50000, s.num_streams = 5, s.grid_size = 2;
  EXPECT_EQ(bench_ini_lines(s, true),
            "SieveOnGPU=1\nGPUSievePrimes=54000\nGPUSieveSize=128\nGPUSieveProcessSize=32\n");
  EXPECT_EQ(bench_ini_lines(s, false),
            "SieveOnGPU=0\nSievePrimes=50000\nSievePrimesAdjust=0\nNumStreams=5\nGridSize=2\n");
}

// ---- the measuring order, on a scripted device ----

namespace {

// A device whose speed is a function of the setting, slow for the first
// parts it runs (a cold device), with a fixed cost per class run and,
// optionally, a cost of spreading a run of more than one granule over its
// multiprocessors; it keeps the order of what it was asked.
class scripted_device final : public bench_device {
 public:
  struct call {
    size_t applied;  // applies before the call
    bench_setting setting;
    uint64_t first, count;
  };
  // candidates per second of a setting, after the warm-up
  double (*rate)(const bench_setting&) = [](const bench_setting&) { return 1e8; };
  int cold_parts = 4;            // the first parts run at a third of the speed
  double fixed_seconds = 0.002;  // every class run
  // a run of more than one granule: its first spread_seconds at half speed
  // (as the CPU device's workers until the scheduler spreads them)
  double spread_seconds = 0;
  int stop_after_calls = -1;  // a stop signal after this many calls
  uint64_t granule_size = 16384;

  const char* apply(const bench_setting& s) override {
    applied_ = s;
    applies.push_back(s);
    return nullptr;
  }
  double run_part(uint64_t first, uint64_t count) override {
    calls.push_back({applies.size(), applied_, first, count});
    const double slow = (int)calls.size() <= cold_parts ? 3 : 1;
    // granules are whole: a part of a granule costs one
    const uint64_t bits = (count + granule_size - 1) / granule_size * granule_size;
    const double seconds = slow * (double)bits / rate(applied_);
    return fixed_seconds + seconds + (bits > granule_size ? std::min(seconds, spread_seconds) : 0);
  }
  uint64_t class_candidates() const override { return 1'930'000'000; }
  uint64_t granule() const override { return granule_size; }
  bool granule_shows_fixed_cost() const override { return true; }
  bool stop_requested() const override {
    return stop_after_calls >= 0 && (int)calls.size() >= stop_after_calls;
  }

  std::vector<bench_setting> applies;
  std::vector<call> calls;

 private:
  bench_setting applied_;
};

bench_setting default_gpu_setting() {
  bench_setting s;
  s.gpu_sieve_primes = 82486, s.gpu_sieve_size_mib = 2047, s.gpu_sieve_process_kib = 16;
  s.sieve_primes = 25000, s.num_streams = 3, s.grid_size = 3;
  return s;
}

// GHz-d/day of a whole class at `rate` candidates per second, fixed cost included
double class_figure(double ghz_days, double rate, double fixed_seconds) {
  const double whole = 1'930'000'000;
  return bench_ghz_days_per_day(ghz_days, whole, whole, fixed_seconds + whole / rate);
}

}  // namespace

TEST(BenchMeasuring, WarmUpThenTheSettingsInUseBetweenTheStepsAllOnTheSameParts) {
  scripted_device device;
  bench_plan plan;
  plan.quick = true;
  plan.seconds_per_setting = 1;
  const bench_setting current = default_gpu_setting();
  std::vector<int> reported;
  const bench_outcome o = bench_measure(device, plan, true, current, 3.6,
                                        [&](const bench_result&, int n) { reported.push_back(n); });
  ASSERT_GE(o.results.size(), 4u);
  EXPECT_FALSE(o.stopped);
  EXPECT_EQ(reported.size(), o.results.size());

  // the warm-up: the settings in use, before anything is measured, and the
  // cold parts all fall in it
  ASSERT_FALSE(device.applies.empty());
  EXPECT_EQ(key(device.applies[0]), key(current));
  int warm_up = 0;
  for (const auto& c : device.calls) warm_up += c.applied == 1;
  EXPECT_GE(warm_up, device.cold_parts);
  EXPECT_EQ(device.calls[warm_up - 1].applied, 1u) << "the warm-up comes first";

  // every setting, the first and the last the settings in use, runs the
  // same parts of the class in the same order
  EXPECT_EQ(key(o.results.front().setting), key(current));
  EXPECT_EQ(key(o.results.back().setting), key(current));
  ASSERT_EQ(device.applies.size(), o.results.size() + 1);
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> parts_of(o.results.size());
  for (size_t i = warm_up; i < device.calls.size(); ++i) {
    const size_t r = device.calls[i].applied - 2;
    ASSERT_LT(r, o.results.size());
    EXPECT_EQ(key(device.calls[i].setting), key(o.results[r].setting));
    parts_of[r].push_back({device.calls[i].first, device.calls[i].count});
  }
  for (size_t i = 0; i < o.results.size(); ++i) {
    EXPECT_EQ(parts_of[i], parts_of[0]) << "setting " << i;
    EXPECT_EQ(o.results[i].samples, plan.samples);
  }
  // the settings in use between the steps too, all of them pooled
  int in_use = 0;
  for (size_t i = 0; i < o.results.size(); ++i) {
    if (key(o.results[i].setting) != key(current)) continue;
    ++in_use;
    if (i > 0 && i + 1 < o.results.size()) {
      EXPECT_NE(key(o.results[i + 1].setting), key(current)) << "a step follows " << i;
    }
  }
  EXPECT_GE(in_use, 3);
  EXPECT_EQ(o.current.samples, in_use * plan.samples);

  // the figure is that of a whole class run, fixed cost paid once, as the
  // progress line would show it: the cold start does not drag it down
  const double expected = class_figure(3.6, 1e8, device.fixed_seconds);
  EXPECT_NEAR(o.current.ghz_days_per_day, expected, expected * 0.01);
  EXPECT_LE(o.current.low, o.current.ghz_days_per_day);
  EXPECT_GE(o.current.high, o.current.ghz_days_per_day);
  // every setting runs at the same speed here: nothing is recommended
  EXPECT_EQ(o.recommended, -1);
}

TEST(BenchMeasuring, APartIsLongBesideWhatALaunchCostsBeyondItsBlocks) {
  // 30 ms per run that a one-granule probe does not show, as measured on the
  // CPU device with 2 cores: a whole class pays it once
  scripted_device device;
  device.spread_seconds = 0.03;
  device.cold_parts = 0;
  bench_plan plan;
  plan.quick = true;
  plan.seconds_per_setting = 1;
  const bench_outcome o = bench_measure(device, plan, true, default_gpu_setting(), 3.6, nullptr);
  const double whole_class = class_figure(3.6, 1e8, device.fixed_seconds + device.spread_seconds);
  EXPECT_NEAR(o.current.ghz_days_per_day, whole_class, whole_class * 0.1);
  EXPECT_EQ(o.recommended, -1);
}

TEST(BenchMeasuring, RecommendsOnlyWhatBeatsTheSpread) {
  struct recommend_case {
    const char* name;
    double (*rate)(const bench_setting&);
    bool recommends;
  };
  // a step of the grid halves GPUSievePrimes first
  const recommend_case cases[] = {
      // twice as fast: beyond any spread
      {"twice_as_fast",
       [](const bench_setting& s) { return s.gpu_sieve_primes < 82486 ? 2e8 : 1e8; }, true},
      // 2 % faster, with samples that scatter by 10 %
      {"within_the_spread",
       [](const bench_setting& s) {
         static int n = 0;
         const double scatter = 1 + 0.1 * ((n++ % 3) - 1);
         return (s.gpu_sieve_primes < 82486 ? 1.02e8 : 1e8) * scatter;
       },
       false},
  };
  for (const recommend_case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_device device;
    device.rate = c.rate;
    bench_plan plan;
    plan.quick = true;
    plan.seconds_per_setting = 1;
    const bench_outcome o = bench_measure(device, plan, true, default_gpu_setting(), 3.6, nullptr);
    if (!c.recommends) {
      EXPECT_EQ(o.recommended, -1);
      continue;
    }
    ASSERT_GE(o.recommended, 0);
    const bench_result& best = o.results[o.recommended];
    EXPECT_LT(best.setting.gpu_sieve_primes, 82486);
    EXPECT_GT(best.low, o.current.high);
  }
}

TEST(BenchMeasuring, AStopEndsItWithTheSettingsMeasuredWhole) {
  scripted_device device;
  bench_plan plan;
  plan.quick = true;
  plan.seconds_per_setting = 1;
  device.stop_after_calls = 20;  // within the second setting
  const bench_outcome o = bench_measure(device, plan, true, default_gpu_setting(), 3.6, nullptr);
  EXPECT_TRUE(o.stopped);
  ASSERT_EQ(o.results.size(), 1u);  // the second, cut short, is left out
  EXPECT_EQ(o.results[0].samples, plan.samples);
  EXPECT_EQ(o.current.samples, plan.samples);
}
