// Extras of the CPU device that have no counterpart on a GPU (CPU-device
// build only). See runtime_cpu.cpp for the KORVEX_CPU_DEVICE keys.
#pragma once

#include <cstdint>
#include <string>

// Waits until the device is idle, then reads KORVEX_CPU_DEVICE again and
// restarts the call counters of the injected failures; the worker pool is
// rebuilt at the next launch. Streams and allocations stay valid. For tests
// that change the device within one process.
void rt_cpu_device_reload();

// Worker threads that run the device's blocks.
int rt_cpu_device_workers();

// Threads that sieve ahead for the CPU sieve (cpu_device_config.h).
int rt_cpu_device_sieve_threads();

// True when the trial-factoring kernels run the CPU's own 64-bit arithmetic
// (KORVEX_CPU_DEVICE flavour=fast, the default), false for flavour=shared
// (the GPU's arithmetic). Read with the rest of the configuration.
bool rt_cpu_device_fast_path();

// True when KORVEX_CPU_DEVICE names the flavour: the device then has that one
// arithmetic, and the self-test tests only it. Without it the kernels run the
// fast arithmetic and the self-test runs both.
bool rt_cpu_device_flavour_given();

// Counts a factor report of the trial-factoring kernels; true for the one
// that KORVEX_CPU_DEVICE fail_result=N names (the N-th, from 0), which the
// kernel then reports corrupted, as a faulty GPU would.
bool rt_cpu_device_corrupt_result();

// The isa key of KORVEX_CPU_DEVICE (the instruction-set form of the CPU's
// own arithmetic to run), empty when not given.
std::string rt_cpu_device_isa();
// The sieve_isa key: the widest instruction set the sieves' loops may use
// ("x86-64", "avx2", "avx512"), empty when not given.
std::string rt_cpu_device_sieve_isa();

// Counts the reloads of the configuration: a value read from it may be kept
// until this changes.
uint64_t rt_cpu_device_generation();
