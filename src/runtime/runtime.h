// The GPU runtime layer: every operation korvex needs from the GPU runtime,
// under korvex's own names. Two implementations exist behind this header:
// thin wrappers over the CUDA runtime (CUDA build) and the CPU device, which
// runs the same kernel code on the CPU's cores (default build).
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "runtime/dialect.h"
#include "runtime/runtime_types.h"

// error codes: the CUDA runtime's values (launch failure as in runtime 9.0;
// the CUDA build passes its runtime's own codes through unchanged)
enum : rt_error {
  RT_SUCCESS = 0,
  RT_ERROR_INVALID_VALUE = 1,
  RT_ERROR_MEMORY_ALLOCATION = 2,
  RT_ERROR_INITIALIZATION = 3,
  RT_ERROR_LAUNCH_FAILURE = 4,
  RT_ERROR_INVALID_CONFIGURATION = 9,
  RT_ERROR_INVALID_DEVICE = 101,
  RT_ERROR_INVALID_RESOURCE_HANDLE = 400,
  RT_ERROR_NOT_READY = 600,
};

struct rt_device_prop {
  char name[256];
  int major, minor;
  int maxThreadsPerBlock;
  int sharedMemPerMultiprocessor;  // bytes
  int multiProcessorCount;
  int clockRate;        // kHz
  int memoryClockRate;  // kHz
  int memoryBusWidth;   // bits
};

struct rt_dim {
  unsigned x;
};

enum rt_copy_kind { RT_HOST_TO_DEVICE = 1, RT_DEVICE_TO_HOST = 2 };

#define RT_DEVICE_SCHEDULE_BLOCKING_SYNC 4

rt_error rt_runtime_get_version(int* version);
rt_error rt_driver_get_version(int* version);
rt_error rt_set_device(int device);
rt_error rt_get_device_properties(rt_device_prop* prop, int device);
rt_error rt_set_device_flags(unsigned flags);
rt_error rt_set_cache_prefer_shared();

rt_error rt_stream_create(rt_stream* stream);
rt_error rt_stream_destroy(rt_stream stream);
rt_error rt_stream_query(rt_stream stream);  // RT_SUCCESS when idle, RT_ERROR_NOT_READY when busy
// Returns once one of the `count` streams has no work left (its status is then
// what rt_stream_query says): the host's wait for a free stream. The CPU
// device blocks; the CUDA build polls.
rt_error rt_stream_wait_any(const rt_stream* streams, int count);

rt_error rt_host_alloc(void** ptr, size_t bytes);  // pinned host memory
rt_error rt_free_host(void* ptr);
rt_error rt_malloc(void** ptr, size_t bytes);  // device memory
rt_error rt_free(void* ptr);

rt_error rt_memset(void* device_ptr, int value, size_t bytes);
rt_error rt_memcpy(void* dst, const void* src, size_t bytes, rt_copy_kind kind);
rt_error rt_memcpy_async(void* dst, const void* src, size_t bytes, rt_copy_kind kind,
                         rt_stream stream);
rt_error rt_device_synchronize();

rt_error rt_get_last_error();   // returns and clears the last error
rt_error rt_peek_last_error();  // returns it without clearing
const char* rt_get_error_string(rt_error error);

// Kernel launch: grid of grid.x blocks of block.x threads, dynamic shared
// memory in bytes, on a stream (nullptr = default stream). Asynchronous.
// A refused configuration returns non-zero and launches nothing.
#if defined(KORVEX_CUDA) && defined(__CUDACC__)
#include <cuda_runtime.h>
// The launch's own status: an earlier error still waiting to be read does
// not make this launch look failed (it stays the last error).
template <typename... P, typename... A>
rt_error rt_launch(void (*kernel)(P...), rt_dim grid, rt_dim block, size_t shared_bytes,
                   rt_stream stream, A... args) {
  std::tuple<P...> params(static_cast<P>(args)...);
  return std::apply(
      [&](P&... p) {
        void* argv[] = {static_cast<void*>(&p)..., nullptr};
        return static_cast<rt_error>(
            cudaLaunchKernel(reinterpret_cast<const void*>(kernel), dim3(grid.x), dim3(block.x),
                             argv, shared_bytes, reinterpret_cast<cudaStream_t>(stream)));
      },
      params);
}
#elif !defined(KORVEX_CUDA)
#include <functional>
// CPU device: the block function runs once per block with kx_ctx set.
rt_error rt_launch_blocks(std::function<void()> block_function, rt_dim grid, rt_dim block,
                          size_t shared_bytes, rt_stream stream);
template <typename... P, typename... A>
rt_error rt_launch(void (*kernel)(P...), rt_dim grid, rt_dim block, size_t shared_bytes,
                   rt_stream stream, A... args) {
  std::tuple<P...> params(static_cast<P>(args)...);
  return rt_launch_blocks([kernel, params]() { std::apply(kernel, params); }, grid, block,
                          shared_bytes, stream);
}
#endif
