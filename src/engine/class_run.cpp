// Class runs: one residue class of k on the device, either from k tables
// sieved on the CPU (kernels 1-9, several streams) or sieved on the GPU
// (kernels 10-17, default stream). A failed launch, copy, wait or stream
// query ends the class: its results are not read, the class loop reports the
// error.
#include "engine/class_run.h"

#include <algorithm>
#include <cstdio>

#include "core/device_buffers.h"
#include "core/int_types.h"
#include "core/params.h"
#include "core/stage_progress.h"
#include "core/run_settings.h"
#include "core/settings_table.h"
#include "core/stage.h"
#include "engine/factor_check.h"
#include "kernels/kernel_launch.h"
#include "kernels/starting_power.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/results.h"
#include "platform/clock.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve.h"
#if !defined(KORVEX_CUDA)
#include "runtime/cpu_device.h"
#include "runtime/cpu_device_config.h"
#endif
#include "sieve/sieve.h"

namespace {

// keeps the first error of a class run
struct first_error {
  rt_error error = RT_SUCCESS;
  bool failed() const { return error != RT_SUCCESS; }
  bool check(rt_error e) {
    if (e != RT_SUCCESS && error == RT_SUCCESS) error = e;
    return e == RT_SUCCESS;
  }
};

// Class time and total time from the class timer.
void record_class_time(stage_progress* progress, const clock_mark* class_timer) {
  const uint64_t ms = (uint64_t)clock_elapsed_us(class_timer) / 1000;
  progress->class_time = ms == 0 ? 1 : ms;
  progress->total_time += ms;
}

// Reads the factor slots of h_RES and reports them. A number the host finds
// not to be a factor is never reported: in normal work it leaves h_RES and the
// class loop runs the class again (a device that made up a factor may have
// lost one), so nothing of it is reported now; the self-test gets h_RES as
// the device left it, to show the wrong factor.
class_run_result report_class_factors(const run_settings& settings, const device_buffers& device,
                                      const assignment_stage& stage, const stage_progress& progress,
                                      int kernel, uint64_t class_k) {
  class_run_result result;
  uint32_t as_reported[RES_WORDS];
  std::copy(device.h_RES, device.h_RES + RES_WORDS, as_reported);
  false_factor false_reports[RES_MAX_FACTORS];
  const int removed =
      remove_false_factors(device.h_RES, stage.exponent, class_k, kernel_result_word_bits(kernel),
                           progress.kernel_name, false_reports);
  for (int j = 0; j < removed; ++j) print_and_log(&settings, "%s", false_reports[j].message);
  if (stage.mode == run_mode::normal && removed > 0) {
    count_false_factor_reports(removed);
    result.false_factors = removed;
    return result;
  }
  const uint32_t* res = device.h_RES;
  const int n = (int)res[0];
  char text[64];
  for (int j = 0; j < std::min(n, RES_MAX_FACTORS); ++j) {
    result_slot_to_decimal(res + 1 + 3 * j, kernel_result_word_bits(kernel), text);
    report_factor(&settings, &stage, &progress, j, text);
  }
  if (n > RES_MAX_FACTORS) report_factor(&settings, &stage, &progress, n, nullptr);
  if (removed > 0) std::copy(as_reported, as_reported + RES_WORDS, device.h_RES);
  result.factors = n;
  return result;
}

// How deep the host's waits may take the CPU sieve. A GPU host that waits
// for a stream leaves its CPU idle: a deeper sieve uses it for free, up to
// SievePrimesMax. The CPU device's workers run on the host's CPUs; unless
// some CPU has no worker, a host that waits has handed its CPU to a worker,
// and a deeper sieve takes it back. Sieve and test per k position on one
// core at 70 bits (bench_sieve ... test; the README has the figures): 25000
// is within 4 % of the cheapest depth for the AVX2 and the AVX-512
// arithmetic alike, where 200000 is 5 % and 33 % dearer (one worker used to
// climb there); so the waits raise it to the default depth at most, which
// brings it back after a host that fell behind lowered it.
int sieve_primes_ceiling(int limit) {
#if defined(KORVEX_CUDA)
  return limit;
#else
  if (rt_cpu_device_workers() < cpus_available()) return limit;
  return std::min(limit, SIEVE_PRIMES_DEFAULT);
#endif
}

class_run_result failed_class(rt_error error) {
  class_run_result result;
  result.error = error;
  return result;
}

}  // namespace

int adjusted_sieve_primes(int primes, float cpu_wait, int minimum, int limit) {
  if (cpu_wait > 6.0f && primes < limit) primes = std::min(primes * 9 / 8, limit);
  if (cpu_wait < 2.0f && primes > minimum) primes = std::max(primes * 7 / 8, minimum);
  return primes;
}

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

class_run_result tf_class(const run_settings& settings, const device_buffers& device,
                          const assignment_stage& stage, stage_progress* progress, uint64_t k_min,
                          uint64_t k_max, int kernel) {
  clock_mark class_timer, wait_timer;
  clock_start(&class_timer);

  const int tpg = device.threads_per_grid;
  const unsigned blocks = (unsigned)tpg / THREADS_PER_BLOCK;
  const int num_streams = settings.num_streams, cpu_streams = settings.cpu_streams;

  int stream_buf[kNumStreamsMax];
  for (int j = 0; j < num_streams; ++j) stream_buf[j] = j;
  int buf_stack[kCpuStreamsMax];
  uint64_t buf_k_base[kCpuStreamsMax] = {};
  for (int i = 0; i < cpu_streams; ++i) buf_stack[i] = num_streams + i;
  int filled = 0;
  uint64_t k = k_min;
  bool k_left = k_min <= k_max;  // kept as a flag so k near 2^64 cannot wrap around
  uint32_t sleep_delay = 1000;
  int grids = 0;
  uint64_t wait_total = 0;
  first_error status;

  int shiftcount, e;
  starting_power(stage.exponent, stage.bit_min, &shiftcount, &e);

  status.check(rt_memset(device.d_RES, 0, sizeof(uint32_t)));
  clock_start(&wait_timer);

  // nothing to sieve until a stream is free: sleep when allowed, else wait
  // for a stream (blocking on the CPU device, where polling would take a
  // worker's core)
  auto back_off = [&]() {
    if (settings.allow_sleep == 1) {
      my_usleep(sleep_delay);
      sleep_delay = std::min<uint32_t>(sleep_delay * 3 / 2, 500000);
    } else {
      status.check(rt_stream_wait_any(device.stream, num_streams));
    }
  };

  while (!status.failed()) {
    if (!k_left) {
      if (filled == 0) break;
      back_off();
    } else if (filled >= cpu_streams) {
      back_off();
    } else {
      const int i = buf_stack[filled];
      sleep_delay = 1000;
      if (grids > num_streams) wait_total += (uint64_t)clock_elapsed_us(&wait_timer);
      sieve_next_ktab(device.h_ktab[i], tpg, progress->sieve_primes);
      const uint32_t last = device.h_ktab[i][tpg - 1];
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

    for (int j = 0; j < num_streams && filled > 0; ++j) {
      const rt_error q = rt_stream_query(device.stream[j]);
      if (q == RT_ERROR_NOT_READY) continue;
      if (q != RT_SUCCESS) {
        // A stream that reports an error would never become idle again.
        std::printf("ERROR: stream %d reported error %d: %s\n", j, q, rt_get_error_string(q));
        status.check(q);
        break;
      }
      --filled;
      const int b = buf_stack[filled];
      buf_stack[filled] = stream_buf[j];
      stream_buf[j] = b;
      // A GPU reads its own copy of the table. The CPU device's memory is the
      // host's: it reads the host table itself, which stays stream j's until
      // the stream is idle again (the copy only moved the same bytes).
#if defined(KORVEX_CUDA)
      uint32_t* const table = device.d_ktab[j];
      if (!status.check(rt_memcpy_async(device.d_ktab[j], device.h_ktab[b],
                                        (size_t)tpg * sizeof(uint32_t),
                                        RT_HOST_TO_DEVICE, device.stream[j])))
        break;
#else
      uint32_t* const table = device.h_ktab[b];
#endif
      if (!status.check(launch_kernel(kernel, kernel_launch_args{.blocks = blocks,
                                                                 .shared_bytes = 0,
                                                                 .stream = device.stream[j],
                                                                 .exponent = stage.exponent,
                                                                 .k_base = buf_k_base[filled],
                                                                 .input = table,
                                                                 .bits_per_block = 0,
                                                                 .shiftcount = shiftcount,
                                                                 .e = e,
                                                                 .res = device.d_RES,
                                                                 .bit_min = stage.bit_min})))
        break;
    }
  }

  const rt_error wait = rt_device_synchronize();
  if (wait != RT_SUCCESS) std::printf("per class final cudaDeviceSynchronize failed!\n");
  status.check(wait);
  if (!status.check(
          rt_memcpy(device.h_RES, device.d_RES, RES_WORDS * sizeof(uint32_t), RT_DEVICE_TO_HOST)) ||
      status.failed())
    return failed_class(status.error);

  progress->class_grids = grids;
  record_class_time(progress, &class_timer);
  if (grids > 2 * num_streams)
    progress->cpu_wait = (float)((double)wait_total / ((double)progress->class_time * 10.0));
  else
    progress->cpu_wait = -1.0f;

  print_progress_line(&settings, &stage, device.threads_per_grid, progress);

  if (progress->cpu_wait >= 0 && settings.sieve_primes_adjust == 1 &&
      stage.mode != run_mode::quiet_selftest) {
    progress->sieve_primes = adjusted_sieve_primes(
        progress->sieve_primes, progress->cpu_wait, settings.sieve_primes_min,
        sieve_primes_ceiling(progress->sieve_primes_limit));
  }

  return report_class_factors(settings, device, stage, *progress, kernel, k_min);
}

class_run_result tf_class_gs(const run_settings& settings, const device_buffers& device,
                             const assignment_stage& stage, stage_progress* progress,
                             uint64_t k_min, uint64_t k_max, int kernel) {
  first_error status;
  if (!status.check(gpusieve_init_exponent(device, stage.exponent)))
    return failed_class(status.error);

  clock_mark class_timer;
  clock_start(&class_timer);

  int shiftcount, e;
  starting_power(stage.exponent, stage.bit_min, &shiftcount, &e);

  if (!status.check(rt_memset(device.d_RES, 0, sizeof(uint32_t))) ||
      !status.check(gpusieve_init_class(device, stage.exponent, k_min)))
    return failed_class(status.error);

  const uint32_t process_size = (uint32_t)settings.gpu_sieve_process_size;
  const uint32_t shared_bytes = gs_dynamic_shared_bytes(settings.gpu_sieve_primes, process_size);
  const uint32_t shared_required = shared_bytes + 1024;
  if (settings.verbosity >= 3)
    std::printf("shared_mem_required = %d bytes\n", (int)shared_required);
  if (shared_required > (uint32_t)device.shared_mem_per_mp) {
    std::printf("ERROR: Not enough shared memory available!\n");
    std::printf("       Need %d bytes\n", (int)shared_required);
    std::printf("       You can lower GPUSieveProcessSize or increase GPUSievePrimes to lower\n");
    std::printf("       the amount of shared memory needed\n");
    std::fflush(stdout);
    class_run_result result;
    result.fatal = true;
    return result;
  }

  const uint64_t sieve_size = (uint64_t)(uint32_t)settings.gpu_sieve_size;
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

      if (!status.check(gpusieve_segment(settings, device, (uint32_t)bits)) ||
          !status.check(launch_kernel(
              kernel, kernel_launch_args{.blocks = (unsigned)blocks,
                                         .shared_bytes = shared_bytes,
                                         .stream = nullptr,
                                         .exponent = stage.exponent,
                                         .k_base = k,
                                         .input = reinterpret_cast<uint32_t*>(device.d_sieve_bits),
                                         .bits_per_block = process_size,
                                         .shiftcount = shiftcount,
                                         .e = e,
                                         .res = device.d_RES,
                                         .bit_min = stage.bit_min})) ||
          !status.check(rt_device_synchronize()))
        return failed_class(status.error);

      grids += (int)blocks;
      if (sieve_size * NUM_CLASSES > k_max - k) break;
      k += sieve_size * NUM_CLASSES;
      if (!status.check(gpusieve_next_segment(device, stage.exponent, k)))
        return failed_class(status.error);
    }
  }

  if (!status.check(
          rt_memcpy(device.h_RES, device.d_RES, RES_WORDS * sizeof(uint32_t), RT_DEVICE_TO_HOST)))
    return failed_class(status.error);

  progress->class_grids = grids;
  record_class_time(progress, &class_timer);
  progress->cpu_wait = -2.0f;

  print_progress_line(&settings, &stage, device.threads_per_grid, progress);
  return report_class_factors(settings, device, stage, *progress, kernel, k_min);
}
