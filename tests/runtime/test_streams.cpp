// Streams of the CPU device: order within a stream, truthful queries, the
// default stream's ordering against the others, blocks running in parallel,
// host work overlapping device work, blocking waits, exact atomics.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/cpu_device_config.h"
#include "runtime_testing.h"

using namespace runtime_testing;

namespace {

constexpr unsigned kBlocks = 64, kThreads = 256, kWords = kBlocks * kThreads;

// out[g] = 3 * x + tag + g, for the global thread index g
KX_GLOBAL void spread(const uint32_t* x, uint32_t* out, uint32_t tag) {
  KX_FOR_EACH_THREAD(t) {
    const uint32_t g = KX_BLOCK_IDX * KX_BLOCK_DIM + t;
    out[g] = 3 * *x + tag + g;
  }
}

// *x = 5 * *x + tag: the results of a chain tell its order
KX_GLOBAL void step(uint32_t* x, uint32_t tag) {
  KX_FOR_EACH_THREAD(t) { *x = 5 * *x + tag; }
}

// appends tag to log (one entry per launch)
KX_GLOBAL void append(uint32_t* log, uint32_t* length, uint32_t tag) {
  KX_FOR_EACH_THREAD(t) { log[kx_atomic_inc(length)] = tag; }
}

struct device_buffer {
  uint32_t* p = nullptr;
  explicit device_buffer(size_t words) {
    EXPECT_EQ(rt_malloc(reinterpret_cast<void**>(&p), words * 4), RT_SUCCESS);
  }
  ~device_buffer() { rt_free(p); }
};

struct host_buffer {
  uint32_t* p = nullptr;
  explicit host_buffer(size_t words) {
    EXPECT_EQ(rt_host_alloc(reinterpret_cast<void**>(&p), words * 4), RT_SUCCESS);
  }
  ~host_buffer() { rt_free_host(p); }
};

struct stream_handle {
  rt_stream s = nullptr;
  stream_handle() { EXPECT_EQ(rt_stream_create(&s), RT_SUCCESS); }
  ~stream_handle() { rt_stream_destroy(s); }
};

class Streams : public ::testing::Test {
 protected:
  device_config device_{"workers=4"};
};

TEST_F(Streams, CopiesAndKernelsOfOneStreamRunInIssueOrder) {
  // Three streams at once, each a chain of copy in, many-block kernel, copy
  // out: a copy that overtook the kernel before it, or a kernel that
  // started before its input arrived, shows up as a wrong word.
  constexpr int kStreams = 3, kRounds = 12;
  std::vector<stream_handle> streams(kStreams);
  std::vector<std::unique_ptr<device_buffer>> d_x, d_out;
  std::vector<std::unique_ptr<host_buffer>> h_in, h_out;
  for (int s = 0; s < kStreams; ++s) {
    d_x.push_back(std::make_unique<device_buffer>(1));
    d_out.push_back(std::make_unique<device_buffer>(kWords));
    h_in.push_back(std::make_unique<host_buffer>(kRounds));
    h_out.push_back(std::make_unique<host_buffer>((size_t)kRounds * kWords));
    for (int r = 0; r < kRounds; ++r) h_in[s]->p[r] = 1000u * s + 7u * r + 1;
  }
  for (int r = 0; r < kRounds; ++r)
    for (int s = 0; s < kStreams; ++s) {
      const rt_stream st = streams[s].s;
      ASSERT_EQ(rt_memcpy_async(d_x[s]->p, &h_in[s]->p[r], 4, RT_HOST_TO_DEVICE, st), 0);
      ASSERT_EQ(rt_launch(spread, rt_dim{kBlocks}, rt_dim{kThreads}, 0, st, d_x[s]->p, d_out[s]->p,
                          (uint32_t)r),
                0);
      ASSERT_EQ(rt_memcpy_async(&h_out[s]->p[(size_t)r * kWords], d_out[s]->p, kWords * 4,
                                RT_DEVICE_TO_HOST, st),
                0);
    }
  ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
  long wrong = 0;
  for (int s = 0; s < kStreams; ++s)
    for (int r = 0; r < kRounds; ++r)
      for (uint32_t g = 0; g < kWords; ++g)
        wrong += h_out[s]->p[(size_t)r * kWords + g] != 3 * h_in[s]->p[r] + r + g;
  EXPECT_EQ(wrong, 0);
}

TEST_F(Streams, ChainOfKernelsKeepsItsOrder) {
  stream_handle s;
  device_buffer x(1);
  uint32_t expected = 1;
  ASSERT_EQ(rt_memcpy(x.p, &expected, 4, RT_HOST_TO_DEVICE), 0);
  for (uint32_t tag = 0; tag < 200; ++tag) {
    ASSERT_EQ(rt_launch(step, rt_dim{1}, rt_dim{1}, 0, s.s, x.p, tag), 0);
    expected = 5 * expected + tag;
  }
  uint32_t got = 0;
  ASSERT_EQ(rt_memcpy(&got, x.p, 4, RT_DEVICE_TO_HOST), 0);  // waits for the stream
  EXPECT_EQ(got, expected);
}

TEST_F(Streams, QueryIsBusyWhileWorkRemainsAndIdleWithResultsVisible) {
  stream_handle s;
  EXPECT_EQ(rt_stream_query(s.s), RT_SUCCESS);  // nothing queued
  device_buffer d_out(kWords);
  device_buffer d_x(1);
  host_buffer h_out(kWords);
  gate g;
  const uint32_t x = 11;
  ASSERT_EQ(rt_memcpy(d_x.p, &x, 4, RT_HOST_TO_DEVICE), 0);
  ASSERT_EQ(g.hold(s.s), 0);
  ASSERT_EQ(rt_launch(spread, rt_dim{kBlocks}, rt_dim{kThreads}, 0, s.s, d_x.p, d_out.p, 4u), 0);
  ASSERT_EQ(rt_memcpy_async(h_out.p, d_out.p, kWords * 4, RT_DEVICE_TO_HOST, s.s), 0);
  ASSERT_TRUE(wait_until([&] { return g.arrived() == 1; }));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rt_stream_query(s.s), RT_ERROR_NOT_READY);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rt_peek_last_error(), RT_SUCCESS);  // "not ready" is not an error
  g.open();
  ASSERT_TRUE(wait_until([&] { return rt_stream_query(s.s) == RT_SUCCESS; }));
  // no further wait: idle means the copy and the kernel before it are done
  long wrong = 0;
  for (uint32_t i = 0; i < kWords; ++i) wrong += h_out.p[i] != 3 * x + 4 + i;
  EXPECT_EQ(wrong, 0);
}

TEST_F(Streams, DefaultStreamWaitsForEarlierWorkAndLaterWorkWaitsForIt) {
  stream_handle a, b;
  device_buffer log(8), length(1);
  gate g;
  ASSERT_EQ(rt_memset(length.p, 0, 4), 0);
  ASSERT_EQ(g.hold(a.s), 0);
  ASSERT_EQ(rt_launch(append, rt_dim{1}, rt_dim{1}, 0, a.s, log.p, length.p, 1u), 0);
  ASSERT_EQ(rt_launch(append, rt_dim{1}, rt_dim{1}, 0, nullptr, log.p, length.p, 2u), 0);
  ASSERT_EQ(rt_launch(append, rt_dim{1}, rt_dim{1}, 0, b.s, log.p, length.p, 3u), 0);
  ASSERT_TRUE(wait_until([&] { return g.arrived() == 1; }));
  std::this_thread::sleep_for(30ms);  // room for a wrong order to happen
  EXPECT_EQ(rt_stream_query(nullptr), RT_ERROR_NOT_READY);
  EXPECT_EQ(rt_stream_query(b.s), RT_ERROR_NOT_READY);
  EXPECT_EQ(load(length.p), 0u);
  g.open();
  ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
  uint32_t got[3];
  ASSERT_EQ(rt_memcpy(got, log.p, sizeof got, RT_DEVICE_TO_HOST), 0);
  EXPECT_EQ(std::vector<uint32_t>(got, got + 3), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(Streams, OtherStreamsRunWhileOneIsHeld) {
  stream_handle a, b;
  device_buffer x(1);
  gate g;  // last: opened before the buffer's release waits for the device
  ASSERT_EQ(rt_memset(x.p, 0, 4), 0);
  ASSERT_EQ(g.hold(a.s), 0);
  ASSERT_EQ(rt_launch(step, rt_dim{1}, rt_dim{1}, 0, b.s, x.p, 9u), 0);
  EXPECT_TRUE(wait_until([&] { return rt_stream_query(b.s) == RT_SUCCESS; }));
  EXPECT_EQ(rt_stream_query(a.s), RT_ERROR_NOT_READY);
  EXPECT_EQ(load(x.p), 9u);
}

TEST_F(Streams, BlocksOfOneLaunchRunOnAllWorkersAtOnce) {
  // Each block waits until all four are inside: only a launch spread over
  // the four workers finishes before the gate opens.
  stream_handle s;
  gate g;
  ASSERT_EQ(g.hold(s.s, 4), 0);
  EXPECT_TRUE(wait_until([&] { return g.arrived() == 4; }, 5000ms)) << g.arrived();
}

// ~50 ms of arithmetic for one thread; out[block] keeps it from being
// optimised away (a word per block: blocks run at once)
KX_GLOBAL void busy(uint32_t rounds, uint32_t* out) {
  KX_FOR_EACH_THREAD(t) {
    uint32_t x = 1 + t;
    for (uint32_t i = 0; i < rounds; ++i) x = x * 1664525u + 1013904223u + (x >> 13);
    out[KX_BLOCK_IDX] = x;
  }
}

KX_GLOBAL void mark(uint32_t* done) {
  KX_FOR_EACH_THREAD(t) {
    if (t == 0) __atomic_store_n(done, 1u, __ATOMIC_RELEASE);
  }
}

uint32_t busy_on_host(uint32_t rounds) {
  uint32_t x = 1;
  for (uint32_t i = 0; i < rounds; ++i) {
    x = x * 1664525u + 1013904223u + (x >> 13);
    asm volatile("" : "+r"(x));
  }
  return x;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The kernel runs while the host keeps computing and never waits for it: it
// finishes inside the host's own work, before any synchronisation. (Judged
// by the kernel's own mark, not by timings, so that other load on the
// machine cannot decide the result: a launch that ran the kernel itself, or
// a worker that waited for the host, leaves the mark unset.)
TEST_F(Streams, LaunchReturnsAtOnceAndHostWorkOverlapsTheKernel) {
  stream_handle s;
  device_buffer out(1);
  {
    gate g;  // the launch returns while its kernel cannot have finished
    ASSERT_EQ(g.hold(s.s), 0);
    EXPECT_EQ(g.finished(), 0u);
    EXPECT_EQ(rt_stream_query(s.s), RT_ERROR_NOT_READY);
  }
  ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);

  uint32_t rounds = 1u << 20;  // calibrate to ~50 ms of work
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    busy_on_host(rounds);
    if (seconds_since(start) > 0.05 || rounds >= (1u << 30)) break;
    rounds *= 2;
  }
  uint32_t done = 0;
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_EQ(rt_launch(busy, rt_dim{1}, rt_dim{1}, 0, s.s, rounds, out.p), 0);
  const double launch_seconds = seconds_since(launched);
  ASSERT_EQ(rt_launch(mark, rt_dim{1}, rt_dim{1}, 0, s.s, &done), 0);  // after busy, in order
  const bool done_at_return = load(&done) != 0;
  // host work in slices of ~1/50 of the kernel's, for at most 30 s
  int slices = 0;
  while (!load(&done) && seconds_since(launched) < 30) {
    busy_on_host(rounds / 50 + 1);
    ++slices;
  }
  const bool done_beside_host = load(&done) != 0;
  ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
  EXPECT_FALSE(done_at_return) << "the launch took " << launch_seconds << " s";
  EXPECT_TRUE(done_beside_host) << "the kernel did not run beside " << slices << " slices";
  EXPECT_GT(slices, 0);
}

// A copy at the head of a stream is not held back behind another stream's
// long kernel (as a GPU's copy engine runs beside its kernels): three
// workers are held, the fourth has a 200-block kernel and then the copy.
TEST_F(Streams, CopyRunsBesideAnotherStreamsKernel) {
  stream_handle held, kernel, copy;
  device_buffer out(200), dst(1);
  gate g;
  ASSERT_EQ(g.hold(held.s, 3), 0);
  ASSERT_TRUE(wait_until([&] { return g.arrived() == 3; }));
  uint32_t rounds = 1u << 10;  // about half a millisecond a block
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    busy_on_host(rounds);
    if (seconds_since(start) > 0.0005 || rounds >= (1u << 30)) break;
    rounds *= 2;
  }
  ASSERT_EQ(rt_launch(busy, rt_dim{200}, rt_dim{1}, 0, kernel.s, rounds, out.p), 0);
  static const uint32_t word = 0x600DF00D;
  ASSERT_EQ(rt_memcpy_async(dst.p, &word, 4, RT_HOST_TO_DEVICE, copy.s), 0);
  ASSERT_TRUE(wait_until([&] { return rt_stream_query(copy.s) == RT_SUCCESS; }, 5000ms));
  EXPECT_EQ(rt_stream_query(kernel.s), RT_ERROR_NOT_READY) << "the copy waited for the kernel";
  EXPECT_EQ(load(dst.p), word);  // the idle stream's copy is done
  g.open();
  EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

TEST_F(Streams, SynchronizeSleepsUntilEveryStreamIsIdle) {
  std::vector<stream_handle> streams(3);
  gate g;
  for (auto& s : streams) ASSERT_EQ(g.hold(s.s), 0);
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    g.open();
  });
  const double cpu_before = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);
  const double waited = seconds_since(start), cpu = thread_cpu_seconds() - cpu_before;
  opener.join();
  EXPECT_EQ(g.finished(), 3u);
  EXPECT_GE(waited, 0.15);
  EXPECT_LT(cpu, 0.05) << "the waiting thread spun";
  for (auto& s : streams) EXPECT_EQ(rt_stream_query(s.s), RT_SUCCESS);
}

// The host's wait for a free stream sleeps until one of them is idle, returns
// at once when one already is, and refuses a handle that is not a stream.
TEST_F(Streams, WaitAnySleepsUntilOneStreamIsIdle) {
  stream_handle busy, freed;
  gate held, released;
  ASSERT_EQ(held.hold(busy.s), 0);
  ASSERT_EQ(released.hold(freed.s), 0);
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    released.open();
  });
  const rt_stream both[] = {busy.s, freed.s};
  const double cpu_before = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt_stream_wait_any(both, 2), RT_SUCCESS);
  const double waited = seconds_since(start), cpu = thread_cpu_seconds() - cpu_before;
  opener.join();
  EXPECT_GE(waited, 0.15);
  EXPECT_LT(cpu, 0.05) << "the waiting thread spun";
  EXPECT_EQ(rt_stream_query(freed.s), RT_SUCCESS);
  EXPECT_EQ(rt_stream_query(busy.s), RT_ERROR_NOT_READY);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(rt_stream_wait_any(both, 2), RT_SUCCESS);
  EXPECT_LT(seconds_since(again), 0.1);
  const rt_stream bogus[] = {busy.s, reinterpret_cast<rt_stream>(&held)};
  EXPECT_EQ(rt_stream_wait_any(bogus, 2), RT_ERROR_INVALID_RESOURCE_HANDLE);
  rt_get_last_error();
  held.open();
}

// Every thread counts itself, adds its global index and its block's hit;
// the first threads also claim numbered slots the way kernels report factors.
KX_GLOBAL void count(uint32_t* counters, uint32_t* block_hits, uint32_t* slots) {
  KX_FOR_EACH_THREAD(t) {
    const uint32_t g = KX_BLOCK_IDX * KX_BLOCK_DIM + t;
    kx_atomic_inc(&counters[0]);
    kx_atomic_add(&counters[1], g);
    kx_atomic_inc(&block_hits[KX_BLOCK_IDX]);
    if (g % 1000 != 0) continue;
    const uint32_t slot = kx_atomic_inc(&counters[2]);
    if (slot < 64) slots[slot] = g;
  }
}

TEST_F(Streams, AtomicsCountExactlyAcrossBlocksAndStreams) {
  constexpr unsigned kGrid = 97, kBlockThreads = 128, kLaunches = 8;
  std::vector<stream_handle> streams(4);
  device_buffer counters(3), hits(kGrid), slots(64);
  ASSERT_EQ(rt_memset(counters.p, 0, 12), 0);
  ASSERT_EQ(rt_memset(slots.p, 0xFF, 64 * 4), 0);
  ASSERT_EQ(rt_memset(hits.p, 0, kGrid * 4), 0);
  unsigned launches = 0;
  for (unsigned i = 0; i < kLaunches; ++i) {
    for (auto& s : streams) {
      ASSERT_EQ(rt_launch(count, rt_dim{kGrid}, rt_dim{kBlockThreads}, 0, s.s, counters.p, hits.p,
                          slots.p),
                0);
      ++launches;
    }
    ASSERT_EQ(rt_launch(count, rt_dim{kGrid}, rt_dim{kBlockThreads}, 0, nullptr, counters.p, hits.p,
                        slots.p),
              0);
    ++launches;
  }
  ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
  uint32_t c[3];
  std::vector<uint32_t> h(kGrid), sl(64);
  ASSERT_EQ(rt_memcpy(c, counters.p, 12, RT_DEVICE_TO_HOST), 0);
  ASSERT_EQ(rt_memcpy(h.data(), hits.p, kGrid * 4, RT_DEVICE_TO_HOST), 0);
  ASSERT_EQ(rt_memcpy(sl.data(), slots.p, 64 * 4, RT_DEVICE_TO_HOST), 0);
  const uint32_t threads = kGrid * kBlockThreads;
  EXPECT_EQ(c[0], launches * threads);
  EXPECT_EQ(c[1], launches * (threads * (threads - 1) / 2));
  EXPECT_EQ(std::count(h.begin(), h.end(), launches * kBlockThreads), (long)kGrid);
  const uint32_t claimers = launches * ((threads + 999) / 1000);
  ASSERT_EQ(c[2], claimers);
  // no two claimers got the same slot: every slot up to the count is filled
  for (uint32_t i = 0; i < std::min(64u, claimers); ++i) EXPECT_EQ(sl[i] % 1000, 0u) << i;
}

// Work reaches idle workers however long they have waited: launches come
// while the workers still poll for work, just as they stop, and after they
// sleep; every result is exact.
TEST(IdleWorkers, PickUpLaunchesWhilePollingAndAfterSleeping) {
  for (int spin_us : {0, 300, 100000}) {
    device_config c(("workers=4,spin_us=" + std::to_string(spin_us)).c_str());
    stream_handle s;
    device_buffer x(1), out(kWords);
    const uint32_t one = 1;
    ASSERT_EQ(rt_memcpy(x.p, &one, 4, RT_HOST_TO_DEVICE), 0);
    std::vector<uint32_t> got(kWords);
    for (uint32_t tag = 0; tag < 24; ++tag) {
      const long pause_us[] = {0, 50, 300, 2000};
      const timespec pause{0, pause_us[tag % 4] * 1000};
      nanosleep(&pause, nullptr);
      ASSERT_EQ(rt_launch(spread, rt_dim{kBlocks}, rt_dim{kThreads}, 0, s.s, x.p, out.p, tag), 0);
      ASSERT_EQ(rt_stream_wait_any(&s.s, 1), RT_SUCCESS);
      ASSERT_EQ(rt_memcpy(got.data(), out.p, kWords * 4, RT_DEVICE_TO_HOST), 0);
      for (uint32_t g = 0; g < kWords; ++g)
        ASSERT_EQ(got[g], 3 + tag + g) << "spin_us=" << spin_us << " launch " << tag;
    }
  }
}

}  // namespace
