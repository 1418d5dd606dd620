// The benchmark's grid of settings, its figure and its korvex.ini lines.
#include <algorithm>
#include <cstdio>

#include "core/params.h"
#include "core/settings_table.h"
#include "engine/tuning.h"

namespace {

// limits of the keys (korvex.ini)
constexpr int kGpuSievePrimesMax = setting("GPUSievePrimes").hi;
// The quick grid clamps its halved and doubled values to these limits, so a setting near the edge
// of the range stays inside it.
constexpr int kSievePrimesMin = setting("SievePrimes").lo,
              kSievePrimesMax = setting("SievePrimes").hi;

// `best` with one key set to each of `values` in turn (the value best has is left out)
template <typename Field>
std::vector<bench_setting> vary(const bench_setting& best, Field field,
                                std::initializer_list<int> values) {
  std::vector<bench_setting> out;
  for (int v : values) {
    bench_setting s = best;
    s.*field = v;
    // Clamping can make two values coincide: from a best of 500 GPU sieve primes, half is raised
    // to 1000 and double is 1000 too, and measuring the same setting twice would only cost time.
    const bool known = std::any_of(
        out.begin(), out.end(), [&](const bench_setting& o) { return bench_same_setting(o, s); });
    if (!bench_same_setting(s, best) && !known) out.push_back(s);
  }
  return out;
}

}  // namespace

// A field added to bench_setting must be compared here as well, or vary takes settings that differ
// only in that field for `best` and drops them.
bool bench_same_setting(const bench_setting& a, const bench_setting& b) {
  return a.gpu_sieve_primes == b.gpu_sieve_primes && a.gpu_sieve_size_mib == b.gpu_sieve_size_mib &&
         a.gpu_sieve_process_kib == b.gpu_sieve_process_kib && a.sieve_primes == b.sieve_primes &&
         a.num_streams == b.num_streams && a.grid_size == b.grid_size;
}

double bench_ghz_days_per_day(double ghz_days, double class_bits, double bits, double seconds) {
  // Nothing measured, or the negative time of a failed run_part, gives a speed of 0 instead of a
  // division by zero or a negative speed.
  if (bits <= 0 || seconds <= 0) return 0;
  const double class_seconds = seconds * class_bits / bits;
  // The credit belongs to the whole stage, so the time of one class is multiplied by the number of
  // classes. Half a class in 2 s makes 4 s per class, and 10 GHz-days then give 10 * 86400 / (4 *
  // NUM_CANDIDATE_CLASSES).
  return ghz_days * 86400.0 / (class_seconds * NUM_CANDIDATE_CLASSES);
}

std::vector<bench_setting> bench_grid_step(int step, bool gpu_sieve, bool quick,
                                           const bench_setting& current,
                                           const bench_setting& best) {
  if (step == 0) return {current};
  if (gpu_sieve) {
    switch (step) {
      case 1:
        // From 82486 the quick step tries 41243 and 164972, the latter if the limit allows it.
        if (quick)
          return vary(best, &bench_setting::gpu_sieve_primes,
                      {std::max(best.gpu_sieve_primes / 2, 1000),
                       std::min(best.gpu_sieve_primes * 2, kGpuSievePrimesMax)});
        return vary(best, &bench_setting::gpu_sieve_primes, {30000, 54000, 82486, 150000, 250000});
      case 2:
        return vary(best, &bench_setting::gpu_sieve_process_kib, {8, 16, 32});
      case 3:
        if (quick) return vary(best, &bench_setting::gpu_sieve_size_mib, {16, 256, 2047});
        return vary(best, &bench_setting::gpu_sieve_size_mib, {4, 16, 64, 256, 1024, 2047});
    }
    return {};
  }
  switch (step) {
    case 1:
      if (quick)
        return vary(best, &bench_setting::sieve_primes,
                    {std::max(best.sieve_primes / 2, kSievePrimesMin),
                     std::min(best.sieve_primes * 2, kSievePrimesMax)});
      return vary(best, &bench_setting::sieve_primes, {5000, 10000, 25000, 50000, 100000, 200000});
    case 2:
      if (quick) return vary(best, &bench_setting::num_streams, {1, 5});
      return vary(best, &bench_setting::num_streams, {1, 2, 3, 5, 8});
    case 3:
      if (quick) return vary(best, &bench_setting::grid_size, {0, 3});
      return vary(best, &bench_setting::grid_size, {0, 1, 2, 3});
  }
  return {};
}

std::string bench_ini_lines(const bench_setting& s, bool gpu_sieve) {
  // Large enough for either text: with every number at its longest (11 characters) they stay near
  // 100 characters, so snprintf cuts nothing off.
  char text[200];
  if (gpu_sieve)
    std::snprintf(text, sizeof text,
                  "SieveOnGPU=1\nGPUSievePrimes=%d\nGPUSieveSize=%d\n"
                  "GPUSieveProcessSize=%d\n",
                  s.gpu_sieve_primes, s.gpu_sieve_size_mib, s.gpu_sieve_process_kib);
  else
    std::snprintf(text, sizeof text,
                  "SieveOnGPU=0\nSievePrimes=%d\nSievePrimesAdjust=0\n"
                  "NumStreams=%d\nGridSize=%d\n",
                  s.sieve_primes, s.num_streams, s.grid_size);
  return text;
}
