// Class runs: one residue class of k on the device, either from k tables
// sieved on the CPU (kernels 1-9, several streams) or sieved on the GPU
// (kernels 10-17, default stream).
#include "engine/class_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/mystuff.h"
#include "core/params.h"
#include "core/int_types.h"
#include "engine/factor_check.h"
#include "kernels/kernel_launch.h"
#include "kernels/tf_kernels.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/results.h"
#include "platform/clock.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"

namespace {

// Class time and total time from the class timer.
void record_class_time(mystuff_t* m, const clock_mark* class_timer) {
  m->class_time = (uint64_t)clock_elapsed_us(class_timer) / 1000;
  m->total_time += (uint64_t)clock_elapsed_us(class_timer) / 1000;
  if (m->class_time == 0) m->class_time = 1;
}

// Reads the factor slots of h_RES and reports them; returns the count. A
// number the host finds not to be a factor is never reported: it leaves
// h_RES, and in normal work the class loop runs the class again (a device
// that made up a factor may have lost one), so nothing of it is reported now.
int report_class_factors(mystuff_t* m, int kernel, uint64_t class_k) {
  false_factor false_reports[RES_MAX_FACTORS];
  const int removed = remove_false_factors(m->h_RES, m->exponent, class_k, kernel == 1 ? 24 : 32,
                                           m->kernel_name, false_reports);
  for (int j = 0; j < removed; ++j) print_and_log(m, "%s", false_reports[j].message);
  if (m->mode == 0 && removed > 0) {
    count_false_factor_reports(removed);
    return 0;
  }
  const int n = (int)m->h_RES[0];
  char text[64];
  for (int j = 0; j < std::min(n, RES_MAX_FACTORS); ++j) {
    const uint32_t d2 = m->h_RES[1 + 3 * j], d1 = m->h_RES[2 + 3 * j], d0 = m->h_RES[3 + 3 * j];
    if (kernel == 1)
      int72_to_decimal(int72{d0, d1, d2}, text);
    else
      int96_to_decimal(int96{d0, d1, d2}, text);
    if (report_factor(m, j, text) != 0) m->results_write_failed = 1;
  }
  if (n > RES_MAX_FACTORS && report_factor(m, n, nullptr) != 0) m->results_write_failed = 1;
  return n;
}

}  // namespace

uint32_t gs_dynamic_shared_bytes(int gpu_sieve_primes, uint32_t process_size) {
  // expected survivors (percent) of the process_size bits after the GPU sieve
  uint32_t share;
  if (gpu_sieve_primes < 54)
    share = 100;
  else if (gpu_sieve_primes < 310)
    share = 50;
  else if (gpu_sieve_primes < 1846)
    share = 38;
  else if (gpu_sieve_primes < 21814)
    share = 30;
  else if (gpu_sieve_primes < 67894)
    share = 24;
  else
    share = 22;
  return process_size * share * 4 / 100;
}

int tf_class(mystuff_t* m, uint64_t k_min, uint64_t k_max, int kernel) {
  clock_mark class_timer, wait_timer;
  clock_start(&class_timer);

  const int tpg = m->threads_per_grid;
  const size_t table_bytes = (size_t)tpg * sizeof(uint32_t);
  const unsigned blocks = (unsigned)tpg / THREADS_PER_BLOCK;

  int stream_buf[10];
  for (int j = 0; j < m->num_streams; ++j) stream_buf[j] = j;
  int buf_stack[5];
  uint64_t buf_k_base[5] = {};
  for (int i = 0; i < m->cpu_streams; ++i) buf_stack[i] = m->num_streams + i;
  int filled = 0;
  uint64_t k = k_min;
  bool k_left = k_min <= k_max;  // kept as a flag so k near 2^64 cannot wrap around
  uint32_t sleep_delay = 1000;
  int grids = 0;
  uint64_t wait_total = 0;
  bool stream_failed = false;

  int shiftcount, e;
  starting_power(m->exponent, m->bit_min, &shiftcount, &e);

  rt_memset(m->d_RES, 0, sizeof(uint32_t));
  clock_start(&wait_timer);

  // nothing to sieve until a stream is free: sleep when allowed, else wait
  // for a stream (blocking on the CPU device, where polling would take a
  // worker's core)
  auto back_off = [&]() {
    if (m->allow_sleep == 1) {
      my_usleep(sleep_delay);
      sleep_delay = std::min<uint32_t>(sleep_delay * 3 / 2, 500000);
    } else {
      rt_stream_wait_any(m->stream, m->num_streams);
    }
  };

  while (!stream_failed) {
    if (!k_left) {
      if (filled == 0) break;
      back_off();
    } else if (filled >= m->cpu_streams) {
      back_off();
    } else {
      const int i = buf_stack[filled];
      sleep_delay = 1000;
      if (grids > m->num_streams) wait_total += (uint64_t)clock_elapsed_us(&wait_timer);
      sieve_next_ktab(m->h_ktab[i], tpg, m->sieve_primes);
      const uint32_t last = m->h_ktab[i][tpg - 1];
      ++grids;
      buf_k_base[filled] = k;
      ++filled;
      const uint64_t step = (uint64_t)(last + 1) * NUM_CLASSES;
      if (step > k_max - k)
        k_left = false;
      else
        k += step;
      clock_start(&wait_timer);
    }

    for (int j = 0; j < m->num_streams && filled > 0; ++j) {
      const rt_error q = rt_stream_query(m->stream[j]);
      if (q == RT_ERROR_NOT_READY) continue;
      if (q != RT_SUCCESS) {
        // A stream that reports an error would never become idle again:
        // end the class; the class loop reports the runtime's error.
        std::printf("ERROR: stream %d reported error %d: %s\n", j, q, rt_get_error_string(q));
        stream_failed = true;
        break;
      }
      --filled;
      const int b = buf_stack[filled];
      buf_stack[filled] = stream_buf[j];
      stream_buf[j] = b;
      rt_memcpy_async(m->d_ktab[j], m->h_ktab[b], table_bytes, RT_HOST_TO_DEVICE, m->stream[j]);
      launch_ktab_kernel(kernel, blocks, m->stream[j], m->exponent, buf_k_base[filled],
                         m->d_ktab[j], shiftcount, e, m->d_RES, m->bit_min);
    }
  }

  if (rt_device_synchronize() != RT_SUCCESS)
    std::printf("per class final cudaDeviceSynchronize failed!\n");
  rt_memcpy(m->h_RES, m->d_RES, RES_WORDS * sizeof(uint32_t), RT_DEVICE_TO_HOST);

  m->class_grids = grids;
  record_class_time(m, &class_timer);
  if (grids > 2 * m->num_streams)
    m->cpu_wait = (float)((double)wait_total / ((double)m->class_time * 10.0));
  else
    m->cpu_wait = -1.0f;

  print_progress_line(m);

  if (m->cpu_wait >= 0 && m->sieve_primes_adjust == 1 && m->mode != 1) {
    if (m->cpu_wait > 6.0f && m->sieve_primes < m->sieve_primes_limit)
      m->sieve_primes = std::min(m->sieve_primes * 9 / 8, m->sieve_primes_limit);
    if (m->cpu_wait < 2.0f && m->sieve_primes > m->sieve_primes_min)
      m->sieve_primes = std::max(m->sieve_primes * 7 / 8, m->sieve_primes_min);
  }

  return report_class_factors(m, kernel, k_min);
}

int tf_class_gs(mystuff_t* m, uint64_t k_min, uint64_t k_max, int kernel) {
  gpusieve_init_exponent(m);

  clock_mark class_timer;
  clock_start(&class_timer);

  int shiftcount, e;
  starting_power(m->exponent, m->bit_min, &shiftcount, &e);

  rt_memset(m->d_RES, 0, sizeof(uint32_t));
  gpusieve_init_class(m, k_min);

  const uint32_t process_size = (uint32_t)m->gpu_sieve_process_size;
  const uint32_t shared_bytes = gs_dynamic_shared_bytes(m->gpu_sieve_primes, process_size);
  const uint32_t shared_required = shared_bytes + 1024;
  if (m->verbosity >= 3) print_and_log(m, "shared_mem_required = %d bytes\n", (int)shared_required);
  if (shared_required > (uint32_t)m->shared_mem_per_mp) {
    std::printf("ERROR: Not enough shared memory available!\n");
    std::printf("       Need %d bytes\n", (int)shared_required);
    std::printf("       You can lower GPUSieveProcessSize or increase GPUSievePrimes to lower\n");
    std::printf("       the amount of shared memory needed\n");
    std::fflush(stdout);
    std::exit(1);
  }

  const uint64_t sieve_size = (uint64_t)(uint32_t)m->gpu_sieve_size;
  int grids = 0;
  if (k_min <= k_max) {
    uint64_t k = k_min;
    for (;;) {
      const uint64_t n = (k_max - k + NUM_CLASSES) / NUM_CLASSES;
      uint64_t blocks, bits;
      if (n < sieve_size) {
        blocks = (process_size + n - 1) / process_size;
        bits = blocks * process_size;
      } else {
        blocks = sieve_size / process_size;
        bits = n;
      }
      bits = std::min(bits, sieve_size);

      gpusieve_segment(m, (uint32_t)bits);
      launch_gs_kernel(kernel, (unsigned)blocks, shared_bytes, m->exponent, k,
                       reinterpret_cast<uint32_t*>(m->d_sieve_bits), process_size, shiftcount,
                       e, m->d_RES, m->bit_min);
      rt_device_synchronize();

      grids += (int)blocks;
      if (sieve_size * NUM_CLASSES > k_max - k) break;
      k += sieve_size * NUM_CLASSES;
      gpusieve_next_segment(m, k);
    }
  }

  rt_memcpy(m->h_RES, m->d_RES, RES_WORDS * sizeof(uint32_t), RT_DEVICE_TO_HOST);

  m->class_grids = grids;
  record_class_time(m, &class_timer);
  m->cpu_wait = -2.0f;

  print_progress_line(m);
  return report_class_factors(m, kernel, k_min);
}
