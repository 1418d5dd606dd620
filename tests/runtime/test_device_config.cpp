// The CPU device's properties, their override through KORVEX_CPU_DEVICE, and
// the injected failures that let callers test their error paths.
#include <sched.h>

#include <cstring>
#include <string>
#include <thread>

#include "runtime_testing.h"

using namespace runtime_testing;

namespace {

// Checks how the CPU device answers under different override strings: its properties, worker and
// sieve thread counts, launch limits, injected failures and poisoned memory. A device_config
// object sets the string and reloads the device, and its destructor returns to the defaults, so a
// setting lasts until the end of its scope. Launches may still be running when they return, so the
// counters that kernels write are read only after a wait. The struct is filled with 0x5A before
// the query, so a field the call left unset does not pass for a plausible zero.
rt_device_prop properties() {
  rt_device_prop p;
  std::memset(&p, 0x5A, sizeof p);
  EXPECT_EQ(rt_get_device_properties(&p, 0), RT_SUCCESS);
  return p;
}

// CPUs the calling thread may run on
int allowed_cpus() {
  cpu_set_t set;
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

// v starts at -1, so a getter that reports success without writing cannot match an expected
// version.
int version(rt_error (*get)(int*)) {
  int v = -1;
  EXPECT_EQ(get(&v), RT_SUCCESS);
  return v;
}

TEST(DeviceConfig, DefaultsDescribeAModernDeviceWithOneMultiprocessorPerAllowedCpu) {
  device_config c("");
  const rt_device_prop p = properties();
  const int hardware = allowed_cpus();
  // A search backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the name open.
  EXPECT_EQ(std::string(p.name).rfind("korvex CPU device", 0), 0u) << p.name;
  EXPECT_EQ(p.major, 7);
  EXPECT_EQ(p.minor, 5);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.sharedMemPerMultiprocessor, 65536);
  EXPECT_EQ(p.multiProcessorCount, hardware);
  EXPECT_EQ(rt_cpu_device_workers(), hardware);
  EXPECT_GE(p.clockRate, 0);
  EXPECT_EQ(version(rt_runtime_get_version), 9000);
  EXPECT_EQ(version(rt_driver_get_version), 9000);
  EXPECT_EQ(rt_set_device(0), RT_SUCCESS);
  EXPECT_EQ(rt_set_device(1), RT_ERROR_INVALID_DEVICE);
  rt_get_last_error();
}

TEST(DeviceConfig, EveryPropertyCanBeOverridden) {
  device_config c(
      "mp=20,cc=1.0,threads=128,smem=16384,devices=2,runtime=9010,driver=8000,workers=3,sieve_"
      "threads=5,sieve_isa=avx2");
  const rt_device_prop p = properties();
  EXPECT_EQ(p.multiProcessorCount, 20);
  EXPECT_EQ(p.major, 1);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.maxThreadsPerBlock, 128);
  EXPECT_EQ(p.sharedMemPerMultiprocessor, 16384);
  // Workers are set apart from multiprocessors: the device reports 20 but works with 3 threads.
  EXPECT_EQ(rt_cpu_device_workers(), 3);
  EXPECT_EQ(rt_cpu_device_sieve_threads(), 5);
  EXPECT_EQ(rt_cpu_device_sieve_isa(), "avx2");
  EXPECT_EQ(version(rt_runtime_get_version), 9010);
  EXPECT_EQ(version(rt_driver_get_version), 8000);
  EXPECT_EQ(rt_set_device(1), RT_SUCCESS);
  EXPECT_EQ(rt_set_device(2), RT_ERROR_INVALID_DEVICE);
  rt_get_last_error();
}

// the host thread sieves alone for up to 7 workers; more get one thread that
// sieves ahead per two workers
TEST(DeviceConfig, SieveThreadsFollowTheWorkers) {
  // From 8 workers on the count is half of them, rounded down: 9 / 2 = 4 and 15 / 2 = 7.
  const int cases[][2] = {{1, 0}, {7, 0}, {8, 4}, {9, 4}, {10, 5}, {15, 7}, {64, 32}};
  for (const auto& [workers, threads] : cases) {
    device_config c(("workers=" + std::to_string(workers)).c_str());
    EXPECT_EQ(rt_cpu_device_sieve_threads(), threads) << workers << " workers";
  }
  // An explicit 0 counts as a setting and wins over the rule, which would give 6 for 12 workers.
  device_config none("workers=12,sieve_threads=0");
  EXPECT_EQ(rt_cpu_device_sieve_threads(), 0);
}

TEST(DeviceConfig, ManyMultiprocessorsDoNotMeanManyThreads) {
  device_config c("mp=600");
  EXPECT_EQ(properties().multiProcessorCount, 600);
  // mp raises only the reported number; the threads stay capped by the allowed CPUs, so with 8 of
  // them min(600, 8) = 8 workers.
  EXPECT_EQ(rt_cpu_device_workers(), std::min(600, allowed_cpus()));
}

// Under taskset the workers are the CPUs the process may use, not the
// machine's (the configuration is read by the thread that reloads it).
TEST(DeviceConfig, WorkersFollowTheAffinityMask) {
  cpu_set_t saved, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&two);
  // Takes the first two CPUs of the current mask. If only one is allowed, the new mask holds just
  // that one, which is why the checks below use CPU_COUNT(&two) and not 2.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++taken;
  // Has to come before the device_config objects, whose constructor reads the mask on this thread.
  // Pid 0 means the calling thread.
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  {
    device_config c("");
    EXPECT_EQ(rt_cpu_device_workers(), CPU_COUNT(&two));
    EXPECT_EQ(properties().multiProcessorCount, CPU_COUNT(&two));
  }
  {
    device_config c("mp=40");
    EXPECT_EQ(rt_cpu_device_workers(), CPU_COUNT(&two));
  }
  // The mask belongs to the thread, not to the test, so without this later tests would run on the
  // narrowed set.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

// Counts blocks, not threads, as only thread 0 adds: 4 blocks of 32 threads add 4. The add is
// atomic because blocks may run on several workers at once.
KX_GLOBAL void mark(uint32_t* flag) {
  KX_FOR_EACH_THREAD(t) {
    if (t == 0) kx_atomic_inc(flag);
  }
}

TEST(DeviceConfig, LaunchLimitsFollowTheOverriddenProperties) {
  device_config c("threads=128,smem=16384");
  uint32_t flag = 0;
  // One thread above the limit, then one byte above the shared memory limit, each with its own
  // error code. The third launch sits exactly on both limits and is the only one that may touch
  // the flag.
  EXPECT_EQ(rt_launch(mark, rt_dim{1}, rt_dim{129}, 0, nullptr, &flag),
            RT_ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(rt_launch(mark, rt_dim{1}, rt_dim{128}, 16385, nullptr, &flag), RT_ERROR_INVALID_VALUE);
  EXPECT_EQ(rt_launch(mark, rt_dim{1}, rt_dim{128}, 16384, nullptr, &flag), RT_SUCCESS);
  EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);
  EXPECT_EQ(flag, 1u);
  rt_get_last_error();
}

TEST(DeviceConfig, MalformedEntriesAreReportedAndIgnored) {
  // Capturing starts before the object is built, because its constructor parses the string and the
  // complaints appear then.
  testing::internal::CaptureStderr();
  device_config c("mp=3,bogus=1,cc=7,threads=-5,,workers=2,sieve_isa=sse9");
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* entry : {"\"bogus=1\"", "\"cc=7\"", "\"threads=-5\"", "\"sieve_isa=sse9\""})
    EXPECT_NE(err.find(entry), std::string::npos) << entry << " in " << err;
  // A bad entry does not spoil its neighbours: mp=3 and workers=2 still apply, while the rejected
  // cc and threads keep their defaults of 7 and 1024.
  const rt_device_prop p = properties();
  EXPECT_EQ(p.multiProcessorCount, 3);
  EXPECT_EQ(p.major, 7);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(rt_cpu_device_workers(), 2);
  EXPECT_EQ(rt_cpu_device_sieve_isa(), "");
}

// The N-th call (from 0) of an operation fails, the others succeed.
TEST(DeviceConfig, InjectedAllocationFailuresHitExactlyTheNthCall) {
  struct operation {
    const char* key;
    rt_error (*call)();
  };
  const operation cases[] = {
      {"fail_stream_create",
       [] {
         rt_stream s = nullptr;
         const rt_error e = rt_stream_create(&s);
         if (e == RT_SUCCESS) rt_stream_destroy(s);
         return e;
       }},
      {"fail_host_alloc",
       [] {
         void* p = nullptr;
         const rt_error e = rt_host_alloc(&p, 128);
         rt_free_host(p);
         return e;
       }},
      {"fail_malloc",
       [] {
         void* p = nullptr;
         const rt_error e = rt_malloc(&p, 128);
         rt_free(p);
         return e;
       }},
  };
  for (const operation& op : cases) {
    device_config c((std::string(op.key) + "=2").c_str());
    for (int call = 0; call < 5; ++call) {
      const rt_error e = op.call();
      EXPECT_EQ(e, call == 2 ? RT_ERROR_MEMORY_ALLOCATION : RT_SUCCESS) << op.key << " " << call;
      // The error must not stick: once call 2 has failed and been read, calls 3 and 4 have to
      // report success again.
      EXPECT_EQ(rt_get_last_error(), e) << op.key << " " << call;
    }
  }
}

TEST(DeviceConfig, InjectedStreamQueryFailureIsAnErrorNotBusyOrIdle) {
  device_config c("fail_stream_query=1");
  rt_stream s;
  ASSERT_EQ(rt_stream_create(&s), RT_SUCCESS);
  // The stream is idle throughout, so queries 0 and 2 succeed and only query 1 fails. A polling
  // caller therefore has to tell three answers apart: done, RT_ERROR_NOT_READY and a real error.
  EXPECT_EQ(rt_stream_query(s), RT_SUCCESS);
  EXPECT_EQ(rt_stream_query(s), RT_ERROR_LAUNCH_FAILURE);
  EXPECT_EQ(rt_get_last_error(), RT_ERROR_LAUNCH_FAILURE);
  EXPECT_EQ(rt_stream_query(s), RT_SUCCESS);
  rt_stream_destroy(s);
}

TEST(DeviceConfig, InjectedLaunchFailureRunsNothingAndIsReportedByTheNextWait) {
  device_config c("fail_launch=1");
  rt_stream s;
  ASSERT_EQ(rt_stream_create(&s), RT_SUCCESS);
  uint32_t flag = 0;
  EXPECT_EQ(rt_launch(mark, rt_dim{4}, rt_dim{32}, 0, s, &flag), RT_SUCCESS);
  EXPECT_EQ(rt_launch(mark, rt_dim{4}, rt_dim{32}, 0, s, &flag), RT_SUCCESS);  // accepted
  // The wait ends at the first answer other than "not ready" and drops its value, so the failure
  // is read back through the last error.
  EXPECT_TRUE(wait_until([&] { return rt_stream_query(s) != RT_ERROR_NOT_READY; }));
  EXPECT_EQ(rt_get_last_error(), RT_ERROR_LAUNCH_FAILURE);
  EXPECT_EQ(flag, 4u);  // only the first launch ran
  EXPECT_EQ(rt_launch(mark, rt_dim{4}, rt_dim{32}, 0, nullptr, &flag), RT_SUCCESS);
  EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);  // reported once
  EXPECT_EQ(flag, 8u);
  // the same through the device-wide wait
  device_config again("fail_launch=0");
  EXPECT_EQ(rt_launch(mark, rt_dim{4}, rt_dim{32}, 0, s, &flag), RT_SUCCESS);
  EXPECT_EQ(rt_device_synchronize(), RT_ERROR_LAUNCH_FAILURE);
  EXPECT_EQ(rt_get_last_error(), RT_ERROR_LAUNCH_FAILURE);
  EXPECT_EQ(flag, 8u);
  rt_stream_destroy(s);
}

// Thread t of every block checks that the dynamic shared word it is about to
// use does not still hold what a block before left there, then leaves its mark.
KX_GLOBAL void read_shared_first(uint32_t* stale) {
  uint32_t* words = reinterpret_cast<uint32_t*>(kx_dynamic_shared());
  KX_FOR_EACH_THREAD(t) {
    // The upper 16 bits are the tag and the lower 16 the block index, at most 199 here, so the
    // index cannot disturb the tag. The test must precede the store, or a thread would find its
    // own mark.
    if ((words[t] >> 16) == 0xC0DEu) kx_atomic_inc(stale);
    words[t] = 0xC0DE0000u | KX_BLOCK_IDX;
  }
}

TEST(DeviceConfig, PoisonedSharedMemoryHoldsNoLeftoversOfEarlierBlocks) {
  device_config c("poison=1,workers=2");
  uint32_t stale = 0;
  // 64 * 4 bytes give each of the 64 threads one word. With 200 blocks for 2 workers, shared
  // memory has to be reused many times, which is what could expose leftovers.
  ASSERT_EQ(rt_launch(read_shared_first, rt_dim{200}, rt_dim{64}, 64 * 4, nullptr, &stale), 0);
  ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
  EXPECT_EQ(stale, 0u);
}

// Static shared memory: a block finds no word an earlier block on its worker
// left (every word holds the poison); within one block it keeps what the
// block wrote, also when the function declaring it is entered again.
KX_DEVICE uint32_t* static_words() {
  KX_SHARED(uint32_t, words, 64);
  return words;
}
KX_GLOBAL void read_static_shared_first(uint32_t* stale, uint32_t* not_poison, uint32_t* lost) {
  uint32_t* words = static_words();
  KX_FOR_EACH_THREAD(t) {
    if ((words[t] >> 16) == 0xC0DEu) kx_atomic_inc(stale);
    // A leftover mark counts in both stale and not_poison; any other wrong value counts only in
    // not_poison.
    if (words[t] != 0xA5A5A5A5u) kx_atomic_inc(not_poison);
    words[t] = 0xC0DE0000u | KX_BLOCK_IDX;
  }
  // Separates writing from reading back: the marks of all threads are in place before the second
  // loop checks them.
  KX_SYNC_THREADS();
  uint32_t* again = static_words();
  KX_FOR_EACH_THREAD(t) {
    if (again[t] != (0xC0DE0000u | KX_BLOCK_IDX)) kx_atomic_inc(lost);
  }
}

TEST(DeviceConfig, PoisonedStaticSharedMemoryHoldsNoLeftoversOfEarlierBlocks) {
  device_config c("poison=1,workers=2");
  uint32_t stale = 0, not_poison = 0, lost = 0;
  ASSERT_EQ(rt_launch(read_static_shared_first, rt_dim{200}, rt_dim{64}, 0, nullptr, &stale,
                      &not_poison, &lost),
            0);
  ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
  EXPECT_EQ(stale, 0u);
  EXPECT_EQ(not_poison, 0u);
  EXPECT_EQ(lost, 0u);
}

// Uses no device_config, so the non-zero fill has to hold on the default device, without poison=1.
// A single zero byte among the 4096 fails the test, and the block must also start on a 256-byte
// boundary.
TEST(DeviceConfig, DeviceMemoryStartsWithGarbageNotZeros) {
  uint8_t* p = nullptr;
  ASSERT_EQ(rt_malloc(reinterpret_cast<void**>(&p), 4096), RT_SUCCESS);
  int zeros = 0;
  for (int i = 0; i < 4096; ++i) zeros += p[i] == 0;
  EXPECT_EQ(zeros, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
  rt_free(p);
}

}  // namespace
