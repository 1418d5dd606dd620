/*
 * Runs one stage of trial factoring: it turns the bit range into a range of k, cuts that into
 * residue classes, and hands the classes that can hold a factor to a class runner one at a time.
 * tf() drives it: resume_stage sets the range, the kernel and the class to start from,
 * run_one_class books what a class found, and finish_stage writes the record or judges the
 * self-test. The three share a stage_loop, and the stage and progress objects behind tf_parts
 * carry the factor list and the times. In normal work the order of mark, checkpoint and record is
 * what lets a crash neither lose nor repeat a result.
 */
#include "engine/tf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "core/device_buffers.h"
#include "core/int_types.h"
#include "core/stage_progress.h"
#include "core/run_settings.h"
#include "core/stage.h"
#include "engine/checkpoint.h"
#include "engine/class_run.h"
#include "engine/credit.h"
#include "engine/factor_check.h"
#include "engine/kernel_choice.h"
#include "engine/stage_record.h"
#include "runtime/runtime.h"
#include "output/output.h"
#include "output/results.h"
#include "platform/clock.h"
#include "sieve/sieve.h"
#include "work/workfile.h"

namespace {

// worktodo.add is checked on one clock for the whole run, across stages.
clock_mark add_file_clock;
// False until the first stage starts the clock; later stages restart it just when their
// add_file_state is -1.
bool add_file_clock_started = false;

// The division truncates, so 1,999,999 us counts as 1 second and a delay is reached only once its
// last second is complete.
uint64_t elapsed_whole_seconds(const clock_mark* mark) {
  return (uint64_t)clock_elapsed_us(mark) / 1000000;
}

// Most significant word first; whether a word carries 24 or 32 bits depends on the kernel that
// wrote it.
struct factor_words {
  uint32_t hi, mid, lo;
};

// res[0] is the count, so slot i starts at word 1 + 3i: slot 2 is words 7, 8 and 9.
factor_words result_slot(const uint32_t* res, int i) {
  return {res[1 + 3 * i], res[2 + 3 * i], res[3 + 3 * i]};
}

// Appends the first min(n, 10) factors of the result buffer as "f1","f2",...
// A factor that would not fit the 500 characters of factors_string is left
// out (the factor lines in the results file still have it), so the list
// stays well-formed.
void append_factors(assignment_stage* stage, const uint32_t* res, int n, int kernel) {
  char* list = stage->factors_string;
  // One byte of the array is kept back for the terminating zero.
  const size_t capacity = sizeof stage->factors_string - 1;
  for (int i = 0; i < std::min(n, RES_MAX_FACTORS); ++i) {
    char text[64];
    result_slot_to_decimal(res + 1 + 3 * i, kernel_result_word_bits(kernel), text);
    const size_t used = std::strlen(list);
    // Two quotes, and a comma unless the list is empty: "23" costs 4 characters as the first entry
    // and 5 as a later one.
    const size_t add = std::strlen(text) + 2 + (used != 0 ? 1 : 0);
    // Goes on instead of stopping, since a shorter factor further on may still fit.
    if (used + add > capacity) continue;
    std::snprintf(list + used, capacity + 1 - used, "%s\"%s\"", used != 0 ? "," : "", text);
  }
}

// Self-test verdict on the result buffer of the single class that ran.
selftest_verdict judge_selftest(const tf_parts& run, uint64_t k_hint, int kernel) {
  const run_settings* m = run.settings;
  const uint32_t* res = run.device->h_RES;
  const uint32_t p = run.stage->exponent;
  // The count may be larger than the number of slots, so it is capped below before it serves as an
  // index.
  const uint32_t count = res[0];
  if (count == 0) {
    print_and_log(m, "ERROR: self-test failed for %s%u\n", "M", p);
    print_and_log(m, "  no factor found\n");
    return selftest_verdict::no_factor;
  }
  // The cast comes first so that the product is formed in 128 bits; a 64-bit k times a 32-bit p
  // would overflow 64.
  const unsigned __int128 q = (unsigned __int128)k_hint * p * 2 + 1;
  factor_words want{(uint32_t)(q >> 64), (uint32_t)(q >> 32), (uint32_t)q};
  if (kernel_result_word_bits(kernel) == 24) {  // three 24-bit words
    // Regroups the same number: bits 48 and up, bits 24 to 47, bits 0 to 23. For q = 2^24 the
    // 32-bit words 0, 0, 0x01000000 become 0, 1, 0.
    want = {(want.hi << 16) + (want.mid >> 16), ((want.mid << 8) + (want.lo >> 24)) & 0xFFFFFF,
            want.lo & 0xFFFFFF};
  }
  const int reported = (int)std::min<uint32_t>(count, RES_MAX_FACTORS);
  int matches = 0;
  for (int i = 0; i < reported; ++i) {
    const factor_words f = result_slot(res, i);
    if (f.hi == want.hi && f.mid == want.mid && f.lo == want.lo) ++matches;
  }
  // The expected factor must stand in the buffer exactly once. Other factors beside it do no harm,
  // but a missing or doubled one fails the test.
  if (matches == 1) {
    if (run.stage->mode != run_mode::quiet_selftest)
      print_and_log(m, "self-test for %s%u passed!\n", "M", p);
    return selftest_verdict::passed;
  }
  print_and_log(m, "ERROR: self-test failed for %s%u!\n", "M", p);
  print_and_log(m, "  expected result: %08X %08X %08X\n", want.hi, want.mid, want.lo);
  for (int i = 0; i < reported; ++i) {
    const factor_words f = result_slot(res, i);
    print_and_log(m, "  reported result: %08X %08X %08X\n", f.hi, f.mid, f.lo);
  }
  return selftest_verdict::wrong_factor;
}

// Duration in the fields that the estimate of the whole stage needs.
int format_duration(char* out, size_t size, uint64_t ms, uint64_t estimate_ms) {
  // Counts the characters really stored. snprintf returns the length it wanted to write, so the
  // sum is cut to size - 1 and the next write stays inside the buffer.
  int used = 0;
  auto put = [&](const char* format, unsigned long long value) {
    const int n = std::snprintf(out + used, size - (size_t)used, format, value);
    if (n > 0) used = std::min(used + n, (int)size - 1);
  };
  // The estimate, not ms, decides which fields appear, so that the two lines of a report after a
  // restart line up. With ms = 5000 and an estimate of two hours the text is " 0h  0m  5.000s".
  if (estimate_ms > 86400000) put("%llud ", ms / 86400000);
  if (estimate_ms > 3600000) put("%2lluh ", (ms / 3600000) % 24);
  if (estimate_ms > 60000) put("%2llum ", (ms / 60000) % 60);
  const int n =
      std::snprintf(out + used, size - (size_t)used, "%2llu.%03llus\n",
                    (unsigned long long)((ms / 1000) % 60), (unsigned long long)(ms % 1000));
  if (n > 0) used = std::min(used + n, (int)size - 1);
  return used;
}

}  // namespace

// The largest k with 2kp + 1 < 2^bits, which is (2^(bits-1) - 1) / p rounded down. For p = 11 and
// bits = 5 that is 15 / 11 = 1, and q = 23 lies below 32 while k = 2 would give 45. Arguments out
// of range, a k beyond 64 bits and a result of 0 all yield 1.
uint64_t k_limit_for_bits(int bits, uint32_t p) {
  if (p == 0 || bits < 1 || bits > 96) return 1;
  // The quotient fits 64 bits only when p >= 2^(bits-65); at 66 bits, for instance, p must be at
  // least 2.
  if (bits > 65 && (bits - 65 >= 32 || p < (1ull << (bits - 65)))) return 1;  // k >= 2^64
  uint64_t k;
  if (bits <= 64) {
    k = ((1ull << (bits - 1)) - 1) / p;
  } else {  // (2^(bits-1) - 1) / p in two 32-bit steps
    // Long division with 32-bit digits: the dividend is c * 2^32 + (2^32 - 1). The remainder r is
    // below p and so below 2^32, hence r << 32 plus the low digit cannot overflow and q0 fits in
    // 32 bits.
    const uint64_t c = (1ull << (bits - 33)) - 1;
    const uint64_t q1 = c / p, r = c % p;
    const uint64_t q0 = ((r << 32) + 0xFFFFFFFFull) / p;
    k = (q1 << 32) + q0;
  }
  return k == 0 ? 1 : k;
}

// Tests the first k of the class on behalf of the whole class. That holds as long as NUM_CLASSES
// is a multiple of 4, 3, 5, 7 and 11, because then no later k of the class changes these
// remainders.
bool class_is_candidate(int c, uint32_t p, uint64_t k_base) {
  const uint64_t k = k_base + (uint64_t)(int64_t)c;
  // q - 1 = 2kp modulo 8. A factor of 2^p - 1 with p an odd prime is 1 or 7 modulo 8; for p = 11,
  // k = 2 the value is 12 mod 8 = 4, so q = 45 is ruled out.
  const uint64_t q_mod8_minus1 = (2 * (uint64_t)(p % 8) * k) % 8;
  if (q_mod8_minus1 == 2 || q_mod8_minus1 == 4) return false;  // q = 3 or 5 mod 8
  for (uint32_t m : {3u, 5u, 7u, 11u})
    if ((2 * (p % m) * (uint32_t)(k % m)) % m == m - 1) return false;  // m divides q
  return true;
}

// Narrows the range to a window of 4w around the known k and never widens a valid one. With w =
// 500,000,000, no offset and k_hint = 3,200,000,000 the window runs from 2,000,000,000 to
// 4,000,000,000.
void tf_selftest_window(uint64_t k_hint, int32_t selftest_offset, int selftest_kind,
                        uint64_t* k_min, uint64_t* k_max) {
  const uint64_t w = selftest_kind == 2 ? 50000000000ull : 500000000ull;
  // For a small k_hint this wraps below zero to a huge number. The test lo <= k_hint then leaves
  // k_min alone, while hi wraps back to the right value: k_hint = 700,000,000 gives hi =
  // 1,500,000,000.
  const uint64_t lo = k_hint - (uint64_t)(int64_t)selftest_offset - k_hint % w - 2 * w;
  const uint64_t hi = lo + 4 * w;
  if (lo <= k_hint && lo > *k_min) *k_min = lo;
  // An upper limit below k_min marks an empty range, and is replaced even though hi is larger.
  if (hi >= k_hint && (hi < *k_max || *k_max < *k_min)) *k_max = hi;
}

// After a restart the elapsed time covers just the classes run since, so it is scaled up to the
// whole stage: if a checkpoint covered three quarters of the candidate classes, 10 s now give an
// estimate of 40 s. A size of 0 writes nothing.
void tf_time_report_text(char* out, size_t size, uint64_t elapsed_ms, int classes_before_restart) {
  if (size == 0) return;
  out[0] = '\0';
  const int b = classes_before_restart;
  // A checkpoint that covers every candidate class leaves nothing to scale.
  const uint64_t estimate =
      b > 0 && b < NUM_CANDIDATE_CLASSES
          ? elapsed_ms * NUM_CANDIDATE_CLASSES / (uint64_t)(NUM_CANDIDATE_CLASSES - b)
          : elapsed_ms;
  int used = std::snprintf(
      out, size, "%s", b == 0 ? "tf(): total time spent: " : "tf(): time spent since restart:   ");
  used = std::min(used, (int)size - 1);
  used += format_duration(out + used, size - (size_t)used, elapsed_ms, estimate);
  if (b != 0) {
    const int n =
        std::snprintf(out + used, size - (size_t)used, "%s", "      estimated total time spent: ");
    used = std::min(used + std::max(n, 0), (int)size - 1);
    used += format_duration(out + used, size - (size_t)used, estimate, estimate);
  }
  // format_duration has already ended its line, so this adds a blank one after the report.
  std::snprintf(out + used, size - (size_t)used, "\n");
}

kernel_query tf_kernel_query(const tf_parts& run) {
  // The values fill kernel_query by position, so their order must follow the order of its fields.
  return kernel_query{run.stage->exponent,           run.stage->bit_min,
                      run.stage->bit_max_current,    run.settings->gpu_sieving,
                      run.device->gpu_sieve_min_exp, run.device->cc_major};
}

// ---- the class loop: resume, one class at a time, finish ----

namespace {

// The state of the loop over the classes of one stage.
struct stage_loop {
  // k_min is a multiple of NUM_CLASSES once resume_stage is done, so k_min + c is the first k of
  // class c.
  uint64_t k_min = 0, k_max = 0;
  int kernel = KERNEL_AUTO;
  // Both ends can move: a checkpoint raises cur_class, a self-test sets both to its one class, and
  // a found factor may pull last_class in.
  int cur_class = 0, last_class = NUM_CLASSES - 1;
  // Includes the factors a checkpoint brought along.
  int factor_count = 0;
  // Candidate classes a checkpoint covered, not class numbers; used to scale the time estimate.
  int classes_before_restart = 0;
  int last_finished = -1;  // class of the checkpoint that covers the stage so far
  clock_mark start, last_checkpoint;
};

// What the loop does after a class.
enum class class_step { next, run_again, quit, error, fatal };

// tf() asks this just for the steps that end the loop; next and run_again never get here.
constexpr stage_outcome outcome_of(class_step step) {
  return step == class_step::quit    ? stage_outcome::quit
         : step == class_step::fatal ? stage_outcome::fatal
                                     : stage_outcome::error;
}

// The stage's start report, its k range and kernel, and where it resumes: a
// checkpoint's class, or the self-test's single class. Returns nothing when
// the classes are to run, else tf()'s result (an invalid mode, a stage that
// is recorded already).
std::optional<stage_result> resume_stage(const tf_parts& run, int class_hint, uint64_t k_hint,
                                         int kernel, stage_loop* loop) {
  const run_settings* s = run.settings;
  assignment_stage* stage = run.stage;
  stage_progress* progress = run.progress;
  const uint32_t p = stage->exponent;
  const run_mode mode = stage->mode;

  progress->header_countdown = 0;
  progress->ghz_days = credit_ghz_days(p, stage->bit_min, stage->bit_max_current);
  if (mode != run_mode::quiet_selftest)
    print_and_log(s, "Starting trial factoring %s%u from 2^%d to 2^%d (%.2f GHz-days)\n", "M", p,
                  stage->bit_min, stage->bit_max_current, progress->ghz_days);
  if (mode != run_mode::normal && mode != run_mode::quiet_selftest && mode != run_mode::selftest) {
    print_and_log(s, "ERROR, invalid mode for tf(): %d\n", (int)mode);
    return stage_result{stage_outcome::error};
  }

  clock_start(&loop->start);
  loop->last_checkpoint = loop->start;
  // The clock outlives a stage, so that short stages cannot keep postponing the check of the add
  // file.
  if (stage->add_file_state == -1 || !add_file_clock_started) {
    if (stage->add_file_state == -1) stage->add_file_state = 0;
    clock_start(&add_file_clock);
    add_file_clock_started = true;
  }

  progress->classes_done = 0;
  progress->total_time = 0;

  loop->k_min = k_limit_for_bits(stage->bit_min, p);
  loop->k_max = k_limit_for_bits(stage->bit_max_current, p);
  if (mode != run_mode::normal)
    tf_selftest_window(k_hint, stage->selftest_offset, stage->selftest_kind, &loop->k_min,
                       &loop->k_max);
  // Has to come after the self-test window, which may move k_min. Rounding down makes the class
  // number equal to k modulo NUM_CLASSES, at the price of a few k below the range.
  loop->k_min -= loop->k_min % NUM_CLASSES;

  if (mode != run_mode::quiet_selftest &&
      (s->verbosity >= 2 || (mode == run_mode::normal && s->verbosity >= 1))) {
    print_and_log(s, " k_min =  %llu\n", (unsigned long long)loop->k_min);
    if (k_hint != 0) print_and_log(s, " k_hint = %llu\n", (unsigned long long)k_hint);
    print_and_log(s, " k_max =  %llu\n", (unsigned long long)loop->k_max);
  }

  // KERNEL_AUTO comes back when no kernel fits the stage; run_one_class ends with an error for an
  // id without a table row.
  if (kernel == KERNEL_AUTO) kernel = kernel_choose(tf_kernel_query(run));
  loop->kernel = kernel;
  std::snprintf(progress->kernel_name, sizeof progress->kernel_name, "%s",
                kernel_display_name(kernel));
  if (mode != run_mode::quiet_selftest && s->verbosity >= 1)
    print_and_log(s, "Using GPU kernel \"%s\"\n", progress->kernel_name);

  if (mode != run_mode::normal) {
    // The second modulo makes a negative hint valid: -1 becomes NUM_CLASSES - 1.
    loop->cur_class = loop->last_class = (class_hint % NUM_CLASSES + NUM_CLASSES) % NUM_CLASSES;
  }
  if (mode == run_mode::normal) {
    // a class whose factor lines a crash interrupted is completed, not run again
    if (settle_class_mark(s, p) != 0) return stage_result{stage_outcome::error};
  }
  // Must follow settle_class_mark, which writes the checkpoint of the interrupted class; read
  // earlier, the older checkpoint would make that class run again.
  if (mode == run_mode::normal && s->checkpoints == 1) {
    int stored_class;
    checkpoint_verdict verdict;
    if (checkpoint_read(p, stage->bit_min, stage->bit_max_current, stage->factors_string,
                        &progress->total_time, &stored_class, &loop->factor_count, &verdict)) {
      loop->cur_class = stored_class + 1;
      // Recounts the candidates up to the stored class, which works because the same exponent and
      // bit range give the same k_min as before.
      for (int c = 0; c < loop->cur_class; ++c)
        if (class_is_candidate(c, p, loop->k_min)) ++progress->classes_done;
      loop->classes_before_restart = progress->classes_done;
      print_and_log(s, "\nfound a valid checkpoint file! resuming after class %d, %.1f%% done\n",
                    stored_class, 100.0 * progress->classes_done / NUM_CANDIDATE_CLASSES);
      if (s->verbosity >= 1) {
        print_and_log(s, "  last finished class was: %d\n", stored_class);
        print_and_log(s, "  found %d factor(s) already%s%s\n", loop->factor_count,
                      loop->factor_count > 0 ? ": " : "", stage->factors_string);
        print_and_log(s, "  previous work took %llu ms\n\n",
                      (unsigned long long)progress->total_time);
      } else {
        print_and_log(s, "\n");
      }
    } else if (verdict != checkpoint_verdict::none) {
      // The file exists but cannot be used for this stage: it is put out of the way and the stage
      // starts at class 0.
      checkpoint_set_aside(p, verdict);
    }
  }
  // The stored class after a resume, or -1 when a normal stage starts afresh.
  loop->last_finished = loop->cur_class - 1;
  return std::nullopt;
}

// Runs candidate class c and books its factors: factors list, checkpoint,
// worktodo.add.
class_step run_one_class(const tf_parts& run, class_runner& runner, int c, stage_loop* loop) {
  const run_settings* s = run.settings;
  assignment_stage* stage = run.stage;
  const uint32_t p = stage->exponent;
  const int kernel = loop->kernel;
  const bool work = stage->mode == run_mode::normal;

  run.progress->class_number = c;
  // Asked before a class starts, so a class under way is finished and booked first.
  if (*run.quit != 0) {
    // the checkpoint written after the previous class already covers it
    if (s->print_mode == 1) print_and_log(s, "\n");
    return class_step::quit;
  }
  const uint64_t k_first = loop->k_min + (uint64_t)c;
  const kernel_row* row = kernel_row_of(kernel);
  const bool gpu_sieve_kernel = row && row->input == kernel_input::sieve_bits;
  if (!gpu_sieve_kernel && runner.start_cpu_sieve(p, k_first, run.progress->sieve_primes) != 0)
    return class_step::fatal;
  // Counted before the run, so the progress object already includes this class while it runs; a
  // repeated class is taken off again below.
  ++run.progress->classes_done;

  class_run_result r;
  if (row && !gpu_sieve_kernel) {
    r = runner.run_ktab_class(run, k_first, loop->k_max, kernel);
  } else if (gpu_sieve_kernel) {
    r = runner.run_gpu_sieve_class(run, k_first, loop->k_max, kernel);
  } else {
    print_and_log(s, "ERROR: Unknown kernel selected (%d)!\n", kernel);
    return class_step::error;
  }
  // the factor lines the run reported: written below once the class is marked, or dropped
  // with a class that does not count
  results_piece factor_lines;
  if (work) factor_lines = take_factor_lines(s);
  if (r.fatal) return class_step::fatal;

  // the class run's own error first; the last error is read (and cleared) either way
  const rt_error last = rt_get_last_error();
  const rt_error error = r.error != RT_SUCCESS ? r.error : last;
  if (error != RT_SUCCESS) {
    print_and_log(s, "ERROR: cudaGetLastError() returned %d: %s\n", (int)error,
                  rt_get_error_string(error));
    return class_step::error;
  }

  // The false numbers are gone from the buffer, but the device may have missed true factors too,
  // so nothing of the run is booked and the whole class is repeated. The limit counts reports over
  // the whole run, not per class: with one report each time, the first two repeat the class and
  // the third stops.
  if (work && r.false_factors > 0) {
    if (false_factor_reports() >= FALSE_FACTOR_LIMIT) {
      print_and_log(s,
                    "ERROR: the device reported %d numbers that are not factors, stopping; "
                    "check its clocks, temperature and driver\n",
                    false_factor_reports());
      std::fflush(nullptr);
      return class_step::error;
    }
    print_and_log(s, "running class %d of %s%u again\n", c, "M", p);
    --run.progress->classes_done;
    return class_step::run_again;
  }

  // Reached only by a run that counts. The count and the factor list must both be up to date
  // before record_class_factors, which copies them into the mark.
  loop->factor_count += r.factors;
  loop->last_finished = c;
  if (work) {
    append_factors(stage, run.device->h_RES, r.factors, kernel);
    if (r.factors > 0) {
      // lines and checkpoint of the class, exactly once across a crash
      if (record_class_factors(s, stage, run.progress, c, loop->factor_count,
                               std::move(factor_lines)) != 0)
        return class_step::error;
      // With checkpoints on, the class's checkpoint was just written, so the delay starts anew.
      clock_start(&loop->last_checkpoint);
    } else if (s->checkpoints == 1 &&
               (*run.quit != 0 || elapsed_whole_seconds(&loop->last_checkpoint) >=
                                      (uint64_t)(int64_t)s->checkpoint_delay)) {
      clock_start(&loop->last_checkpoint);
      checkpoint_write(stage->factors_string, p, stage->bit_min, stage->bit_max_current, c,
                       loop->factor_count, run.progress->total_time);
    }
    // A failed attempt sets add_file_off, which keeps later classes of the stage from trying
    // again.
    if (s->add_file_delay > 0 && !stage->add_file_off &&
        elapsed_whole_seconds(&add_file_clock) >= (uint64_t)s->add_file_delay) {
      clock_start(&add_file_clock);
      if (process_add_file(s->verbosity, s->addfile, s->workfile, &stage->add_file_state,
                           s->add_file_delay) != add_file_status::ok)
        stage->add_file_off = true;
    }
    // Ends the loop after this class while still going through finish_stage, so the stage gets its
    // record. Factors from a checkpoint count as well: a stage resumed with one stops after the
    // first class it runs.
    if (s->stop_after_factor >= 2 && loop->factor_count > 0) loop->last_class = c;
  }
  std::fflush(nullptr);
  return class_step::next;
}

// After the last class: the final checkpoint, the result record (or the
// self-test verdict) and the time report.
stage_result finish_stage(const tf_parts& run, uint64_t k_hint, const stage_loop& loop) {
  const run_settings* s = run.settings;
  assignment_stage* stage = run.stage;
  const uint32_t p = stage->exponent;
  const bool work = stage->mode == run_mode::normal;

  if (stage->mode != run_mode::quiet_selftest && s->print_mode == 1) print_and_log(s, "\n");
  // The final checkpoint covers the whole stage, so a crash from here on
  // never runs a class again.
  if (work && s->checkpoints == 1)
    checkpoint_write(stage->factors_string, p, stage->bit_min, stage->bit_max_current,
                     loop.last_finished >= 0 ? loop.last_finished : NUM_CLASSES - 1,
                     loop.factor_count, run.progress->total_time);
  stage_result result;
  if (work) {
    // the driver clears the mark once the assignment file is updated
    if (record_stage(s, stage, run.progress, loop.factor_count) != 0) return {stage_outcome::error};
    result.factors = loop.factor_count;
  } else {
    report_result(s, stage, run.progress, loop.factor_count);
    // Reads the device's result buffer, which still holds the one class a self-test runs. A failed
    // test shows in the verdict alone; the outcome stays finished.
    result.verdict = judge_selftest(run, k_hint, loop.kernel);
  }

  if (stage->mode != run_mode::quiet_selftest) {
    char report[256];
    // Measures from resume_stage on, so earlier runs enter through classes_before_restart rather
    // than through total_time.
    tf_time_report_text(report, sizeof report, (uint64_t)clock_elapsed_us(&loop.start) / 1000,
                        loop.classes_before_restart);
    print_and_log(s, "%s", report);
  }
  return result;
}

// Forwards the class_runner calls to the CPU sieve and the two class runs, and keeps no state of
// its own. A caller of the longer tf() can pass another runner and use the same loop without
// these.
class device_runner final : public class_runner {
 public:
  int start_cpu_sieve(uint32_t exponent, uint64_t k_start, int sieve_primes) override {
    // Anything but 0 ends the stage as fatal in run_one_class.
    return sieve_start_class(exponent, k_start, sieve_primes);
  }
  class_run_result run_ktab_class(const tf_parts& run, uint64_t k_min, uint64_t k_max,
                                  int kernel) override {
    return tf_class(*run.settings, *run.device, *run.stage, run.progress, k_min, k_max, kernel);
  }
  class_run_result run_gpu_sieve_class(const tf_parts& run, uint64_t k_min, uint64_t k_max,
                                       int kernel) override {
    return tf_class_gs(*run.settings, *run.device, *run.stage, run.progress, k_min, k_max, kernel);
  }
};

}  // namespace

class_runner& device_class_runner() {
  // Created on the first call and shared by all later ones, so callers never own or free it.
  static device_runner runner;
  return runner;
}

stage_result tf(const tf_parts& run, int class_hint, uint64_t k_hint, int kernel) {
  return tf(run, class_hint, k_hint, kernel, device_class_runner());
}

stage_result tf(const tf_parts& run, int class_hint, uint64_t k_hint, int kernel,
                class_runner& runner) {
  stage_loop loop;
  if (const std::optional<stage_result> ended =
          resume_stage(run, class_hint, k_hint, kernel, &loop))
    return *ended;
  // last_class is read afresh on each pass because run_one_class may lower it.
  for (int c = loop.cur_class; c <= loop.last_class; ++c) {
    if (!class_is_candidate(c, run.stage->exponent, loop.k_min)) continue;
    const class_step step = run_one_class(run, runner, c, &loop);
    // Cancels the ++c of the loop, so the same class comes up again.
    if (step == class_step::run_again)
      --c;
    else if (step != class_step::next)
      return {outcome_of(step)};
  }
  // Reached only when the loop ran out of classes: a quit or an error returns above, leaving the
  // stage without a result record so that a later run can take it up.
  return finish_stage(run, k_hint, loop);
}
