// Sieve throughput: the CPU sieve's k tables per second and the GPU sieve's
// bits per second on the CPU device (SegSieve as on a GPU and the CPU's form
// of it, alternated), each beside a straightforward byte-array Eratosthenes
// sieve of the same positions and primes, measured in this run; per
// candidate left, the CPU sieve's ns per table entry and the GPU sieve's per
// surviving bit; the CPU sieve's stream in each instruction-set form this
// CPU runs, in alternated slices (`forms`). Then what the sieve depth buys: sieve and test (the CPU
// device's arithmetic, at 70 bits) per k position at each SievePrimes given,
// in alternated slices, beside the first.
// For bench/tf_share.sh, which states a stage's rate against what the same
// CPUs give at the same time, two figures on their own: `kernel`, the test
// alone (ns per candidate on this core, on the CPU sieve's tables at the
// first SievePrimes, made before the clock starts), and `left`, the share of
// k positions each depth leaves (the CPU sieve's at each SievePrimes, or with
// `left-gpu` the GPU sieve's at each GPUSievePrimes, from 2^28 positions),
// with the credit of the stage `-tf 66362159 70 71` it is stated for.
//
//   bench_sieve [seconds per measurement, default 2] [SievePrimes,... default 25000,200000]
//               [what: all (default), sieve, forms, segsieve, test, kernel, left or left-gpu]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/device_buffers.h"
#include "core/params.h"
#include "core/run_settings.h"
#include "engine/credit.h"
#include "engine/tf.h"
#include "kernels/cpu/cpu_pow2.h"
#include "runtime/cpu_device.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"

namespace {

using clock_type = std::chrono::steady_clock;

// every figure is of one class of the stage -tf 66362159 70 71
constexpr uint32_t kExponent = 66362159;
constexpr uint64_t kClassStart = 8894464680ull * 1000 / 4620 * 4620 + 1081;  // near 2^70 / (2 exp)

// a failed launch would make the figures meaningless
void device_ok(rt_error error) {
  if (error == RT_SUCCESS) return;
  std::fprintf(stderr, "device error %d: %s\n", (int)error, rt_get_error_string(error));
  std::exit(1);
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// c * a^-1 mod p (p prime), for the baselines' start offsets
uint64_t inverse_times(uint64_t a, uint64_t p, uint64_t c) {
  int64_t r0 = (int64_t)p, r1 = (int64_t)(a % p), s0 = 0, s1 = 1;
  while (r1) {
    const int64_t q = r0 / r1, r2 = r0 - q * r1, s2 = s0 - q * s1;
    r0 = r1, r1 = r2, s0 = s1, s1 = s2;
  }
  const uint64_t inv = (uint64_t)(s0 < 0 ? s0 + (int64_t)p : s0);
  return (unsigned __int128)inv * (c % p) % p;
}

// first position s of the class starting at k_base with p | 2 exp (k_base + 4620 s) + 1
uint64_t first_position(uint64_t exp, uint64_t k_base, uint64_t p) {
  const uint64_t q0 = (uint64_t)(((unsigned __int128)2 * exp * k_base + 1) % p);
  return inverse_times(2 * NUM_CLASSES % p * (exp % p), p, (p - q0) % p);
}

// ---- CPU sieve ----------------------------------------------------------

// The baseline: one byte per position, every prime crossed off block by
// block, survivors collected with a byte scan; the same tables as the sieve.
struct byte_sieve_stream {
  std::vector<uint32_t> primes;
  std::vector<uint64_t> next;  // absolute next position of each prime
  std::vector<uint8_t> block;
  uint64_t block_start = 0, scan = 0;  // absolute positions
  bool block_ready = false;

  byte_sieve_stream(uint32_t exp, uint64_t k_start, const int32_t* list, int n)
      : block(SIEVE_SIZE) {
    for (int i = 4; i < n; ++i) {
      primes.push_back((uint32_t)list[i]);
      next.push_back(first_position(exp, k_start, (uint64_t)list[i]));
    }
  }
  void sieve_block() {
    std::memset(block.data(), 1, block.size());
    const uint64_t end = block_start + SIEVE_SIZE;
    for (size_t i = 0; i < primes.size(); ++i) {
      uint64_t s = next[i];
      for (; s < end; s += primes[i]) block[s - block_start] = 0;
      next[i] = s;
    }
    block_ready = true;
  }
  void fill(uint32_t* table, int count) {
    const uint64_t first = scan;
    for (int w = 0; w < count;) {
      if (!block_ready) sieve_block();
      const uint64_t end = block_start + SIEVE_SIZE;
      for (; scan < end && w < count; ++scan)
        if (block[scan - block_start]) table[w++] = (uint32_t)(scan - first);
      if (scan == end) {
        block_start = end;
        block_ready = false;
      }
    }
  }
};

void bench_cpu_sieve(int n, int count, double seconds) {
  const uint32_t exp = kExponent;
  const uint64_t k_start = kClassStart;
  std::vector<uint32_t> table(count), check(count);

  auto t0 = clock_type::now();
  int starts = 0;
  do {
    sieve_start_class(exp, k_start, n);
    ++starts;
  } while (seconds_since(t0) < 0.3);
  const double start_ms = 1000 * seconds_since(t0) / starts;

  // tables per second of the stream, and positions per second
  auto stream_rate = [&](double* positions_per_second) {
    sieve_start_class(exp, k_start, n);
    long tables = 0;
    uint64_t positions = 0;
    const auto t_start = clock_type::now();
    do {
      sieve_next_ktab(table.data(), count, n);
      positions += (uint64_t)table[count - 1] + 1;
      ++tables;
    } while (seconds_since(t_start) < seconds);
    const double t = seconds_since(t_start);
    *positions_per_second = positions / t;
    return tables / t;
  };
  double positions_per_second;
  const double rate = stream_rate(&positions_per_second);
  byte_sieve_stream baseline(exp, k_start, sieve_view_prime_list(), n);

  // the baseline repeats the same tables and must agree with them
  sieve_start_class(exp, k_start, n);
  long base_tables = 0, mismatches = 0;
  t0 = clock_type::now();
  do {
    baseline.fill(check.data(), count);
    if (base_tables < 3) {
      sieve_next_ktab(table.data(), count, n);
      mismatches += table != check;
    }
    ++base_tables;
  } while (seconds_since(t0) < seconds);
  const double t_base = seconds_since(t0);

  const double base_rate = base_tables / t_base;
  std::printf("CPU sieve  SievePrimes %6d  %d entries per table  class start %.2f ms\n", n, count,
              start_ms);
  std::printf(
      "  sieve     %8.1f tables/s  %7.1f M candidates/s  %7.1f M positions/s  %5.2f ns per "
      "candidate\n",
      rate, rate * count / 1e6, positions_per_second / 1e6, 1e9 / (rate * count));
  std::printf("  baseline  %8.1f tables/s  (byte array, same primes%s)\n", base_rate,
              mismatches ? ", TABLES DIFFER" : ", same tables");
  std::printf("  ratio     %8.2f\n", rate / base_rate);
  // the stream with threads sieving ahead: what one caller can take then
  for (int helpers : {1, 2, 4}) {
    sieve_set_helpers(helpers);
    const double ahead = stream_rate(&positions_per_second);
    std::printf("  %d ahead  %8.1f tables/s  %7.1f M candidates/s  ratio to sieve %.2f\n", helpers,
                ahead, ahead * count / 1e6, ahead / rate);
  }
  sieve_set_helpers(0);
}

// The stream's cost per table entry in each instruction-set form of the
// sieve this CPU runs, in alternated slices, beside the widest form.
void bench_sieve_forms(int n, int count, double seconds) {
  const char* names[] = {"avx512-vbmi2", "avx512", "avx2", "x86-64"};
  std::vector<const char*> forms;
  for (const char* f : names)
    if (sieve_use_form(f)) forms.push_back(f);
  std::vector<uint32_t> table(count);
  std::vector<double> time(forms.size());
  std::vector<uint64_t> entries(forms.size()), position(forms.size());
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    for (size_t j = 0; j < forms.size(); ++j) {
      const size_t f = (j + round) % forms.size();
      sieve_use_form(forms[f]);
      sieve_start_class(kExponent, kClassStart + position[f] * NUM_CLASSES, n);
      const auto t0 = clock_type::now();
      do {
        sieve_next_ktab(table.data(), count, n);
        position[f] += (uint64_t)table[count - 1] + 1;
        entries[f] += (uint64_t)count;
      } while (seconds_since(t0) < seconds / rounds);
      time[f] += seconds_since(t0);
    }
  }
  std::printf("CPU sieve forms  SievePrimes %d, alternated slices:", n);
  for (size_t f = 0; f < forms.size(); ++f)
    std::printf("  %s %.3f ns per candidate (%.3f x)", forms[f], 1e9 * time[f] / entries[f],
                (time[f] / entries[f]) / (time[0] / entries[0]));
  std::printf("\n");
  sieve_use_form(forms[0]);
}

// ---- sieve and test -------------------------------------------------------

// a table's entries tested as a worker tests them; the factors found
uint64_t test_table(uint64_t k, const uint32_t* table, int count) {
  uint64_t found = 0;
  for (int e = 0; e < count; e += (int)kCpuPow2MaxCandidates)
    found += (uint64_t)__builtin_popcountll(cpu_mersenne_divides_k(
        kExponent, k, table + e, (unsigned)std::min((int)kCpuPow2MaxCandidates, count - e)));
  return found;
}

// One core's whole cost per k position at each depth: the stream's tables
// and every entry tested, as a worker tests them, in slices that take the
// depths in turn so that a drifting clock hits them alike.
void bench_sieve_and_test(const std::vector<int>& depths, int count, double seconds) {
  const uint32_t exp = kExponent;
  const uint64_t k_start = kClassStart;
  std::vector<uint32_t> table(count);
  const size_t d = depths.size();
  std::vector<double> t_sieve(d), t_test(d);
  std::vector<uint64_t> positions(d), candidates(d), found(d);
  const int rounds = 8;
  for (int round = 0; round < rounds; ++round) {
    for (size_t j = 0; j < d; ++j) {
      const size_t i = (j + round) % d;
      const int n = depths[i];
      uint64_t k = k_start + positions[i] * NUM_CLASSES;  // each slice goes on where it stopped
      sieve_start_class(exp, k, n);
      const auto t0 = clock_type::now();
      do {
        const auto t1 = clock_type::now();
        sieve_next_ktab(table.data(), count, n);
        const auto t2 = clock_type::now();
        found[i] += test_table(k, table.data(), count);
        t_sieve[i] += std::chrono::duration<double>(t2 - t1).count();
        t_test[i] += seconds_since(t2);
        positions[i] += (uint64_t)table[count - 1] + 1;
        k += ((uint64_t)table[count - 1] + 1) * NUM_CLASSES;
        candidates[i] += (uint64_t)count;
      } while (seconds_since(t0) < seconds / rounds);
    }
  }
  std::printf("sieve and test per k position, one core, 70 bits, %s (factors seen: ",
              cpu_pow2_variant_name());
  for (size_t i = 0; i < d; ++i) std::printf("%s%llu", i ? " " : "", (unsigned long long)found[i]);
  std::printf(")\n");
  // A test costs the same at every depth; the clock's drift between slices
  // does not. Beside each depth's own figure, its sieve plus its survivors at
  // the test's cost over all slices.
  double all_test = 0, all_candidates = 0;
  for (size_t i = 0; i < d; ++i) all_test += t_test[i], all_candidates += (double)candidates[i];
  const double test = all_test / all_candidates;
  auto pooled = [&](size_t i) {
    return (t_sieve[i] + test * (double)candidates[i]) / (double)positions[i];
  };
  const double first = (t_sieve[0] + t_test[0]) / positions[0];
  for (size_t i = 0; i < d; ++i) {
    const double per_position = (t_sieve[i] + t_test[i]) / positions[i];
    std::printf(
        "  SievePrimes %6d  %6.3f ns per position (sieve %5.3f, test %5.3f)  %5.2f %% left  "
        "%5.2f ns per test  %5.3f x SievePrimes %d; at %.2f ns per test %6.3f ns, %5.3f x\n",
        depths[i], 1e9 * per_position, 1e9 * t_sieve[i] / positions[i],
        1e9 * t_test[i] / positions[i], 100.0 * candidates[i] / positions[i],
        1e9 * t_test[i] / candidates[i], per_position / first, depths[0], 1e9 * test,
        1e9 * pooled(i), pooled(i) / pooled(0));
  }
}

// ---- the test alone, and what a depth leaves to test ----------------------

// ns per candidate of the test alone on this core: two of the class's tables
// at SievePrimes n, made first, tested in turn for the given time
void bench_kernel(int n, int count, double seconds) {
  std::vector<uint32_t> tables[2] = {std::vector<uint32_t>(count), std::vector<uint32_t>(count)};
  uint64_t k[2] = {kClassStart, 0};
  sieve_start_class(kExponent, kClassStart, n);
  for (int t = 0; t < 2; ++t) {
    sieve_next_ktab(tables[t].data(), count, n);
    if (t == 0) k[1] = k[0] + ((uint64_t)tables[0][count - 1] + 1) * NUM_CLASSES;
  }
  test_table(k[0], tables[0].data(), count);  // warm: caches and clock
  uint64_t tested = 0, found = 0;
  const auto t0 = clock_type::now();
  do {
    for (int t = 0; t < 2; ++t) found += test_table(k[t], tables[t].data(), count);
    tested += 2 * (uint64_t)count;
  } while (seconds_since(t0) < seconds);
  std::printf(
      "kernel %s 70 bits SievePrimes %d: %.3f ns per candidate (%llu tested, %llu factors)\n",
      cpu_pow2_variant_name(), n, 1e9 * seconds_since(t0) / (double)tested,
      (unsigned long long)tested, (unsigned long long)found);
}

// The candidates of the stage -tf kExponent 70 71 at a share of k positions
// left: its k range over the classes that run, times the share.
void print_left(const char* sieve, int n, uint64_t left, uint64_t positions) {
  int classes = 0;
  for (int c = 0; c < NUM_CLASSES; ++c) classes += class_is_candidate(c, kExponent, kClassStart);
  const double share = (double)left / (double)positions;
  const double stage_positions =
      (double)(k_limit_for_bits(71, kExponent) - k_limit_for_bits(70, kExponent)) * classes /
      NUM_CLASSES;
  std::printf(
      "left %s %d: %.6f of %llu positions; stage %u 70-71: %.6e candidates, %.6f GHz-days\n", sieve,
      n, share, (unsigned long long)positions, kExponent, stage_positions * share,
      credit_ghz_days(kExponent, 70, 71));
}

constexpr uint64_t kLeftPositions = 1ull << 28;

void cpu_sieve_left(int n, int count) {
  std::vector<uint32_t> table(count);
  uint64_t positions = 0, left = 0;
  sieve_start_class(kExponent, kClassStart, n);
  while (positions < kLeftPositions) {
    sieve_next_ktab(table.data(), count, n);
    positions += (uint64_t)table[count - 1] + 1;
    left += (uint64_t)count;
  }
  print_left("SievePrimes", n, left, positions);
}

// ---- SegSieve -----------------------------------------------------------

// the baseline: a byte per position and every prime crossed off, one core
uint64_t byte_sieve_survivors(uint32_t exp, uint64_t k_base, const std::vector<uint32_t>& primes,
                              uint32_t bits, std::vector<uint8_t>& bytes) {
  std::memset(bytes.data(), 1, bits);
  for (uint32_t p : primes)
    for (uint64_t s = first_position(exp, k_base, p); s < bits; s += p) bytes[s] = 0;
  uint64_t alive = 0;
  for (uint32_t i = 0; i < bits; ++i) alive += bytes[i];
  return alive;
}

// KORVEX_CPU_DEVICE as the run started, plus the arithmetic that chooses the
// GPU sieve's form: SegSieve as on a GPU (flavour=shared) or the CPU's form
void use_sieve_form(const std::string& config, bool gpu_form) {
  const std::string c =
      config + (config.empty() ? "" : ",") + (gpu_form ? "flavour=shared" : "flavour=fast");
  setenv("KORVEX_CPU_DEVICE", c.c_str(), 1);
  rt_cpu_device_reload();
}

void bench_segsieve(double seconds) {
  const uint32_t bits = 1u << 27;
  run_settings settings;
  device_buffers device;
  settings.gpu_sieve_size = (int32_t)bits;
  settings.verbosity = 0;
  if (gpusieve_setup(&settings, &device) != gpusieve_status::ok) return;
  const uint32_t exponent = kExponent;
  const uint64_t k_base = kClassStart;
  const char* env = std::getenv("KORVEX_CPU_DEVICE");
  const std::string config = env ? env : "";
  device_ok(gpusieve_init_exponent(device, exponent));

  // both forms over the same segments, alternated in rounds
  double t_form[2] = {0, 0}, t_setup[2] = {0, 0};
  long segments[2] = {0, 0};
  for (int round = 0; round < 6; ++round) {
    const int f = round % 2;  // 0: SegSieve, 1: the CPU form
    use_sieve_form(config, f == 0);
    const auto t0 = clock_type::now();
    do {
      const auto t1 = clock_type::now();
      device_ok(gpusieve_init_class(device, exponent,
                                    k_base + (uint64_t)segments[f] * NUM_CLASSES * bits));
      const auto t2 = clock_type::now();
      device_ok(gpusieve_segment(settings, device, bits));
      t_form[f] += seconds_since(t2);
      t_setup[f] += std::chrono::duration<double>(t2 - t1).count();
      ++segments[f];
    } while (seconds_since(t0) < seconds / 3);
  }

  // survivors of the first segment from each form and from the baseline
  uint64_t device_alive[2] = {0, 0};
  std::vector<uint32_t> words[2];
  for (int f = 0; f < 2; ++f) {
    use_sieve_form(config, f == 0);
    device_ok(gpusieve_init_class(device, exponent, k_base));
    device_ok(gpusieve_segment(settings, device, bits));
    words[f].resize(bits / 32);
    rt_memcpy(words[f].data(), device.d_sieve_bits, bits / 8, RT_DEVICE_TO_HOST);
    for (uint32_t w : words[f]) device_alive[f] += (uint64_t)__builtin_popcount(w);
  }
  if (env)
    setenv("KORVEX_CPU_DEVICE", config.c_str(), 1);
  else
    unsetenv("KORVEX_CPU_DEVICE");
  rt_cpu_device_reload();

  std::vector<uint32_t> primes(settings.gpu_sieve_primes);
  if (!tiny_soe((uint32_t)primes.size(), primes.data())) return;
  primes.erase(primes.begin(), primes.begin() + 5);  // 13 onward
  std::vector<uint8_t> bytes(bits);
  long base_runs = 0;
  uint64_t base_alive = 0;
  auto t0 = clock_type::now();
  do {
    base_alive = byte_sieve_survivors(exponent, k_base, primes, bits, bytes);
    ++base_runs;
  } while (seconds_since(t0) < seconds);
  const double t_base = seconds_since(t0);

  const double share = (double)base_alive / bits;  // survivors per position
  std::printf("SegSieve  GPUSievePrimes %d (%u rows)  segment %u bits  CPU device, %d workers\n",
              settings.gpu_sieve_primes, gpusieve_rows(), bits, rt_cpu_device_workers());
  const char* names[2] = {"SegSieve (GPU form)", "CPU form"};
  double rate[2];
  for (int f = 0; f < 2; ++f) {
    rate[f] = segments[f] * (double)bits / t_form[f];
    std::printf("  %-20s %8.1f M bits/s  %6.2f ns per survivor (%.2f with first positions)\n",
                names[f], rate[f] / 1e6, 1e9 / (rate[f] * share),
                1e9 * (t_form[f] + t_setup[f]) / (segments[f] * (double)bits * share));
  }
  std::printf("  CPU form / SegSieve  %8.2f\n", rate[1] / rate[0]);
  const double base_rate = base_runs * (double)bits / t_base;
  std::printf("  baseline (1 core)    %8.1f M bits/s  (byte array, same primes)\n",
              base_rate / 1e6);
  std::printf("  survivors            %llu SegSieve, %llu CPU form, %llu baseline%s\n",
              (unsigned long long)device_alive[0], (unsigned long long)device_alive[1],
              (unsigned long long)base_alive,
              device_alive[0] == base_alive && words[0] == words[1] ? ", same bits" : "  DIFFER");
  std::printf("  CPU form / baseline  %8.2f\n", rate[1] / base_rate);
  gpusieve_free(&device);
}

// the GPU sieve's survivors at GPUSievePrimes n (the form the device runs)
void gpu_sieve_left(int n) {
  const uint32_t bits = 1u << 27;
  run_settings settings;
  device_buffers device;
  settings.gpu_sieve_size = (int32_t)bits;
  settings.gpu_sieve_primes = n;
  settings.verbosity = 0;
  if (gpusieve_setup(&settings, &device) != gpusieve_status::ok) return;
  device_ok(gpusieve_init_exponent(device, kExponent));
  std::vector<uint32_t> words(bits / 32);
  uint64_t left = 0, positions = 0;
  for (; positions < kLeftPositions; positions += bits) {
    device_ok(gpusieve_init_class(device, kExponent, kClassStart + positions * NUM_CLASSES));
    device_ok(gpusieve_segment(settings, device, bits));
    device_ok(rt_memcpy(words.data(), device.d_sieve_bits, bits / 8, RT_DEVICE_TO_HOST));
    for (uint32_t w : words) left += (uint64_t)__builtin_popcount(w);
  }
  print_left("GPUSievePrimes", settings.gpu_sieve_primes, left, positions);
  gpusieve_free(&device);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // threads_per_grid as the start-up derives it for this machine with GridSize 3
  const int mp = rt_cpu_device_workers();
  int count = 256 * mp;
  while (2 * count <= 1048576) count *= 2;
  if (sieve_setup() != 0) return 1;
  std::vector<int> sieve_primes = {25000, 200000};
  if (argc > 2) {
    sieve_primes.clear();
    for (const char* s = argv[2]; *s;) {
      char* end;
      sieve_primes.push_back((int)std::strtol(s, &end, 10));
      s = *end ? end + 1 : end;
    }
  }
  const std::string what = argc > 3 ? argv[3] : "all";
  if (what == "all" || what == "sieve")
    for (int n : sieve_primes) bench_cpu_sieve(n, count, seconds);
  if (what == "all" || what == "forms")
    for (int n : sieve_primes) bench_sieve_forms(n, count, seconds * 3);
  if (what == "all" || what == "segsieve") bench_segsieve(seconds);
  if (what == "all" || what == "test")
    bench_sieve_and_test(sieve_primes, count, seconds * (double)sieve_primes.size());
  if (what == "kernel") bench_kernel(sieve_primes[0], count, seconds);
  if (what == "left")
    for (int n : sieve_primes) cpu_sieve_left(n, count);
  if (what == "left-gpu")
    for (int n : sieve_primes) gpu_sieve_left(n);
  sieve_free();
  return 0;
}
