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

void report_modify_status(mystuff_t* m, int status) {
  const char* prefix = "ERROR: clear_assignment() / modify_assignment(): ";
  switch (status) {
    case 0:
      break;
    case 3:
      print_and_log(m, "%scan't open \"%s\"\n", prefix, m->workfile);
      break;
    case 4:
      print_and_log(m, "%scan't open \"__worktodo__.tmp\"\n", prefix);
      break;
    case 5:
      print_and_log(m, "%sassignment not found in \"%s\"\n", prefix, m->workfile);
      break;
    case 6:
      print_and_log(m, "%scan't rename workfiles\n", prefix);
      break;
    default:
      print_and_log(m, "%sUnknown error (%d)\n", prefix, status);
  }
}

// After a fetch found no work: when worktodo.add was seen at the last check,
// waits for the next check (a file still being written is never taken
// half-done) and merges it. True when it was merged, so that the fetch is
// worth repeating.
bool merge_waiting_add_file(mystuff_t* m) {
  if (m->add_file_delay <= 0 || m->add_file_state != 1) return false;
  if (m->verbosity >= 1)
    print_and_log(m, "waiting %d s for \"%s\" to be complete\n", m->add_file_delay, m->addfile);
  for (int ms = 0; ms < m->add_file_delay * 1000; ms += 100) {
    if (m->quit != 0) return false;
    my_usleep(100000);
  }
  const bool present = access(m->addfile, F_OK) == 0;
  if (process_add_file(m->verbosity, m->addfile, m->workfile, &m->add_file_state) != 0) {
    m->add_file_delay = 0;
    return false;
  }
  return present && m->add_file_state == 0;  // seen twice: merged
}

}  // namespace

// The first stage is the largest range from bit_min whose k span stays
// within STAGE_K_RANGE_LIMIT, but at least one bit level.
int first_stage_upper_level(const mystuff_t* m) {
  const uint32_t p = m->exponent;
  if (m->stages != 1 || k_limit_for_bits(m->bit_max_total, p) - k_limit_for_bits(m->bit_min, p) <=
                            STAGE_K_RANGE_LIMIT)
    return m->bit_max_total;
  int n = m->bit_max_total - m->bit_min;
  int level = m->bit_max_total;
  while (n > 1) {
    --n;
    --level;
    if (k_limit_for_bits(level, p) - k_limit_for_bits(m->bit_min, p) <= STAGE_K_RANGE_LIMIT) break;
  }
  return level;
}

void release_resources(mystuff_t* m) {
  for (int i = 0; i < m->num_streams; ++i) rt_stream_destroy(m->stream[i]);
  rt_free(m->d_RES);
  rt_free_host(m->h_RES);
  for (int i = 0; i < m->num_streams + m->cpu_streams; ++i) rt_free_host(m->h_ktab[i]);
  for (int i = 0; i < m->num_streams; ++i) rt_free(m->d_ktab[i]);
  sieve_free();
  gpusieve_free(m);
  close_log_file(m);
}

int run_assignments(mystuff_t* m, run_parameters* run) {
  if (m->mode != 0) {
    run_self_test(m, 0);
    release_resources(m);
    return 0;
  }

  if (!run->use_worktodo) {
    m->add_file_delay = 0;
  } else if (m->add_file_delay != 0) {
    if (process_add_file(m->verbosity, m->addfile, m->workfile, &m->add_file_state) != 0)
      m->add_file_delay = 0;
  }

  for (;;) {
    if (run->use_worktodo) {
      run->assignment_status = get_next_assignment(m->workfile, &m->exponent, &m->bit_min,
                                                   &m->bit_max_total, m->assignment_key,
                                                   m->verbosity);
    } else {
      m->exponent = run->tf_exponent;
      m->bit_min = run->tf_bit_min;
      m->bit_max_total = run->tf_bit_max;
      m->assignment_key[0] = '\0';
      forget_finished_stage_mark(m->exponent);  // a new request, not a restart
    }
    m->factors_string[0] = '\0';

    // With nothing to do, work waiting in worktodo.add is merged (into a new
    // workfile if there is none) instead of ending the run without it.
    if (run->use_worktodo && (run->assignment_status == 1 || run->assignment_status == 2) &&
        merge_waiting_add_file(m))
      continue;

    if (run->assignment_status != 0) {
      if (run->assignment_status == 1)
        print_and_log(m, "ERROR: get_next_assignment(): can't open \"%s\"\n", m->workfile);
      else if (run->assignment_status == 2)
        print_and_log(m, "ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n",
                      m->workfile);
      else
        print_and_log(m, "ERROR: get_next_assignment(): Unknown error (%d)\n",
                      run->assignment_status);
      break;
    }

    if (m->verbosity >= 1)
      print_and_log(m, "got assignment: exp=%u bit_min=%d bit_max=%d (%.2f GHz-days)\n",
                    m->exponent, m->bit_min, m->bit_max_total,
                    credit_ghz_days(m->exponent, m->bit_min, m->bit_max_total));

    // An exponent the GPU sieve cannot take is factored with the CPU sieve
    // (the kernel choice falls back to it), so that it never blocks the queue.
    if (m->gpu_sieving != 0 && m->exponent < m->gpu_sieve_min_exp) {
      print_and_log(m, "WARNING: GPU sieve requested but current settings don't allow exponents "
                       "below\n");
      print_and_log(m, "         %u. You can decrease the value of GPUSievePrimes in korvex.ini \n",
                    m->gpu_sieve_min_exp);
      print_and_log(m, "         lower this limit.\n");
      print_and_log(m, "         %s%u is factored with the CPU sieve.\n", "M", m->exponent);
    }

    // A line that cannot be updated after its stage would make the next
    // run do the stage again: find out before the work is done.
    // (not while a mark waits for its line: the copy would look like an update)
    if (run->use_worktodo && !stage_mark_exists(m->exponent)) {
      run->assignment_status = workfile_check_replaceable(m->workfile);
      if (run->assignment_status != 0) {
        report_modify_status(m, run->assignment_status);
        return 1;
      }
    }

    m->bit_max_current = first_stage_upper_level(m);
    while (m->bit_max_current <= m->bit_max_total) {
      if (m->quit != 0) break;
      const int r = tf(m, 0, 0, KERNEL_AUTO);
      if (r == TF_ABORT_ERROR) return 1;
      if (r == TF_ABORT_QUIT) continue;  // leaves the loop: quit is set
      if (m->stop_after_factor > 0 && r > 0) m->bit_max_current = m->bit_max_total;
      if (run->use_worktodo) {
        const int new_level = m->bit_max_current == m->bit_max_total ? 0 : m->bit_max_current;
        run->assignment_status = modify_assignment(m->workfile, m->exponent, m->bit_min,
                                                   m->bit_max_total, new_level);
        report_modify_status(m, run->assignment_status);
        // The line could not be updated: stop. The mark stays, so the next
        // run updates it without recording the stage a second time.
        if (run->assignment_status != 0 && run->assignment_status != 5) return 1;
      }
      checkpoint_clear_recorded(m->exponent);
      m->bit_min = m->bit_max_current;
      m->bit_max_current += 1;
    }

    if (run->assignment_status != 0 || !run->use_worktodo || m->quit != 0) break;
  }

  release_resources(m);
  return 0;
}
