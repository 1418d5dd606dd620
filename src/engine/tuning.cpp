#include "engine/tuning.h"

#include <algorithm>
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

class bench_session {
 public:
  bench_session(run_record* m, const bench_plan& plan, int kernel)
      : m_(m), plan_(plan), kernel_(kernel), gpu_sieve_(kernel_row_of(kernel)->input == kernel_input::sieve_bits) {
    gpu_ = {m->settings.gpu_sieve_primes, m->settings.gpu_sieve_size >> 20, 0, 0, 0, 0};
  }

  // Sets the record to `s`; the reason when it cannot be measured.
  const char* apply(const bench_setting& s) {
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
    if (m_->stage.exponent < m_->device.gpu_sieve_min_exp) return "exponent below the GPU sieve's minimum";
    const uint32_t shared = gs_dynamic_shared_bytes(m_->settings.gpu_sieve_primes,
                                                    (uint32_t)m_->settings.gpu_sieve_process_size) + 1024;
    if (shared > (uint32_t)m_->device.shared_mem_per_mp) return "needs more shared memory than the device has";
    return nullptr;
  }

  // Class runs on successive parts of the class for about the plan's time.
  bench_result measure(const bench_setting& s, double bits_per_second_hint) {
    bench_result r;
    r.setting = s;
    r.skipped = apply(s);
    if (r.skipped != nullptr) return r;
    const bench_class cls = first_candidate_class(m_->stage);
    const double budget = plan_.seconds_per_setting;
    const uint64_t segment = gpu_sieve_ ? (uint64_t)(uint32_t)m_->settings.gpu_sieve_size : 0;
    const uint64_t granule = gpu_sieve_ ? (uint64_t)m_->settings.gpu_sieve_process_size
                                        : (uint64_t)m_->device.threads_per_grid;
    // A first small part warms up and gives the rate; then parts of equal
    // size, about a fifth of the time left each. The figure is the median
    // of their rates: a machine that is busy now and then moves it least.
    uint64_t chunk = granule * 4;
    if (bits_per_second_hint > 0)
      chunk = std::max<uint64_t>(chunk, (uint64_t)(bits_per_second_hint * budget / 10));
    std::vector<double> rates;
    double all_seconds = 0, all_bits = 0;
    uint64_t k = cls.first_k;
    for (int call = 0; all_seconds < budget && m_->quit == 0; ++call) {
      chunk = std::min(chunk, cls.bits);
      if (segment != 0 && chunk >= segment) chunk -= chunk % segment;  // whole segments
      if (k + (chunk - 1) * NUM_CLASSES > cls.first_k + (cls.bits - 1) * NUM_CLASSES)
        k = cls.first_k;  // from the start of the class again
      const uint64_t k_last = k + (chunk - 1) * NUM_CLASSES;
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
      if (run.error != RT_SUCCESS || run.fatal) {
        r.skipped = "the class run failed on the device";
        return r;
      }
      const double seconds = std::max((double)clock_elapsed_us(&start) * 1e-6, 1e-6);
      all_seconds += seconds;
      all_bits += (double)chunk;
      k = k_last + NUM_CLASSES;
      if (call == 0) {
        chunk = std::max<uint64_t>(granule, (uint64_t)((double)chunk / seconds *
                                                       std::max(budget - seconds, 0.0) / 5));
        if (all_seconds < budget) continue;  // the warm-up is counted only when it is all
      }
      rates.push_back((double)chunk / seconds);
    }
    r.seconds = all_seconds;
    r.share_of_class = all_bits / (double)cls.bits;
    if (rates.empty()) return r;
    std::sort(rates.begin(), rates.end());
    const size_t n = rates.size();
    rate_ = n % 2 == 1 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
    r.ghz_days_per_day = bench_ghz_days_per_day(m_->progress.ghz_days, (double)cls.bits, rate_, 1.0);
    return r;
  }

  double rate() const { return rate_; }
  bool gpu_sieve() const { return gpu_sieve_; }

 private:
  run_record* m_;
  bench_plan plan_;
  int kernel_;
  bool gpu_sieve_;
  bench_setting gpu_;  // GPU sieve tables built for these primes and size
  double rate_ = 0;
};

void print_table(const run_settings* m, const std::vector<bench_result>& results, bool gpu_sieve) {
  print_and_log(m, "\n");
  if (gpu_sieve)
    print_and_log(m, "  GPUSievePrimes  GPUSieveSize  GPUSieveProcessSize   GHz-d/day\n");
  else
    print_and_log(m, "  SievePrimes  NumStreams  GridSize   GHz-d/day\n");
  for (const bench_result& r : results) {
    char value[64];
    if (r.skipped != nullptr)
      std::snprintf(value, sizeof value, "  skipped: %s", r.skipped);
    else
      std::snprintf(value, sizeof value, "%12.2f", r.ghz_days_per_day);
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
    print_and_log(&m->settings, "ERROR: no kernel fits %s%u from 2^%d to 2^%d\n", "M", m->stage.exponent,
                  m->stage.bit_min, m->stage.bit_max_current);
    return 1;
  }
  std::snprintf(m->progress.kernel_name, sizeof m->progress.kernel_name, "%s", kernel_display_name(kernel));
  m->progress.ghz_days = credit_ghz_days(m->stage.exponent, m->stage.bit_min, m->stage.bit_max_current);
  bench_session session(m, plan, kernel);
  const bool gpu = session.gpu_sieve();
  print_and_log(&m->settings, "benchmark of kernel \"%s\" at %s%u from 2^%d to 2^%d (%.2f GHz-days), "
                   "about %.0f s per setting%s\n",
                m->progress.kernel_name, "M", m->stage.exponent, m->stage.bit_min, m->stage.bit_max_current, m->progress.ghz_days,
                plan.seconds_per_setting, plan.quick ? " (quick)" : "");
  std::fflush(nullptr);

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

  std::vector<bench_result> results;
  int best = -1;  // in results
  int number = 0;
  for (int step = 0; m->quit == 0; ++step) {
    std::vector<bench_setting> settings =
        bench_grid_step(step, gpu, plan.quick, current, best >= 0 ? results[best].setting : current);
    if (settings.empty()) break;
    if (gpu && step == 3) {
      // sizes whose segment would not fit the time of a setting are left
      // out (the size in use aside): a part of a segment would not show them
      const double rate = session.rate();
      std::vector<bench_setting> fitting;
      for (const bench_setting& s : settings)
        if (rate <= 0 || (double)((uint64_t)s.gpu_sieve_size_mib << 20) / rate <=
                             plan.seconds_per_setting / 2)
          fitting.push_back(s);
      settings = fitting;
    }
    for (const bench_setting& s : settings) {
      if (m->quit != 0) break;
      const bench_result r = session.measure(s, session.rate());
      if (m->quit != 0 && r.skipped == nullptr && r.seconds < plan.seconds_per_setting / 2)
        break;  // cut short by the stop: not a fair figure
      ++number;
      if (r.skipped != nullptr)
        print_and_log(&m->settings, "bench %2d: %s: skipped, %s\n", number, setting_text(s, gpu).c_str(),
                      r.skipped);
      else
        print_and_log(&m->settings, "bench %2d: %s: %10.2f GHz-d/day (%.1f s, %.3g%% of a class)\n", number,
                      setting_text(s, gpu).c_str(), r.ghz_days_per_day, r.seconds,
                      r.share_of_class * 100);
      results.push_back(r);
      std::fflush(nullptr);
    }
    for (int i = 0; i < (int)results.size(); ++i)
      if (results[i].skipped == nullptr &&
          (best < 0 || results[i].ghz_days_per_day > results[best].ghz_days_per_day))
        best = i;
  }
  if (m->quit != 0) print_and_log(&m->settings, "\nstopped: %d setting(s) measured\n", number);
  print_table(&m->settings, results, gpu);
  if (best >= 0) {
    print_and_log(&m->settings, "\nfastest (%.2f GHz-d/day); the korvex.ini lines:\n",
                  results[best].ghz_days_per_day);
    print_and_log(&m->settings, "%s", bench_ini_lines(results[best].setting, gpu).c_str());
  }
  return 0;
}
