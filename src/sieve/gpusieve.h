// The GPU sieve: host set-up and the launches of its three kernels.
#pragma once

#include <cstdint>

#include "runtime/runtime_types.h"

struct run_settings;
struct device_buffers;

// Outcome of the set-up; its message is printed already.
enum class gpusieve_status {
  ok,
  host_allocation_failed,  // on standard output
  device_failed,           // a device allocation or copy, on standard error
};

// Replaces settings->gpu_sieve_primes by the count the tables hold; sets
// device->gpu_sieve_min_exp and the sieve's device buffers.
gpusieve_status gpusieve_setup(run_settings* settings, device_buffers* device);
// the first n primes; false (after its message) when out of memory
bool tiny_soe(uint32_t n, uint32_t* out);
// Each launches its kernel and waits for the device; returns the first error.
rt_error gpusieve_init_exponent(const device_buffers& device, uint32_t exponent);
rt_error gpusieve_init_class(const device_buffers& device, uint32_t exponent, uint64_t k_start);
// CalcBitToClear for a later segment starting at k_base
rt_error gpusieve_next_segment(const device_buffers& device, uint32_t exponent, uint64_t k_base);
// SegSieve over `bits` positions, never past the sieve's gpu_sieve_size bits
rt_error gpusieve_segment(const run_settings& settings, const device_buffers& device,
                          uint32_t bits);
uint32_t gpusieve_rows();  // R
// Releases the device buffers and returns the module to its initial state
// (a later gpusieve_setup builds everything anew).
void gpusieve_free(device_buffers* device);

// bytes uploaded to d_pinfo and d_rowinfo by the last set-up
uint32_t gpusieve_pinfo_bytes();
uint32_t gpusieve_rowinfo_bytes();
