// Device preparation: selection, report, refusals, launch size, streams,
// buffers, the sieves and the start-up self-test.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "driver/driver.h"
#include "core/params.h"
#include "engine/factor_check.h"
#include "output/output.h"
#include "platform/signals.h"
#include "selftest/selftest.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"
#if !defined(KORVEX_CUDA)
#include "kernels/cpu/cpu_pow2.h"
#include "runtime/cpu_device.h"
#endif

namespace {

// CUDA cores per multiprocessor, for the report only; 0 when not known
int cores_per_mp(int major, int minor) {
  // The minor version matters for major 2 alone: 2.0 gives 32, 2.1 gives 48, another minor 0. A
  // capability outside the table also gives 0, and prepare_device then leaves out both core lines
  // instead of printing a wrong total. A 2.1 device with 7 multiprocessors is reported with 48 * 7
  // = 336 cores.
  if (major == 1) return 8;
  if (major == 2) return minor == 0 ? 32 : (minor == 1 ? 48 : 0);
  if (major == 3) return 192;
  if (major == 5) return 128;
  return 0;
}

// Callers print which call failed first; this adds the runtime's own error text below it and
// closes the log last, so that both messages still reach it. The 1 becomes the exit code through
// phase_end.
int fail_with_runtime_error(run_record* m) {
  print_last_cuda_error(&m->settings);
  close_log_file(&m->settings);
  return 1;
}

}  // namespace

// Prints nothing when the runtime holds no error, so the caller's message then stands alone.
void print_last_cuda_error(const run_settings* settings) {
  const rt_error error = rt_get_last_error();
  if (error != RT_SUCCESS)
    print_and_log(settings, "  cudaGetLastError() returned %d: %s\n", error,
                  rt_get_error_string(error));
}

// The steps depend on each other: the device is selected and checked, then the launch size is
// fixed, then the buffers are sized from it, and only then can the self-test run. Bench mode
// raises num_streams and threads_per_grid_max before it calls this, because the allocations here
// follow those two settings.
phase_end prepare_device(run_record* m, const run_parameters& run, rt_device_prop* deviceinfo) {
  if (rt_set_device(run.device_number) != RT_SUCCESS) {
    print_and_log(&m->settings, "cudaSetDevice(%d) failed\n", run.device_number);
    return fail_with_runtime_error(m);
  }
  rt_get_device_properties(deviceinfo, run.device_number);
  m->device.cc_major = deviceinfo->major;
  m->device.cc_minor = deviceinfo->minor;
  m->device.shared_mem_per_mp = deviceinfo->sharedMemPerMultiprocessor;
  factor_check_set_device(run.device_number, deviceinfo->name);

  if (m->settings.verbosity >= 1) {
    print_and_log(&m->settings, "\nCUDA device info\n");
#if defined(KORVEX_CUDA)
    print_and_log(&m->settings, "  name                      %s\n", deviceinfo->name);
#else
    // the CPU device's name says which arithmetic its kernels run
    if (rt_cpu_device_fast_path())
      print_and_log(&m->settings, "  name                      %s, fast arithmetic %s\n",
                    deviceinfo->name, cpu_pow2_variant_name());
    else
      print_and_log(&m->settings, "  name                      %s, GPU arithmetic\n",
                    deviceinfo->name);
#endif
    print_and_log(&m->settings, "  compute capability        %d.%d\n", deviceinfo->major,
                  deviceinfo->minor);
    print_and_log(&m->settings, "  max threads per block     %d\n", deviceinfo->maxThreadsPerBlock);
    print_and_log(&m->settings, "  max shared memory per MP  %d bytes\n",
                  m->device.shared_mem_per_mp);
    print_and_log(&m->settings, "  number of multiprocessors %d\n",
                  deviceinfo->multiProcessorCount);
    const int cores = cores_per_mp(deviceinfo->major, deviceinfo->minor);
    if (cores > 0) {
      print_and_log(&m->settings, "  CUDA cores per MP         %d\n", cores);
      print_and_log(&m->settings, "  CUDA cores - total        %d\n",
                    cores * deviceinfo->multiProcessorCount);
    }
    // The runtime gives clock rates in kHz, so 1400000 is printed as 1400 MHz.
    print_and_log(&m->settings, "  clock rate (CUDA cores)   %d MHz\n",
                  deviceinfo->clockRate / 1000);
    print_and_log(&m->settings, "  memory clock rate:        %d MHz\n",
                  deviceinfo->memoryClockRate / 1000);
    print_and_log(&m->settings, "  memory bus width:         %d bits\n",
                  deviceinfo->memoryBusWidth);
  }

  // Both refusals come before the first stream or buffer is created, so closing the log is the
  // only clean-up they need.
  if (deviceinfo->major == 1 && deviceinfo->minor == 0) {
    print_and_log(&m->settings, "Sorry, devices with compute capability 1.0 are not supported!\n");
    close_log_file(&m->settings);
    return 1;
  }
  if (deviceinfo->maxThreadsPerBlock < THREADS_PER_BLOCK) {
    print_and_log(&m->settings, "\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n");
    close_log_file(&m->settings);
    return 1;
  }

  // The host thread sleeps while it waits for the device instead of spinning on a core.
  rt_set_device_flags(RT_DEVICE_SCHEDULE_BLOCKING_SYNC);

  if (m->settings.verbosity >= 1) print_and_log(&m->settings, "\nAutomatic parameters\n");

  // Starts with one block per multiprocessor and doubles while the result stays within
  // threads_per_grid_max. With 256 threads per block, 7 multiprocessors and a limit of 1048576,
  // 1792 grows to 917504, as 1835008 would be too many. A start value already above the limit is
  // kept. The 2LL makes the comparison in 64 bits, so the doubled value cannot overflow there.
  int threads = THREADS_PER_BLOCK * deviceinfo->multiProcessorCount;
  while (2LL * threads <= m->settings.threads_per_grid_max) threads *= 2;
  m->device.threads_per_grid = threads;
  if (m->settings.verbosity >= 1)
    print_and_log(&m->settings, "  threads per grid          %d\n", m->device.threads_per_grid);

  // Seeded from the clock, so the offset, 0 to 24999999, varies between runs. Verbosity 2 prints
  // it, which tells which offset a run used.
  std::srand((unsigned)std::time(nullptr));
  m->stage.selftest_offset = std::rand() % 25000000;
  if (m->settings.verbosity >= 2)
    print_and_log(&m->settings, "  random self-test offset    %d\n", m->stage.selftest_offset);

  for (int i = 0; i < m->settings.num_streams; ++i) {
    if (rt_stream_create(&m->device.stream[i]) != RT_SUCCESS) {
      print_and_log(&m->settings, "ERROR: cudaStreamCreate() failed for stream %d\n", i);
      return fail_with_runtime_error(m);
    }
  }
  // One 32-bit entry per thread of the grid: 1048576 threads need 4 MiB for each table.
  // threads_per_grid must therefore be final before this line and must not grow afterwards.
  const size_t table_bytes = (size_t)m->device.threads_per_grid * sizeof(uint32_t);
  // There are cpu_streams more host tables than streams. release_resources frees by the same two
  // counts, so both settings must have their present values again when it runs; bench mode puts
  // num_streams back for that reason.
  for (int i = 0; i < m->settings.num_streams + m->settings.cpu_streams; ++i) {
    if (rt_host_alloc(reinterpret_cast<void**>(&m->device.h_ktab[i]), table_bytes) != RT_SUCCESS) {
      print_and_log(&m->settings, "ERROR: cudaHostAlloc(h_ktab[%d]) failed\n", i);
      return fail_with_runtime_error(m);
    }
  }
#if defined(KORVEX_CUDA)
  // a GPU reads its own copy of each table; the CPU device reads the host's
  for (int i = 0; i < m->settings.num_streams; ++i) {
    if (rt_malloc(reinterpret_cast<void**>(&m->device.d_ktab[i]), table_bytes) != RT_SUCCESS) {
      print_and_log(&m->settings, "ERROR: cudaMalloc(d_ktab1[%d]) failed\n", i);
      return fail_with_runtime_error(m);
    }
  }
#endif
  if (rt_host_alloc(reinterpret_cast<void**>(&m->device.h_RES), RES_WORDS * sizeof(uint32_t)) !=
      RT_SUCCESS) {
    print_and_log(&m->settings, "ERROR: cudaHostAlloc(h_RES) failed\n");
    return fail_with_runtime_error(m);
  }
  if (rt_malloc(reinterpret_cast<void**>(&m->device.d_RES), RES_WORDS * sizeof(uint32_t)) !=
      RT_SUCCESS) {
    print_and_log(&m->settings, "ERROR: cudaMalloc(d_RES) failed\n");
    return fail_with_runtime_error(m);
  }

  if (sieve_setup() != 0) return 1;
#if !defined(KORVEX_CUDA)
  // A requested sieve form that is not available is no error: the run goes on with the form named
  // in the message.
  const std::string sieve_isa = rt_cpu_device_sieve_isa();
  if (!sieve_isa.empty() && !sieve_use_form(sieve_isa.c_str()))
    std::fprintf(stderr, "korvex CPU device: sieve_isa=%s is not available here, using %s\n",
                 sieve_isa.c_str(), sieve_form_name());
  // the device's workers share the cores with the host: the CPU sieve gets
  // threads of its own so that one host thread does not limit them (they
  // sleep unless a class is sieved on the CPU)
  if (sieve_set_helpers(rt_cpu_device_sieve_threads()) != 0) return 1;
#endif
  if (m->settings.gpu_sieving != 0) {
    const gpusieve_status status = gpusieve_setup(&m->settings, &m->device);
    if (status == gpusieve_status::host_allocation_failed) return 1;
    // Still an end of the run: phase_end holds a value, and -1 reaches the shell as exit status
    // 255, which tells a device failure from the 1 used elsewhere.
    if (status == gpusieve_status::device_failed) return -1;
  }

  if (m->settings.verbosity >= 1) print_and_log(&m->settings, "\n");
  m->progress.sieve_primes_limit = m->settings.sieve_primes_max;

  // Skipped after -st, where run_assignments runs the full test, and in bench mode, which has
  // already set quiet_selftest. The mode is switched for the length of the test only; the
  // assignment loop needs it back at normal, or it would start the full self-test instead of work.
  if (m->stage.mode == run_mode::normal) {
    print_and_log(&m->settings, "running a simple self-test...\n");
    m->stage.mode = run_mode::quiet_selftest;
    // Here a result other than passed ends the run, while after the full self-test only a fatal
    // one changes the exit code.
    if (run_self_test(tf_parts_of(m), 1) != selftest_result::passed) return 1;
    m->stage.mode = run_mode::normal;
    // Clears the first result word, so that work does not start with a value left by the
    // self-test.
    m->device.h_RES[0] = 0;
    // The handlers get m->quit, which the assignment loop checks between stages. Bench mode does
    // not reach this block and installs them itself.
    install_signal_handlers(&m->quit, m->settings.print_mode);
  }
  return kGoOn;
}
