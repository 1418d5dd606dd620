// The assignment loop: the full self-test, or work assignment by assignment
// and stage by stage, with the assignment file updated after every stage.
#include <unistd.h>

#include <cstdio>

#include "driver/driver.h"
#include "core/params.h"
#include "engine/checkpoint.h"
#include "engine/credit.h"
#include "engine/kernel_choice.h"
#include "engine/stage_record.h"
#include "engine/tf.h"
#include "output/output.h"
#include "platform/clock.h"
#include "selftest/selftest.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"
#include "work/assignment.h"
#include "work/workfile.h"

namespace {

void report_modify_status(const run_settings* settings, int status) {
  const char* prefix = "ERROR: clear_assignment() / modify_assignment(): ";
  switch (status) {
    case 0:
      break;
    case 3:
      print_and_log(settings, "%scan't open \"%s\"\n", prefix, settings->workfile);
      break;
    case 4:
      print_and_log(settings, "%scan't open \"__worktodo__.tmp\"\n", prefix);
      break;
    case 5:
      print_and_log(settings, "%sassignment not found in \"%s\"\n", prefix, settings->workfile);
      break;
    case 6:
      print_and_log(settings, "%scan't rename workfiles\n", prefix);
      break;
    default:
      print_and_log(settings, "%sUnknown error (%d)\n", prefix, status);
  }
}

// After a fetch found no work: when worktodo.add was seen at the last check,
// waits for the next check (a file still being written is never taken
// half-done) and merges it. True when it was merged, so that the fetch is
// worth repeating.
bool merge_waiting_add_file(run_record* m) {
  if (m->settings.add_file_delay <= 0 || m->stage.add_file_off || m->stage.add_file_state != 1)
    return false;
  if (m->settings.verbosity >= 1)
    print_and_log(&m->settings, "waiting %d s for \"%s\" to be complete\n",
                  m->settings.add_file_delay, m->settings.addfile);
  for (int ms = 0; ms < m->settings.add_file_delay * 1000; ms += 100) {
    if (m->quit != 0) return false;
    my_usleep(100000);
  }
  const bool present = access(m->settings.addfile, F_OK) == 0;
  if (process_add_file(m->settings.verbosity, m->settings.addfile, m->settings.workfile,
                       &m->stage.add_file_state) != 0) {
    m->stage.add_file_off = true;
    return false;
  }
  return present && m->stage.add_file_state == 0;  // seen twice: merged
}

}  // namespace

// The first stage is the largest range from bit_min whose k span stays
// within STAGE_K_RANGE_LIMIT, but at least one bit level.
int first_stage_upper_level(const assignment_stage& stage, int stages) {
  const uint32_t p = stage.exponent;
  if (stages != 1 ||
      k_limit_for_bits(stage.bit_max_total, p) - k_limit_for_bits(stage.bit_min, p) <=
          STAGE_K_RANGE_LIMIT)
    return stage.bit_max_total;
  int n = stage.bit_max_total - stage.bit_min;
  int level = stage.bit_max_total;
  while (n > 1) {
    --n;
    --level;
    if (k_limit_for_bits(level, p) - k_limit_for_bits(stage.bit_min, p) <= STAGE_K_RANGE_LIMIT)
      break;
  }
  return level;
}

void release_resources(run_record* m) {
  for (int i = 0; i < m->settings.num_streams; ++i) rt_stream_destroy(m->device.stream[i]);
  rt_free(m->device.d_RES);
  rt_free_host(m->device.h_RES);
  for (int i = 0; i < m->settings.num_streams + m->settings.cpu_streams; ++i)
    rt_free_host(m->device.h_ktab[i]);
  for (int i = 0; i < m->settings.num_streams; ++i) rt_free(m->device.d_ktab[i]);
  sieve_free();
  gpusieve_free(&m->device);
  close_log_file(&m->settings);
}

int run_assignments(run_record* m, run_parameters* run) {
  if (m->stage.mode != run_mode::normal) {
    // the self-test's verdict does not change the exit code; an error that
    // ends every run does
    const selftest_result verdict = run_self_test(tf_parts_of(m), 0);
    release_resources(m);
    return verdict == selftest_result::fatal ? 1 : 0;
  }

  if (!run->use_worktodo) {
    m->stage.add_file_off = true;
  } else if (m->settings.add_file_delay != 0) {
    if (process_add_file(m->settings.verbosity, m->settings.addfile, m->settings.workfile,
                         &m->stage.add_file_state) != 0)
      m->stage.add_file_off = true;
  }

  for (;;) {
    if (run->use_worktodo) {
      run->assignment_status = get_next_assignment(m->settings.workfile, &m->stage.exponent,
                                                   &m->stage.bit_min, &m->stage.bit_max_total,
                                                   m->stage.assignment_key, m->settings.verbosity);
    } else {
      m->stage.exponent = run->tf_exponent;
      m->stage.bit_min = run->tf_bit_min;
      m->stage.bit_max_total = run->tf_bit_max;
      m->stage.assignment_key[0] = '\0';
      forget_finished_stage_mark(m->stage.exponent);  // a new request, not a restart
    }
    m->stage.factors_string[0] = '\0';

    // With nothing to do, work waiting in worktodo.add is merged (into a new
    // workfile if there is none) instead of ending the run without it.
    if (run->use_worktodo && (run->assignment_status == 1 || run->assignment_status == 2) &&
        merge_waiting_add_file(m))
      continue;

    if (run->assignment_status != 0) {
      if (run->assignment_status == 1)
        print_and_log(&m->settings, "ERROR: get_next_assignment(): can't open \"%s\"\n",
                      m->settings.workfile);
      else if (run->assignment_status == 2)
        print_and_log(&m->settings,
                      "ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n",
                      m->settings.workfile);
      else
        print_and_log(&m->settings, "ERROR: get_next_assignment(): Unknown error (%d)\n",
                      run->assignment_status);
      break;
    }

    if (m->settings.verbosity >= 1)
      print_and_log(&m->settings, "got assignment: exp=%u bit_min=%d bit_max=%d (%.2f GHz-days)\n",
                    m->stage.exponent, m->stage.bit_min, m->stage.bit_max_total,
                    credit_ghz_days(m->stage.exponent, m->stage.bit_min, m->stage.bit_max_total));

    // An exponent the GPU sieve cannot take is factored with the CPU sieve
    // (the kernel choice falls back to it), so that it never blocks the queue.
    if (m->settings.gpu_sieving != 0 && m->stage.exponent < m->device.gpu_sieve_min_exp) {
      print_and_log(&m->settings,
                    "WARNING: GPU sieve requested but current settings don't allow "
                    "exponents below\n");
      print_and_log(&m->settings,
                    "         %u. You can decrease the value of GPUSievePrimes in korvex.ini \n",
                    m->device.gpu_sieve_min_exp);
      print_and_log(&m->settings, "         lower this limit.\n");
      print_and_log(&m->settings, "         %s%u is factored with the CPU sieve.\n", "M",
                    m->stage.exponent);
    }

    // A line that cannot be updated after its stage would make the next
    // run do the stage again: find out before the work is done.
    // (not while a mark waits for its line: the copy would look like an update)
    if (run->use_worktodo && !stage_mark_exists(m->stage.exponent)) {
      run->assignment_status = workfile_check_replaceable(m->settings.workfile);
      if (run->assignment_status != 0) {
        report_modify_status(&m->settings, run->assignment_status);
        return 1;
      }
    }

    m->stage.bit_max_current = first_stage_upper_level(m->stage, m->settings.stages);
    while (m->stage.bit_max_current <= m->stage.bit_max_total) {
      if (m->quit != 0) break;
      const stage_result r = tf(tf_parts_of(m), 0, 0, KERNEL_AUTO);
      if (r.outcome == stage_outcome::error || r.outcome == stage_outcome::fatal) return 1;
      if (r.outcome == stage_outcome::quit) continue;  // leaves the loop: quit is set
      if (m->settings.stop_after_factor > 0 && r.factors > 0)
        m->stage.bit_max_current = m->stage.bit_max_total;
      if (run->use_worktodo) {
        const int new_level =
            m->stage.bit_max_current == m->stage.bit_max_total ? 0 : m->stage.bit_max_current;
        run->assignment_status =
            modify_assignment(m->settings.workfile, m->stage.exponent, m->stage.bit_min,
                              m->stage.bit_max_total, new_level);
        report_modify_status(&m->settings, run->assignment_status);
        // The line could not be updated: stop. The mark stays, so the next
        // run updates it without recording the stage a second time.
        if (run->assignment_status != 0 && run->assignment_status != 5) return 1;
      }
      checkpoint_clear_recorded(m->stage.exponent);
      m->stage.bit_min = m->stage.bit_max_current;
      m->stage.bit_max_current += 1;
    }

    if (run->assignment_status != 0 || !run->use_worktodo || m->quit != 0) break;
  }

  release_resources(m);
  return 0;
}
