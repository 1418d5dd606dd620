// The probe kernel of the dialect: compiled by nvcc in the CUDA build and as
// plain C++ for the CPU device, like every korvex kernel.
#include "runtime/dialect_probe.h"

#include <vector>

// Each block works in phases split by barriers: threads publish their own words to shared memory,
// combine words published by others, then fold the block into one sum. Both device counters only
// grow, so the caller must zero them before launch.
KX_GLOBAL void korvex_probe(probe_buffers b) {
  KX_SHARED(uint32_t, values, KX_MAX_BLOCK_THREADS);
  uint32_t* mixed = reinterpret_cast<uint32_t*>(kx_dynamic_shared());
  KX_PER_THREAD(uint32_t, own);
  const unsigned dim = KX_BLOCK_DIM;
  const unsigned base = KX_BLOCK_IDX * dim;

  KX_FOR_EACH_THREAD(t) {
    KX_MINE(own, t) = b.in[base + t];
    values[t] = KX_MINE(own, t);
    mixed[t] = probe_mix(KX_MINE(own, t));
  }
  KX_SYNC_THREADS();
  // every thread reads words written by other threads before the barrier
  KX_FOR_EACH_THREAD(t) {
    // With dim 4, thread 0 reads values[3] and mixed[1], thread 3 reads values[0] and mixed[0].
    b.swapped[base + t] = values[dim - 1 - t] + mixed[(t + 1) % dim];
    kx_atomic_inc(b.visits);
  }
  // The reduction overwrites values in place, so every thread must have finished its swapped read
  // first.
  KX_SYNC_THREADS();
  // With dim 8 the strides are 4, 2, 1, leaving the sum in values[0]. With dim 6 they would be 3,
  // 1, and values[2] would be dropped.
  for (unsigned stride = dim / 2; stride > 0; stride /= 2) {
    KX_FOR_EACH_THREAD(t) {
      if (t >= stride) continue;
      values[t] += values[t + stride];
    }
    KX_SYNC_THREADS();
  }
  KX_FOR_EACH_THREAD(t) {
    if (t != 0) continue;
    b.block_sums[KX_BLOCK_IDX] = values[0];
    kx_atomic_add(b.total, values[0]);
  }
}

rt_error probe_launch(const probe_buffers& b, unsigned blocks, unsigned threads, rt_stream stream) {
  // The dynamic shared memory holds mixed, one word per thread.
  return rt_launch(korvex_probe, rt_dim{blocks}, rt_dim{threads}, threads * sizeof(uint32_t),
                   stream, b);
}

namespace {

// Device buffer freed at the end of the check.
struct device_words {
  uint32_t* p = nullptr;
  rt_error error;
  // A constructor returns nothing, so the status is kept for the caller to test before using p.
  explicit device_words(size_t n) { error = rt_malloc(reinterpret_cast<void**>(&p), n * 4); }
  ~device_words() { rt_free(p); }
};

}  // namespace

long dialect_probe_check(unsigned blocks, unsigned threads, rt_stream stream) {
  const size_t n = (size_t)blocks * threads;
  std::vector<uint32_t> in(n);
  for (size_t i = 0; i < n; ++i) in[i] = probe_input((uint32_t)i);

  device_words d_in(n), d_swapped(n), d_sums(blocks), d_counters(2);
  // Pointers, because a copied device_words would free its buffer a second time.
  for (const device_words* d : {&d_in, &d_swapped, &d_sums, &d_counters})
    if (d->error != RT_SUCCESS) return -1;
  if (rt_memcpy(d_in.p, in.data(), n * 4, RT_HOST_TO_DEVICE) != RT_SUCCESS ||
      rt_memset(d_counters.p, 0, 8) != RT_SUCCESS)
    return -1;
  const probe_buffers b{d_in.p, d_swapped.p, d_sums.p, d_counters.p, d_counters.p + 1};
  if (probe_launch(b, blocks, threads, stream) != RT_SUCCESS) return -1;

  std::vector<uint32_t> swapped(n), sums(blocks), counters(2);
  // On the CPU device this copy first waits for all queued work, including the asynchronous
  // launch.
  if (rt_memcpy(swapped.data(), d_swapped.p, n * 4, RT_DEVICE_TO_HOST) != RT_SUCCESS ||
      rt_memcpy(sums.data(), d_sums.p, blocks * 4, RT_DEVICE_TO_HOST) != RT_SUCCESS ||
      rt_memcpy(counters.data(), d_counters.p, 8, RT_DEVICE_TO_HOST) != RT_SUCCESS)
    return -1;

  long wrong = 0;
  uint32_t total = 0;
  for (unsigned blk = 0; blk < blocks; ++blk) {
    const uint32_t* block_in = &in[(size_t)blk * threads];
    uint32_t sum = 0;
    for (unsigned t = 0; t < threads; ++t) {
      sum += block_in[t];
      const uint32_t expected = block_in[threads - 1 - t] + probe_mix(block_in[(t + 1) % threads]);
      wrong += swapped[(size_t)blk * threads + t] != expected;
    }
    wrong += sums[blk] != sum;
    total += sum;
  }
  // Host and kernel sums both wrap modulo 2^32, so an overflowing total still matches.
  wrong += counters[0] != total;
  wrong += counters[1] != (uint32_t)n;
  return wrong;
}
