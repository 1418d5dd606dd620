// The CPU device's configuration: defaults from the machine, changed by the
// environment variable KORVEX_CPU_DEVICE, a comma-separated list of
// key=value entries (see README; an entry it does not know is ignored with a
// warning):
//   mp=N         multiprocessors reported (default: the worker count)
//   workers=N    worker threads (default: min(mp, CPUs this process may run
//                on), or one per such CPU when mp is not given)
//   cc=M.m       compute capability (default 7.5)
//   threads=N    maxThreadsPerBlock (default 1024)
//   smem=N       sharedMemPerMultiprocessor in bytes (default 65536)
//   devices=N    number of devices (default 1)
//   runtime=N    runtime version (default 9000)
//   driver=N     driver version (default 9000)
//   poison=1     fill dynamic shared memory with garbage at every block start
//                (always on in builds without NDEBUG)
//   flavour=F    arithmetic of the trial-factoring kernels: fast (default,
//                the CPU's own, kernels/cpu) or shared (the GPU's arithmetic,
//                run as it is on the GPU)
//   isa=NAME     instruction-set form of the fast arithmetic (x86-64,
//                bmi2-adx, avx2, avx2-adx, avx512-ifma; default: the fastest
//                this CPU supports)
//   sieve_isa=NAME  widest instruction set of the sieves' loops (x86-64,
//                avx2, avx512; default: the widest this CPU supports)
//   sieve_threads=N  threads that sieve ahead for the CPU sieve (SieveOnGPU=0)
//                beside the workers (default: default_sieve_threads; 0: the
//                host thread sieves alone)
//   spin_us=N    microseconds an idle worker keeps polling for the next
//                launch before it sleeps (default 0: sleep at once)
//   fail_*=N     injected failures (cpu_device_faults.h)
#pragma once

#include <string>

#include "runtime/cpu_device_faults.h"

struct cpu_device_config {
  int multiprocessors = 0;
  int workers = 0;
  int sieve_threads = -1;  // -1: from the worker count
  // off by default: polling gained at 4 workers and lost at 8, where the
  // host thread sieves on CPUs the workers already fill
  int spin_us = 0;
  int cc_major = 7, cc_minor = 5;
  int max_threads_per_block = 1024;
  int shared_mem_per_mp = 65536;
  int devices = 1;
  int runtime_version = 9000;
  int driver_version = 9000;
  bool poison_shared;
  bool fast_path = true;
  bool flavour_given = false;  // flavour named: the self-test runs that arithmetic only
  std::string isa;
  std::string sieve_isa;  // empty: the widest this CPU runs
  cpu_fault_plan faults;
};

// Threads that sieve ahead by default: none while the host thread alone
// keeps the workers supplied with k tables (below 8 workers; its sieve takes
// about a quarter of a worker's time per candidate at SievePrimes 25000), else
// one per 2 workers. The helpers share the CPUs with the workers, which never
// wait, so each gets about CPUs / (workers + helpers + 1) of a CPU: at 8
// workers two of them (the former default) kept the host waiting for tables
// with avx2-adx (its waits for a free stream 5-17 %, against 40-60 % with 3 or
// 4), and avx512-ifma's test costs a third as much. A helper that is ahead
// sleeps, so more of them cost no CPU time, only their buffers.
int default_sieve_threads(int workers);

cpu_device_config read_cpu_device_config();

// CPUs this process may run on (its affinity mask), at least 1
int cpus_available();
