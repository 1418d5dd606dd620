// The CPU device's test of candidates, every instruction-set form this CPU
// supports, per bit level: nanoseconds per candidate on one core beside GMP's
// mpz_powm(2, p, q) on the same candidates on the same core, the two
// measured in alternating slices (best slice of each kept), as a ratio.
//
//   bench_cpu_pow2 [seconds per figure, default 1] [exponent, default 66362159]
#include <gmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernels/cpu/cpu_pow2_variants.h"

namespace {

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

constexpr unsigned kCandidates = 4096;
constexpr unsigned kBatch = 32;  // candidates per call, as the kernels pass them

// q = 2kp + 1 for consecutive k from just above 2^level / 2p
std::vector<unsigned __int128> candidates(uint32_t p, int level) {
  std::vector<unsigned __int128> qs;
  unsigned __int128 k = ((unsigned __int128)1 << level) / (2 * (unsigned __int128)p) + 1;
  for (; qs.size() < kCandidates; ++k) qs.push_back(2 * k * p + 1);
  return qs;
}

double variant_ns(const cpu_pow2_variant& v, uint32_t p,
                  const std::vector<unsigned __int128>& qs, double seconds) {
  long tested = 0;
  uint32_t sink = 0;
  const auto t0 = clock_type::now();
  do {
    for (unsigned i = 0; i < kCandidates; i += kBatch) sink ^= v.divides(p, &qs[i], kBatch);
    tested += kCandidates;
  } while (seconds_since(t0) < seconds);
  if (sink == 0xFFFFFFFFu) std::printf(" ");
  return seconds_since(t0) * 1e9 / tested;
}

double gmp_ns(uint32_t p, const std::vector<unsigned __int128>& qs, double seconds) {
  std::vector<mpz_t> mq(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    mpz_init(mq[i]);
    mpz_import(mq[i], 1, -1, sizeof qs[i], 0, 0, &qs[i]);
  }
  mpz_t r, two, e;
  mpz_inits(r, two, e, nullptr);
  mpz_set_ui(two, 2);
  mpz_set_ui(e, p);
  long tested = 0, ones = 0;
  const auto t0 = clock_type::now();
  do {
    for (auto& q : mq) {
      mpz_powm(r, two, e, q);
      ones += mpz_cmp_ui(r, 1) == 0;
    }
    tested += (long)mq.size();
  } while (seconds_since(t0) < seconds);
  const double ns = seconds_since(t0) * 1e9 / tested;
  for (auto& q : mq) mpz_clear(q);
  mpz_clears(r, two, e, nullptr);
  if (ones < 0) std::printf(" ");
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const uint32_t p = argc > 2 ? (uint32_t)std::strtoul(argv[2], nullptr, 10) : 66362159u;
  const int levels[] = {64, 70, 72, 75, 76, 77, 80, 85, 88, 91, 94, 95};
  std::printf("exponent %u, %.1f s per figure, ns per candidate on one core\n", p, seconds);
  std::printf("%-10s %6s %10s %10s %8s\n", "variant", "bits", "ns", "GMP ns", "x GMP");
  for (const cpu_pow2_variant* v : cpu_pow2_variants()) {
    if (!v->supported()) continue;
    for (int level : levels) {
      const auto qs = candidates(p, level);
      double best = 1e30, gmp = 1e30;
      for (int round = 0; round < 4; ++round) {
        best = std::min(best, variant_ns(*v, p, qs, seconds / 4));
        gmp = std::min(gmp, gmp_ns(p, qs, seconds / 4));
      }
      std::printf("%-10s %3d-%-2d %10.1f %10.1f %8.2f\n", v->name, level, level + 1, best, gmp,
                  gmp / best);
    }
  }
  return 0;
}
