#include "engine/tuning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/run_record.h"
#include "core/params.h"
#include "engine/class_run.h"
#include "engine/credit.h"
#include "engine/kernel_choice.h"
#include "engine/tf.h"
#include "output/output.h"
#include "platform/clock.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"

namespace {

std::string setting_text(const bench_setting& s, bool gpu_sieve) {
  char text[160];
  if (gpu_sieve)
    std::snprintf(text, sizeof text, "GPUSievePrimes=%d GPUSieveSize=%d GPUSieveProcessSize=%d",
                  s.gpu_sieve_primes, s.gpu_sieve_size_mib, s.gpu_sieve_process_kib);
  else
    std::snprintf(text, sizeof text, "SievePrimes=%d NumStreams=%d GridSize=%d", s.sieve_primes,
                  s.num_streams, s.grid_size);
  return text;
}

// threads per grid for GridSize g, as the device preparation derives it
int threads_per_grid_for(int grid_size, int multiprocessors) {
  const long long max = 131072LL << grid_size;
  long long threads = (long long)THREADS_PER_BLOCK * multiprocessors;
  while (2 * threads <= max) threads *= 2;
  return (int)threads;
}

// The stage's first candidate class: its first k and its number of k.
struct bench_class {
  uint64_t first_k;
  uint64_t bits;
};

bench_class first_candidate_class(const assignment_stage& stage) {
  uint64_t k_min = k_limit_for_bits(stage.bit_min, stage.exponent);
  const uint64_t k_max = k_limit_for_bits(stage.bit_max_current, stage.exponent);
  k_min -= k_min % NUM_CLASSES;
  int c = 0;
  while (c < NUM_CLASSES - 1 && !class_is_candidate(c, stage.exponent, k_min)) ++c;
  const uint64_t first = k_min + (uint64_t)c;
  return {first, first <= k_max ? (k_max - first) / NUM_CLASSES + 1 : 1};
}

// The device side: class runs on parts of the stage's first candidate class.
class device_bench final : public bench_device {
 public:
  device_bench(run_record* m, const bench_plan& plan, int kernel)
      : m_(m),
        plan_(plan),
        kernel_(kernel),
        gpu_sieve_(kernel_row_of(kernel)->input == kernel_input::sieve_bits),
        class_(first_candidate_class(m->stage)) {
    gpu_ = {m->settings.gpu_sieve_primes, m->settings.gpu_sieve_size >> 20, 0, 0, 0, 0};
  }

  const char* apply(const bench_setting& s) override {
    if (!gpu_sieve_) {
      m_->progress.sieve_primes = s.sieve_primes;
      m_->settings.num_streams = s.num_streams;
      m_->device.threads_per_grid = threads_per_grid_for(s.grid_size, plan_.multiprocessors);
      return nullptr;
    }
    if (s.gpu_sieve_process_kib == 24 && s.gpu_sieve_size_mib % 3 != 0)
      return "GPUSieveSize not a multiple of GPUSieveProcessSize";
    const bench_setting tables{s.gpu_sieve_primes, s.gpu_sieve_size_mib, 0, 0, 0, 0};
    if (!bench_same_setting(tables, gpu_)) {  // the sieve tables are built anew
      gpusieve_free(&m_->device);
      m_->settings.gpu_sieve_primes = s.gpu_sieve_primes;
      m_->settings.gpu_sieve_size = s.gpu_sieve_size_mib << 20;
      const int verbosity = m_->settings.verbosity;
      m_->settings.verbosity = 0;  // no "Automatic parameters" lines
      const gpusieve_status status = gpusieve_setup(&m_->settings, &m_->device);
      m_->settings.verbosity = verbosity;
      if (status != gpusieve_status::ok) return "the GPU sieve cannot be set up";
      gpu_ = tables;
    }
    m_->settings.gpu_sieve_process_size = s.gpu_sieve_process_kib * 1024;
    if (m_->stage.exponent < m_->device.gpu_sieve_min_exp)
      return "exponent below the GPU sieve's minimum";
    const uint32_t shared = gs_dynamic_shared_bytes(m_->settings.gpu_sieve_primes,
                                                    (uint32_t)m_->settings.gpu_sieve_process_size) +
                            1024;
    if (shared > (uint32_t)m_->device.shared_mem_per_mp)
      return "needs more shared memory than the device has";
    return nullptr;
  }

  double run_part(uint64_t first, uint64_t count) override {
    if (count == 0 || first >= class_.bits) return 0;
    count = std::min(count, class_.bits - first);
    const uint64_t k = class_.first_k + first * NUM_CLASSES;
    const uint64_t k_last = k + (count - 1) * NUM_CLASSES;
    clock_mark start;
    clock_start(&start);
    class_run_result run;
    if (gpu_sieve_) {
      run = tf_class_gs(m_->settings, m_->device, m_->stage, &m_->progress, k, k_last, kernel_);
    } else if (sieve_start_class(m_->stage.exponent, k, m_->progress.sieve_primes) == 0) {
      run = tf_class(m_->settings, m_->device, m_->stage, &m_->progress, k, k_last, kernel_);
    } else {
      run.fatal = true;
    }
    if (run.error != RT_SUCCESS || run.fatal) return -1;
    return std::max((double)clock_elapsed_us(&start) * 1e-6, 1e-6);
  }

  uint64_t class_candidates() const override { return class_.bits; }
  uint64_t granule() const override {
    return gpu_sieve_ ? (uint64_t)m_->settings.gpu_sieve_process_size
                      : (uint64_t)m_->device.threads_per_grid;
  }
  bool granule_shows_fixed_cost() const override { return gpu_sieve_; }
  bool stop_requested() const override { return m_->quit != 0; }
  bool gpu_sieve() const { return gpu_sieve_; }

 private:
  run_record* m_;
  bench_plan plan_;
  int kernel_;
  bool gpu_sieve_;
  bench_class class_;
  bench_setting gpu_;  // GPU sieve tables built for these primes and size
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure from the rates (candidates per second) of its samples.
void set_figures(bench_result* r, const std::vector<double>& rates, double ghz_days,
                 double class_candidates) {
  const auto figure = [&](double rate) {
    return bench_ghz_days_per_day(ghz_days, class_candidates, rate, 1.0);
  };
  r->samples = (int)rates.size();
  if (rates.empty()) return;
  r->ghz_days_per_day = figure(median(rates));
  r->low = figure(*std::min_element(rates.begin(), rates.end()));
  r->high = figure(*std::max_element(rates.begin(), rates.end()));
}

constexpr int kFixedCostProbes = 3;

// The shortest timed part. A launch that keeps every multiprocessor busy can
// cost more than its blocks: on the CPU device its workers may start on one
// core until the scheduler spreads them, 20-40 ms per launch measured on 2
// cores, and a one-granule probe (one block) never shows it. A real class
// pays it once or twice in seconds; a part must be long enough that it
// stays small beside it (a part of 1/6 s measured the settings in use
// 10-16 % below the progress line).
constexpr double kPartSecondsMin = 0.5;

// The measuring: the warm-up, then each setting on the same parts of the class.
class bench_measuring {
 public:
  bench_measuring(bench_device& device, const bench_plan& plan, double ghz_days)
      : device_(device), plan_(plan), ghz_days_(ghz_days), samples_(std::max(plan.samples, 1)) {}

  // Runs the settings in use, growing parts from a few sieve blocks or k
  // tables, until the device is warm: a setting's time has passed, a part
  // takes half a sample's time and its rate is within 10 % of the one
  // before (at most three times a setting's time). Sizes the parts from
  // that rate: a setting's time shared by its parts, at least
  // kPartSecondsMin each. False when the device failed or a stop came.
  bool warm_up() {
    const double budget = plan_.seconds_per_setting;
    const double sample_seconds = std::max(budget / (samples_ + 1), kPartSecondsMin);
    const uint64_t whole = device_.class_candidates();
    uint64_t part = std::min<uint64_t>(std::max<uint64_t>(device_.granule(), 1) * 4, whole);
    double spent = 0, previous = 0;
    for (;;) {
      if (device_.stop_requested()) return false;
      const double seconds = device_.run_part(0, part);
      if (seconds < 0) return false;
      spent += seconds;
      rate_ = (double)part / seconds;
      const bool steady = std::abs(rate_ - previous) <= 0.1 * rate_;
      if ((spent >= budget && seconds >= sample_seconds / 2 && steady) || spent >= 3 * budget ||
          part >= whole)
        break;
      previous = rate_;
      part = std::min<uint64_t>(whole,
                                std::max<uint64_t>(part * 2, (uint64_t)(rate_ * sample_seconds)));
    }
    part_ = std::max<uint64_t>((uint64_t)(rate_ * sample_seconds), 1);
    part_ = std::min<uint64_t>(part_, std::max<uint64_t>(whole / (samples_ + 1), 1));
    return true;
  }

  // One untimed part after the setting is applied, then the timed ones;
  // `rates` gets their candidates per second. An empty result when a stop
  // came in between (not a fair figure).
  bench_result measure(const bench_setting& s, std::vector<double>* rates) {
    bench_result r;
    r.setting = s;
    r.skipped = device_.apply(s);
    if (r.skipped != nullptr) return r;
    const double whole = (double)device_.class_candidates();
    // the parts: one untimed, the fixed-cost probes, the samples
    std::vector<double> times, probes;
    const uint64_t granule = std::max<uint64_t>(device_.granule(), 1);
    const int probe_count = device_.granule_shows_fixed_cost() ? kFixedCostProbes : 0;
    for (int i = 0; i <= samples_ + probe_count; ++i) {
      if (device_.stop_requested()) {
        r.samples = -1;
        return r;
      }
      // part 0 untimed, then the probes (inside part 1), then parts 1..samples
      const bool probe = i > 0 && i <= probe_count;
      const uint64_t sample = i > probe_count ? (uint64_t)(i - probe_count) : 0;
      const double seconds = probe ? device_.run_part(part_ + (uint64_t)(i - 1) * granule, granule)
                                   : device_.run_part(sample * part_, part_);
      if (seconds < 0) {
        r.skipped = "the class run failed on the device";
        return r;
      }
      r.seconds += seconds;
      if (probe)
        probes.push_back(seconds);
      else if (i > 0)
        times.push_back(seconds);
    }
    // the fixed cost: what a one-granule run takes beyond its candidates
    const double part_rate = (double)part_ / median(times);
    const double fixed = probes.empty() ? 0
                                        : std::clamp(median(probes) - (double)granule / part_rate,
                                                     0.0, median(times) / 2);
    std::vector<double> mine;  // candidates per second of a whole class run
    for (double t : times) mine.push_back(whole / (fixed + whole * (t - fixed) / (double)part_));
    r.share_of_class = (double)(part_ * (samples_ + 1) + granule * probes.size()) / whole;
    set_figures(&r, mine, ghz_days_, whole);
    rate_ = part_rate;
    if (rates != nullptr) rates->insert(rates->end(), mine.begin(), mine.end());
    return r;
  }

  double rate() const { return rate_; }

 private:
  bench_device& device_;
  bench_plan plan_;
  double ghz_days_;
  int samples_;
  uint64_t part_ = 1;
  double rate_ = 0;  // candidates per second, of the last setting measured
};

}  // namespace

bench_outcome bench_measure(bench_device& device, const bench_plan& plan, bool gpu_sieve,
                            const bench_setting& current, double ghz_days,
                            const std::function<void(const bench_result&, int number)>& report) {
  bench_outcome out;
  out.current.setting = current;
  bench_measuring measuring(device, plan, ghz_days);
  out.current.skipped = device.apply(current);
  if (out.current.skipped != nullptr) {
    out.results.push_back(out.current);
    return out;
  }
  if (!measuring.warm_up()) {
    out.stopped = device.stop_requested();
    if (!out.stopped) out.current.skipped = "the class run failed on the device";
    return out;
  }

  std::vector<double> current_rates;
  const auto take = [&](const bench_result& r) {
    if (r.samples < 0) {  // cut short by a stop
      out.stopped = true;
      return;
    }
    out.results.push_back(r);
    if (report) report(r, (int)out.results.size());
  };
  const auto best_so_far = [&]() {
    const bench_result* best = nullptr;
    for (const bench_result& r : out.results)
      if (r.skipped == nullptr && (best == nullptr || r.ghz_days_per_day > best->ghz_days_per_day))
        best = &r;
    return best != nullptr ? best->setting : current;
  };

  for (int step = 0; !out.stopped && !device.stop_requested(); ++step) {
    std::vector<bench_setting> settings =
        bench_grid_step(step, gpu_sieve, plan.quick, current, best_so_far());
    if (settings.empty()) break;
    if (gpu_sieve && step == 3) {
      // sizes whose segment would not fit the time of a setting are left
      // out (the size in use aside): a part of a segment would not show them
      const double rate = measuring.rate();
      std::vector<bench_setting> fitting;
      for (const bench_setting& s : settings)
        if (rate <= 0 ||
            (double)((uint64_t)s.gpu_sieve_size_mib << 20) / rate <= plan.seconds_per_setting / 2)
          fitting.push_back(s);
      settings = fitting;
    }
    // between two steps the settings in use once more: a machine whose
    // speed drifts (other work on it, a device that warms up) shows in
    // their spread, and a setting must beat all of it
    if (step >= 2 && !current_rates.empty()) take(measuring.measure(current, &current_rates));
    for (const bench_setting& s : settings) {
      if (out.stopped || device.stop_requested()) break;
      take(measuring.measure(s, step == 0 ? &current_rates : nullptr));
    }
  }
  // and after the last
  if (!out.stopped && !device.stop_requested() && !current_rates.empty())
    take(measuring.measure(current, &current_rates));
  if (device.stop_requested()) out.stopped = true;

  if (current_rates.empty()) return out;
  set_figures(&out.current, current_rates, ghz_days, (double)device.class_candidates());
  for (int i = 0; i < (int)out.results.size(); ++i) {
    const bench_result& r = out.results[i];
    if (r.skipped != nullptr || r.samples <= 0 || bench_same_setting(r.setting, current)) continue;
    if (r.low > out.current.high &&
        (out.recommended < 0 || r.ghz_days_per_day > out.results[out.recommended].ghz_days_per_day))
      out.recommended = i;
  }
  return out;
}

namespace {

void print_table(const run_settings* m, const std::vector<bench_result>& results, bool gpu_sieve) {
  print_and_log(m, "\n");
  if (gpu_sieve)
    print_and_log(
        m, "  GPUSievePrimes  GPUSieveSize  GPUSieveProcessSize   GHz-d/day      low     high\n");
  else
    print_and_log(m, "  SievePrimes  NumStreams  GridSize   GHz-d/day      low     high\n");
  for (const bench_result& r : results) {
    char value[96];
    if (r.skipped != nullptr)
      std::snprintf(value, sizeof value, "  skipped: %s", r.skipped);
    else
      std::snprintf(value, sizeof value, "%12.2f %8.2f %8.2f", r.ghz_days_per_day, r.low, r.high);
    const bench_setting& s = r.setting;
    if (gpu_sieve)
      print_and_log(m, "  %14d  %8d Mib  %15d Kib%s\n", s.gpu_sieve_primes, s.gpu_sieve_size_mib,
                    s.gpu_sieve_process_kib, value);
    else
      print_and_log(m, "  %11d  %10d  %8d%s\n", s.sieve_primes, s.num_streams, s.grid_size, value);
  }
}

}  // namespace

int bench_run(run_record* m, const bench_plan& plan) {
  const int kernel = kernel_choose(tf_kernel_query(tf_parts_of(m)));
  if (kernel == KERNEL_AUTO) {
    print_and_log(&m->settings, "ERROR: no kernel fits %s%u from 2^%d to 2^%d\n", "M",
                  m->stage.exponent, m->stage.bit_min, m->stage.bit_max_current);
    return 1;
  }
  std::snprintf(m->progress.kernel_name, sizeof m->progress.kernel_name, "%s",
                kernel_display_name(kernel));
  m->progress.ghz_days =
      credit_ghz_days(m->stage.exponent, m->stage.bit_min, m->stage.bit_max_current);
  device_bench device(m, plan, kernel);
  const bool gpu = device.gpu_sieve();
  print_and_log(&m->settings,
                "benchmark of kernel \"%s\" at %s%u from 2^%d to 2^%d (%.2f GHz-days), "
                "about %.0f s per setting%s\n",
                m->progress.kernel_name, "M", m->stage.exponent, m->stage.bit_min,
                m->stage.bit_max_current, m->progress.ghz_days, plan.seconds_per_setting,
                plan.quick ? " (quick)" : "");

  // the record's settings as korvex.ini gave them
  bench_setting current;
  current.gpu_sieve_primes = m->settings.gpu_sieve_primes;
  current.gpu_sieve_size_mib = m->settings.gpu_sieve_size >> 20;
  current.gpu_sieve_process_kib = m->settings.gpu_sieve_process_size / 1024;
  current.sieve_primes = m->progress.sieve_primes;
  current.num_streams = m->settings.num_streams;
  int grid_size = 0;
  while (grid_size < 3 && (131072 << grid_size) < m->settings.threads_per_grid_max) ++grid_size;
  current.grid_size = grid_size;

  const run_settings* out = &m->settings;
  const bench_outcome o = bench_measure(
      device, plan, gpu, current, m->progress.ghz_days, [&](const bench_result& r, int number) {
        if (r.skipped != nullptr)
          print_and_log(out, "bench %2d: %s: skipped, %s\n", number,
                        setting_text(r.setting, gpu).c_str(), r.skipped);
        else
          print_and_log(out,
                        "bench %2d: %s: %10.2f GHz-d/day (%.2f-%.2f in %d parts, %.1f s, %.3g%% of "
                        "a class)\n",
                        number, setting_text(r.setting, gpu).c_str(), r.ghz_days_per_day, r.low,
                        r.high, r.samples, r.seconds, r.share_of_class * 100);
      });
  if (o.stopped) print_and_log(out, "\nstopped: %d setting(s) measured\n", (int)o.results.size());
  print_table(out, o.results, gpu);
  if (o.current.samples <= 0) {
    if (o.current.skipped != nullptr)
      print_and_log(out, "\nthe settings in use cannot be measured: %s\n", o.current.skipped);
    return 0;
  }
  print_and_log(out, "\nsettings in use: %.2f GHz-d/day (%.2f-%.2f in %d parts)\n",
                o.current.ghz_days_per_day, o.current.low, o.current.high, o.current.samples);
  if (o.recommended < 0) {
    print_and_log(out,
                  "no setting is faster than these beyond the spread of the measurements: "
                  "keep korvex.ini as it is\n");
    return 0;
  }
  const bench_result& best = o.results[o.recommended];
  print_and_log(out,
                "faster beyond the spread: %.2f GHz-d/day (%.2f-%.2f); the korvex.ini lines:\n",
                best.ghz_days_per_day, best.low, best.high);
  print_and_log(out, "%s", bench_ini_lines(best.setting, gpu).c_str());
  return 0;
}
