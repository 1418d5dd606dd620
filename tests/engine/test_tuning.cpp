// The benchmark's grid and its figure: every setting it may suggest is one
// korvex.ini accepts, and its GHz-d/day is the progress line's.
#include <gtest/gtest.h>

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
    return s.gpu_sieve_primes >= 0 && s.gpu_sieve_primes <= 1075000 &&
           s.gpu_sieve_size_mib >= 4 && s.gpu_sieve_size_mib <= 2047 &&
           (p == 8 || p == 16 || p == 24 || p == 32) &&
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
        // a few seconds each: the default grid fits two minutes, quick 20 s
        EXPECT_LE(total, quick ? 9 : 20);
        EXPECT_GE(total, quick ? 5 : 8);
      }
}

TEST(BenchGrid, FigureIsTheProgressLinesGhzDaysPerDay) {
  // a whole class of class_time ms: the progress line's ghz_days * 86400000 / (class_time * 960)
  struct figure_case {
    double ghz_days, class_time_ms;
  };
  for (const figure_case& c : {figure_case{20.5, 5200}, figure_case{3.6, 18500},
                               figure_case{0.01, 1}}) {
    const double progress_line = c.ghz_days * 86400000.0 / (c.class_time_ms * NUM_CANDIDATE_CLASSES);
    const double class_bits = 1.9e9;
    EXPECT_DOUBLE_EQ(bench_ghz_days_per_day(c.ghz_days, class_bits, class_bits,
                                            c.class_time_ms / 1000),
                     progress_line);
    // a tenth of the class in a tenth of the time is the same speed
    EXPECT_NEAR(bench_ghz_days_per_day(c.ghz_days, class_bits, class_bits / 10,
                                       c.class_time_ms / 10000),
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
