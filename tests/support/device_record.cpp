/*
 * Fills in the run settings first, since the later loops and gpusieve_setup use them, then selects
 * device 0 and creates the streams, k tables, result buffers and both sieves. The first step that
 * fails ends the work with false.
 */
#include "support/device_record.h"

#include "core/params.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"

namespace korvex_test {

bool prepare_device_record(run_record* m, int threads_per_grid, int gpu_sieve_size_bits) {
  run_settings& s = m->settings;
  device_buffers& d = m->device;
  s.verbosity = 0;
  s.num_streams = 3;
  s.cpu_streams = 3;
  s.sieve_primes_adjust = 1;
  s.sieve_primes_min = 2000;
  s.sieve_primes_max = m->progress.sieve_primes_limit = 200000;
  s.gpu_sieving = 1;
  s.gpu_sieve_size = gpu_sieve_size_bits;
  m->progress.sieve_primes = 25000;
  d.threads_per_grid = threads_per_grid;
  d.shared_mem_per_mp = 65536;
  if (rt_set_device(0) != RT_SUCCESS) return false;
  // One 32-bit entry per thread: a grid of 1048576 threads makes each k table 4 MiB.
  const size_t bytes = (size_t)threads_per_grid * sizeof(uint32_t);
  for (int i = 0; i < s.num_streams; ++i)
    if (rt_stream_create(&d.stream[i]) != RT_SUCCESS ||
        rt_malloc((void**)&d.d_ktab[i], bytes) != RT_SUCCESS)
      return false;
  // Host tables serve both kinds of stream, 3 + 3 = 6; device tables are made for the first 3
  // alone.
  for (int i = 0; i < s.num_streams + s.cpu_streams; ++i)
    if (rt_host_alloc((void**)&d.h_ktab[i], bytes) != RT_SUCCESS) return false;
  return rt_host_alloc((void**)&d.h_RES, RES_WORDS * sizeof(uint32_t)) == RT_SUCCESS &&
         rt_malloc((void**)&d.d_RES, RES_WORDS * sizeof(uint32_t)) == RT_SUCCESS &&
         sieve_setup() == 0 && gpusieve_setup(&s, &d) == gpusieve_status::ok;
}

}  // namespace korvex_test
