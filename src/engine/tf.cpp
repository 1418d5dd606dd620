#include "engine/tf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/mystuff.h"
#include "engine/checkpoint.h"
#include "engine/credit.h"
#include "engine/kernel_choice.h"
#include "engine/stage_record.h"
#include "engine/class_run.h"
#include "engine/factor_check.h"
#include "core/int_types.h"
#include "runtime/runtime.h"
#include "output/output.h"
#include "output/results.h"
#include "platform/clock.h"
#include "sieve/sieve.h"
#include "work/workfile.h"

namespace {

// worktodo.add is checked on one clock for the whole run, across stages.
clock_mark add_file_clock;
bool add_file_clock_started = false;

uint64_t elapsed_whole_seconds(const clock_mark* mark) {
  return (uint64_t)clock_elapsed_us(mark) / 1000000;
}

struct factor_words {
  uint32_t hi, mid, lo;
};

factor_words result_slot(const uint32_t* res, int i) {
  return {res[1 + 3 * i], res[2 + 3 * i], res[3 + 3 * i]};
}

// Appends the first min(n, 10) factors of the result buffer as "f1","f2",...
// A factor that would not fit the 500 characters of factors_string is left
// out (the factor lines in the results file still have it), so the list
// stays well-formed.
void append_factors(mystuff_t* m, int n, int kernel) {
  char* list = m->factors_string;
  const size_t capacity = sizeof m->factors_string - 1;
  for (int i = 0; i < std::min(n, RES_MAX_FACTORS); ++i) {
    const factor_words f = result_slot(m->h_RES, i);
    char text[64];
    if (kernel == KERNEL_71BIT_MUL24)
      int72_to_decimal(int72{f.lo, f.mid, f.hi}, text);
    else
      int96_to_decimal(int96{f.lo, f.mid, f.hi}, text);
    const size_t used = std::strlen(list);
    const size_t add = std::strlen(text) + 2 + (used != 0 ? 1 : 0);
    if (used + add > capacity) continue;
    std::snprintf(list + used, capacity + 1 - used, "%s\"%s\"", used != 0 ? "," : "", text);
  }
}

// Self-test verdict on the result buffer of the single class that ran.
int selftest_verdict(mystuff_t* m, uint64_t k_hint, int kernel) {
  const uint32_t count = m->h_RES[0];
  if (count == 0) {
    print_and_log(m, "ERROR: self-test failed for %s%u\n", "M", m->exponent);
    print_and_log(m, "  no factor found\n");
    return 1;
  }
  const unsigned __int128 q = (unsigned __int128)k_hint * m->exponent * 2 + 1;
  factor_words want{(uint32_t)(q >> 64), (uint32_t)(q >> 32), (uint32_t)q};
  if (kernel == KERNEL_71BIT_MUL24) {  // three 24-bit limbs
    want = {(want.hi << 16) + (want.mid >> 16), ((want.mid << 8) + (want.lo >> 24)) & 0xFFFFFF,
            want.lo & 0xFFFFFF};
  }
  const int reported = (int)std::min<uint32_t>(count, RES_MAX_FACTORS);
  int matches = 0;
  for (int i = 0; i < reported; ++i) {
    const factor_words f = result_slot(m->h_RES, i);
    if (f.hi == want.hi && f.mid == want.mid && f.lo == want.lo) ++matches;
  }
  if (matches == 1) {
    if (m->mode != 1) print_and_log(m, "self-test for %s%u passed!\n", "M", m->exponent);
    return 0;
  }
  print_and_log(m, "ERROR: self-test failed for %s%u!\n", "M", m->exponent);
  print_and_log(m, "  expected result: %08X %08X %08X\n", want.hi, want.mid, want.lo);
  for (int i = 0; i < reported; ++i) {
    const factor_words f = result_slot(m->h_RES, i);
    print_and_log(m, "  reported result: %08X %08X %08X\n", f.hi, f.mid, f.lo);
  }
  return 2;
}

// Duration in the fields that the estimate of the whole stage needs.
int format_duration(char* out, size_t size, uint64_t ms, uint64_t estimate_ms) {
  int used = 0;
  auto put = [&](const char* format, unsigned long long value) {
    const int n = std::snprintf(out + used, size - (size_t)used, format, value);
    if (n > 0) used = std::min(used + n, (int)size - 1);
  };
  if (estimate_ms > 86400000) put("%llud ", ms / 86400000);
  if (estimate_ms > 3600000) put("%2lluh ", (ms / 3600000) % 24);
  if (estimate_ms > 60000) put("%2llum ", (ms / 60000) % 60);
  const int n = std::snprintf(out + used, size - (size_t)used, "%2llu.%03llus\n",
                              (unsigned long long)((ms / 1000) % 60),
                              (unsigned long long)(ms % 1000));
  if (n > 0) used = std::min(used + n, (int)size - 1);
  return used;
}

}  // namespace

uint64_t k_limit_for_bits(int bits, uint32_t p) {
  if (p == 0 || bits < 1 || bits > 96) return 1;
  if (bits > 65 && (bits - 65 >= 32 || p < (1ull << (bits - 65)))) return 1;  // k >= 2^64
  uint64_t k;
  if (bits <= 64) {
    k = ((1ull << (bits - 1)) - 1) / p;
  } else {  // (2^(bits-1) - 1) / p in two 32-bit steps
    const uint64_t c = (1ull << (bits - 33)) - 1;
    const uint64_t q1 = c / p, r = c % p;
    const uint64_t q0 = ((r << 32) + 0xFFFFFFFFull) / p;
    k = (q1 << 32) + q0;
  }
  return k == 0 ? 1 : k;
}

bool class_is_candidate(int c, uint32_t p, uint64_t k_base) {
  const uint64_t k = k_base + (uint64_t)(int64_t)c;
  const uint64_t q_mod8_minus1 = (2 * (uint64_t)(p % 8) * k) % 8;
  if (q_mod8_minus1 == 2 || q_mod8_minus1 == 4) return false;  // q = 3 or 5 mod 8
  for (uint32_t m : {3u, 5u, 7u, 11u})
    if ((2 * (p % m) * (uint32_t)(k % m)) % m == m - 1) return false;  // m divides q
  return true;
}

void tf_selftest_window(uint64_t k_hint, int32_t selftest_offset, int selftest_kind,
                        uint64_t* k_min, uint64_t* k_max) {
  const uint64_t w = selftest_kind == 2 ? 50000000000ull : 500000000ull;
  const uint64_t lo = k_hint - (uint64_t)(int64_t)selftest_offset - k_hint % w - 2 * w;
  const uint64_t hi = lo + 4 * w;
  if (lo <= k_hint && lo > *k_min) *k_min = lo;
  if (hi >= k_hint && (hi < *k_max || *k_max < *k_min)) *k_max = hi;
}

void tf_time_report_text(char* out, size_t size, uint64_t elapsed_ms,
                         int classes_before_restart) {
  if (size == 0) return;
  out[0] = '\0';
  const int b = classes_before_restart;
  // A checkpoint that covers every candidate class leaves nothing to scale.
  const uint64_t estimate = b > 0 && b < NUM_CANDIDATE_CLASSES
                                ? elapsed_ms * NUM_CANDIDATE_CLASSES /
                                      (uint64_t)(NUM_CANDIDATE_CLASSES - b)
                                : elapsed_ms;
  int used = std::snprintf(out, size, "%s",
                           b == 0 ? "tf(): total time spent: "
                                  : "tf(): time spent since restart:   ");
  used = std::min(used, (int)size - 1);
  used += format_duration(out + used, size - (size_t)used, elapsed_ms, estimate);
  if (b != 0) {
    const int n = std::snprintf(out + used, size - (size_t)used, "%s",
                                "      estimated total time spent: ");
    used = std::min(used + std::max(n, 0), (int)size - 1);
    used += format_duration(out + used, size - (size_t)used, estimate, estimate);
  }
  std::snprintf(out + used, size - (size_t)used, "\n");
}

int tf(mystuff_t* m, int class_hint, uint64_t k_hint, int kernel) {
  const uint32_t p = m->exponent;
  m->header_countdown = 0;
  m->ghz_days = credit_ghz_days(p, m->bit_min, m->bit_max_current);
  if (m->mode != 1)
    print_and_log(m, "Starting trial factoring %s%u from 2^%d to 2^%d (%.2f GHz-days)\n", "M", p,
                  m->bit_min, m->bit_max_current, m->ghz_days);
  if (m->mode < 0 || m->mode > 2) {
    print_and_log(m, "ERROR, invalid mode for tf(): %d\n", m->mode);
    return -1;
  }

  clock_mark start, last_checkpoint;
  clock_start(&start);
  last_checkpoint = start;
  if (m->add_file_state == -1 || !add_file_clock_started) {
    if (m->add_file_state == -1) m->add_file_state = 0;
    clock_start(&add_file_clock);
    add_file_clock_started = true;
  }

  m->classes_done = 0;
  m->total_time = 0;

  uint64_t k_min = k_limit_for_bits(m->bit_min, p);
  uint64_t k_max = k_limit_for_bits(m->bit_max_current, p);
  if (m->mode != 0)
    tf_selftest_window(k_hint, m->selftest_offset, m->selftest_kind, &k_min, &k_max);
  k_min -= k_min % NUM_CLASSES;

  if (m->mode != 1 && (m->verbosity >= 2 || (m->mode == 0 && m->verbosity >= 1))) {
    print_and_log(m, " k_min =  %llu\n", (unsigned long long)k_min);
    if (k_hint != 0) print_and_log(m, " k_hint = %llu\n", (unsigned long long)k_hint);
    print_and_log(m, " k_max =  %llu\n", (unsigned long long)k_max);
  }

  if (kernel == KERNEL_AUTO) kernel = kernel_choose(m);
  std::snprintf(m->kernel_name, sizeof m->kernel_name, "%s", kernel_display_name(kernel));
  if (m->mode != 1 && m->verbosity >= 1)
    print_and_log(m, "Using GPU kernel \"%s\"\n", m->kernel_name);

  int cur_class = 0, last_class = NUM_CLASSES - 1;
  int factor_count = 0;
  int classes_before_restart = 0;
  m->results_write_failed = 0;
  if (m->mode == 0) {
    // a stage recorded before a crash or a failed write is not run again
    const int recorded = settle_recorded_stage(m);
    if (recorded != -1) return recorded;
  }
  if (m->mode != 0) {
    cur_class = last_class = (class_hint % NUM_CLASSES + NUM_CLASSES) % NUM_CLASSES;
  } else if (m->checkpoints == 1) {
    int stored_class;
    if (checkpoint_read(p, m->bit_min, m->bit_max_current, m->factors_string, &m->total_time,
                        &stored_class, &factor_count)) {
      print_and_log(m, "\nfound a valid checkpoint file!\n");
      if (m->verbosity >= 1) {
        print_and_log(m, "  last finished class was: %d\n", stored_class);
        print_and_log(m, "  found %d factor(s) already%s%s\n", factor_count,
                      factor_count > 0 ? ": " : "", m->factors_string);
        print_and_log(m, "  previous work took %llu ms\n\n", (unsigned long long)m->total_time);
      } else {
        print_and_log(m, "\n");
      }
      cur_class = stored_class + 1;
      for (int c = 0; c < cur_class; ++c)
        if (class_is_candidate(c, p, k_min)) ++m->classes_done;
      classes_before_restart = m->classes_done;
    }
  }
  int last_finished = cur_class - 1;  // class of the checkpoint that covers the stage so far

  for (int c = cur_class; c <= last_class; ++c) {
    if (!class_is_candidate(c, p, k_min)) continue;
    m->class_number = c;
    if (m->quit != 0) {
      // the checkpoint written after the previous class already covers it
      if (m->print_mode == 1) print_and_log(m, "\n");
      return TF_ABORT_QUIT;
    }
    const bool gpu_sieve_kernel =
        kernel >= KERNEL_75BIT_MUL32_GS && kernel <= KERNEL_BARRETT92_MUL32_GS;
    if (!gpu_sieve_kernel) sieve_start_class(p, k_min + (uint64_t)c, m->sieve_primes);
    ++m->classes_done;

    const int false_reports_before = false_factor_reports();
    int n;
    if (kernel >= KERNEL_71BIT_MUL24 && kernel <= KERNEL_BARRETT92_MUL32) {
      n = tf_class(m, k_min + (uint64_t)c, k_max, kernel);
    } else if (gpu_sieve_kernel) {
      n = tf_class_gs(m, k_min + (uint64_t)c, k_max, kernel);
    } else {
      print_and_log(m, "ERROR: Unknown kernel selected (%d)!\n", kernel);
      return TF_ABORT_ERROR;
    }

    const rt_error error = rt_get_last_error();
    if (error != RT_SUCCESS) {
      print_and_log(m, "ERROR: cudaGetLastError() returned %d: %s\n", (int)error,
                    rt_get_error_string(error));
      return TF_ABORT_ERROR;
    }

    if (m->mode == 0 && false_factor_reports() != false_reports_before) {
      if (false_factor_reports() >= FALSE_FACTOR_LIMIT) {
        print_and_log(m, "ERROR: the device reported %d numbers that are not factors, stopping; "
                         "check its clocks, temperature and driver\n", false_factor_reports());
        std::fflush(nullptr);
        return TF_ABORT_ERROR;
      }
      print_and_log(m, "running class %d of %s%u again\n", c, "M", p);
      --m->classes_done;
      --c;
      continue;
    }

    if (m->mode == 0 && m->results_write_failed) {
      // this class's factors are not safely recorded: it must run again
      print_and_log(m, "ERROR: a factor of %s%u could not be written to the results files, "
                       "stopping\n", "M", p);
      std::fflush(nullptr);
      return TF_ABORT_ERROR;
    }

    factor_count += n;
    last_finished = c;
    if (m->mode == 0) {
      append_factors(m, n, kernel);
      if (m->checkpoints == 1 &&
          (n > 0 || m->quit != 0 ||
           elapsed_whole_seconds(&last_checkpoint) >= (uint64_t)(int64_t)m->checkpoint_delay)) {
        clock_start(&last_checkpoint);
        checkpoint_write(m->factors_string, p, m->bit_min, m->bit_max_current, c, factor_count,
                         m->total_time);
      }
      if (m->add_file_delay > 0 &&
          elapsed_whole_seconds(&add_file_clock) >= (uint64_t)m->add_file_delay) {
        clock_start(&add_file_clock);
        if (process_add_file(m->verbosity, m->addfile, m->workfile, &m->add_file_state) != 0)
          m->add_file_delay = 0;
      }
      if (m->stop_after_factor >= 2 && factor_count > 0) last_class = c;
    }
    std::fflush(nullptr);
  }

  if (m->mode != 1 && m->print_mode == 1) print_and_log(m, "\n");
  // The final checkpoint covers the whole stage, so a crash from here on
  // never runs a class again.
  if (m->mode == 0 && m->checkpoints == 1)
    checkpoint_write(m->factors_string, p, m->bit_min, m->bit_max_current,
                     last_finished >= 0 ? last_finished : NUM_CLASSES - 1, factor_count,
                     m->total_time);
  int result;
  if (m->mode == 0) {
    // the driver clears the mark once the assignment file is updated
    if (record_stage(m, factor_count) != 0) return TF_ABORT_ERROR;
    result = factor_count;
  } else {
    report_result(m, factor_count);
    result = selftest_verdict(m, k_hint, kernel);
  }

  if (m->mode != 1) {
    char report[256];
    tf_time_report_text(report, sizeof report,
                        (uint64_t)clock_elapsed_us(&start) / 1000, classes_before_restart);
    print_and_log(m, "%s", report);
  }
  return result;
}
