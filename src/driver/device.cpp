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
  if (major == 1) return 8;
  if (major == 2) return minor == 0 ? 32 : (minor == 1 ? 48 : 0);
  if (major == 3) return 192;
  if (major == 5) return 128;
  return 0;
}

int fail_with_runtime_error(mystuff_t* m) {
  print_last_cuda_error(m);
  close_log_file(m);
  return 1;
}

}  // namespace

void print_last_cuda_error(mystuff_t* m) {
  const rt_error error = rt_get_last_error();
  if (error != RT_SUCCESS)
    print_and_log(m, "  cudaGetLastError() returned %d: %s\n", error, rt_get_error_string(error));
}

int prepare_device(mystuff_t* m, const run_parameters& run, rt_device_prop* deviceinfo) {
  if (rt_set_device(run.device_number) != RT_SUCCESS) {
    print_and_log(m, "cudaSetDevice(%d) failed\n", run.device_number);
    return fail_with_runtime_error(m);
  }
  rt_get_device_properties(deviceinfo, run.device_number);
  m->cc_major = deviceinfo->major;
  m->cc_minor = deviceinfo->minor;
  m->shared_mem_per_mp = deviceinfo->sharedMemPerMultiprocessor;
  factor_check_set_device(run.device_number, deviceinfo->name);

  if (m->verbosity >= 1) {
    print_and_log(m, "\nCUDA device info\n");
#if defined(KORVEX_CUDA)
    print_and_log(m, "  name                      %s\n", deviceinfo->name);
#else
    // the CPU device's name says which arithmetic its kernels run
    if (rt_cpu_device_fast_path())
      print_and_log(m, "  name                      %s, fast arithmetic %s\n", deviceinfo->name,
                    cpu_pow2_variant_name());
    else
      print_and_log(m, "  name                      %s, GPU arithmetic\n", deviceinfo->name);
#endif
    print_and_log(m, "  compute capability        %d.%d\n", deviceinfo->major, deviceinfo->minor);
    print_and_log(m, "  max threads per block     %d\n", deviceinfo->maxThreadsPerBlock);
    print_and_log(m, "  max shared memory per MP  %d bytes\n", m->shared_mem_per_mp);
    print_and_log(m, "  number of multiprocessors %d\n", deviceinfo->multiProcessorCount);
    const int cores = cores_per_mp(deviceinfo->major, deviceinfo->minor);
    if (cores > 0) {
      print_and_log(m, "  CUDA cores per MP         %d\n", cores);
      print_and_log(m, "  CUDA cores - total        %d\n", cores * deviceinfo->multiProcessorCount);
    }
    print_and_log(m, "  clock rate (CUDA cores)   %d MHz\n", deviceinfo->clockRate / 1000);
    print_and_log(m, "  memory clock rate:        %d MHz\n", deviceinfo->memoryClockRate / 1000);
    print_and_log(m, "  memory bus width:         %d bits\n", deviceinfo->memoryBusWidth);
  }

  if (deviceinfo->major == 1 && deviceinfo->minor == 0) {
    print_and_log(m, "Sorry, devices with compute capability 1.0 are not supported!\n");
    close_log_file(m);
    return 1;
  }
  if (deviceinfo->maxThreadsPerBlock < THREADS_PER_BLOCK) {
    print_and_log(m, "\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n");
    close_log_file(m);
    return 1;
  }

  rt_set_device_flags(RT_DEVICE_SCHEDULE_BLOCKING_SYNC);

  if (m->verbosity >= 1) print_and_log(m, "\nAutomatic parameters\n");

  int threads = THREADS_PER_BLOCK * deviceinfo->multiProcessorCount;
  while (2LL * threads <= m->threads_per_grid_max) threads *= 2;
  m->threads_per_grid = threads;
  if (m->verbosity >= 1) print_and_log(m, "  threads per grid          %d\n", m->threads_per_grid);

  std::srand((unsigned)std::time(nullptr));
  m->selftest_offset = std::rand() % 25000000;
  if (m->verbosity >= 2) print_and_log(m, "  random self-test offset    %d\n", m->selftest_offset);

  for (int i = 0; i < m->num_streams; ++i) {
    if (rt_stream_create(&m->stream[i]) != RT_SUCCESS) {
      print_and_log(m, "ERROR: cudaStreamCreate() failed for stream %d\n", i);
      return fail_with_runtime_error(m);
    }
  }
  const size_t table_bytes = (size_t)m->threads_per_grid * sizeof(uint32_t);
  for (int i = 0; i < m->num_streams + m->cpu_streams; ++i) {
    if (rt_host_alloc(reinterpret_cast<void**>(&m->h_ktab[i]), table_bytes) != RT_SUCCESS) {
      print_and_log(m, "ERROR: cudaHostAlloc(h_ktab[%d]) failed\n", i);
      return fail_with_runtime_error(m);
    }
  }
  for (int i = 0; i < m->num_streams; ++i) {
    if (rt_malloc(reinterpret_cast<void**>(&m->d_ktab[i]), table_bytes) != RT_SUCCESS) {
      print_and_log(m, "ERROR: cudaMalloc(d_ktab1[%d]) failed\n", i);
      return fail_with_runtime_error(m);
    }
  }
  if (rt_host_alloc(reinterpret_cast<void**>(&m->h_RES), RES_WORDS * sizeof(uint32_t)) !=
      RT_SUCCESS) {
    print_and_log(m, "ERROR: cudaHostAlloc(h_RES) failed\n");
    return fail_with_runtime_error(m);
  }
  if (rt_malloc(reinterpret_cast<void**>(&m->d_RES), RES_WORDS * sizeof(uint32_t)) !=
      RT_SUCCESS) {
    print_and_log(m, "ERROR: cudaMalloc(d_RES) failed\n");
    return fail_with_runtime_error(m);
  }

  sieve_setup();
  if (m->gpu_sieving != 0) gpusieve_setup(m);

  if (m->verbosity >= 1) print_and_log(m, "\n");
  m->sieve_primes_limit = m->sieve_primes_max;

  if (m->mode == 0) {
    print_and_log(m, "running a simple self-test...\n");
    m->mode = 1;
    if (run_self_test(m, 1) != 0) return 1;
    m->mode = 0;
    m->h_RES[0] = 0;
    install_signal_handlers(m);
  }
  return -1;
}
