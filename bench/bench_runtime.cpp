// Costs of the CPU device: a launch's round trip, queued launches, blocks of
// one launch, and the speed-up of a compute-bound grid over the workers. Each
// figure stands beside the same work done directly on the calling thread.
#include <chrono>
#include <cstdio>

#include "runtime/cpu_device.h"
#include "runtime/runtime.h"

namespace {

// Blocks write disjoint ranges: with 256 threads, block 2 updates out[512] to out[767], so they
// can run in any order. In a block of one thread t is 0 and the add changes nothing, which leaves
// the cost of the launch itself.
KX_GLOBAL void touch(uint32_t* out) {
  KX_FOR_EACH_THREAD(t) { out[KX_BLOCK_IDX * KX_BLOCK_DIM + t] += t; }
}

KX_GLOBAL void crunch(uint32_t rounds, uint32_t* out) {
  KX_FOR_EACH_THREAD(t) {
    uint32_t x = KX_BLOCK_IDX * KX_BLOCK_DIM + t;
    // Each step needs the previous x, so the rounds run in sequence; the arithmetic wraps modulo
    // 2^32. Memory is written once per thread, after the loop, which keeps this compute-bound.
    for (uint32_t i = 0; i < rounds; ++i) x = x * 1664525u + 1013904223u + (x >> 13);
    out[KX_BLOCK_IDX * KX_BLOCK_DIM + t] = x;
  }
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The kernel's blocks run one after another on this thread.
template <typename... P, typename... A>
void on_host(void (*kernel)(P...), unsigned grid, unsigned block, A... args) {
  for (unsigned b = 0; b < grid; ++b) {
    // The kernel's arguments carry no position, so the context must be set before each call.
    kx_ctx = {b, block, grid, nullptr, b + 1, false};
    kernel(args...);
  }
}

}  // namespace

int main() {
  const unsigned kMaxGrid = 4096, kBlock = 256;
  uint32_t* d = nullptr;
  // Sized for the largest touch grid: 4096 * 256 words of 4 bytes, 4 MiB.
  rt_malloc(reinterpret_cast<void**>(&d), (size_t)kMaxGrid * kBlock * 4);
  // touch adds to what is already there, so the words need a value first.
  rt_memset(d, 0, (size_t)kMaxGrid * kBlock * 4);
  rt_stream s;
  rt_stream_create(&s);
  std::printf("CPU device: %d workers\n", rt_cpu_device_workers());

  const int kTrips = 2000;
  double t = now();
  for (int i = 0; i < kTrips; ++i) on_host(touch, 1, 1, d);
  const double direct_one = (now() - t) / kTrips;
  t = now();
  for (int i = 0; i < kTrips; ++i) {
    rt_launch(touch, rt_dim{1}, rt_dim{1}, 0, s, d);
    // Waiting inside the loop makes each trip pay for launch and completion.
    rt_device_synchronize();
  }
  const double round_trip = (now() - t) / kTrips;
  t = now();
  // 40000 launches share one wait, so the figure is the cost per launch without a wait for each.
  for (int i = 0; i < 20 * kTrips; ++i) rt_launch(touch, rt_dim{1}, rt_dim{1}, 0, s, d);
  rt_device_synchronize();
  const double queued = (now() - t) / (20 * kTrips);
  std::printf("launch + wait, 1 block:  %8.2f us  (direct call %.3f us, ratio %.0f)\n",
              round_trip * 1e6, direct_one * 1e6, round_trip / direct_one);
  std::printf("queued launch, 1 block:  %8.2f us  (ratio %.0f)\n", queued * 1e6,
              queued / direct_one);

  const int kGrids = 50;
  t = now();
  // The earlier wait has drained the stream, so this thread has d to itself.
  for (int i = 0; i < kGrids; ++i) on_host(touch, kMaxGrid, kBlock, d);
  const double direct_grid = (now() - t) / kGrids;
  t = now();
  for (int i = 0; i < kGrids; ++i) rt_launch(touch, rt_dim{kMaxGrid}, rt_dim{kBlock}, 0, s, d);
  rt_device_synchronize();
  const double device_grid = (now() - t) / kGrids;
  std::printf(
      "%u blocks of %u threads, memory-bound: %.1f ns per block on the device, %.1f ns "
      "direct (ratio %.2f)\n",
      kMaxGrid, kBlock, device_grid / kMaxGrid * 1e9, direct_grid / kMaxGrid * 1e9,
      device_grid / direct_grid);

  // Eight blocks per worker give the pool work to spread; d has room for this grid up to 512
  // workers.
  const unsigned grid = 8 * (unsigned)rt_cpu_device_workers();
  const uint32_t rounds = 2000;
  t = now();
  on_host(crunch, grid, kBlock, rounds, d);
  const double direct_crunch = now() - t;
  t = now();
  rt_launch(crunch, rt_dim{grid}, rt_dim{kBlock}, 0, s, rounds, d);
  rt_device_synchronize();
  const double device_crunch = now() - t;
  std::printf("%u compute-bound blocks: %.1f ms on the device, %.1f ms direct (speed-up %.2f)\n",
              grid, device_crunch * 1e3, direct_crunch * 1e3, direct_crunch / device_crunch);

  rt_stream_destroy(s);
  rt_free(d);
  return 0;
}
