// The GPU runtime layer over the CUDA runtime (CUDA build): every operation
// is one call of the CUDA runtime, its status returned unchanged.
#include <cuda_runtime.h>

#include <cstdio>

#include "runtime/runtime.h"

// The codes callers compare against have the CUDA runtime's values. (Its
// launch failure has been 719 since runtime 10.1; RT_ERROR_LAUNCH_FAILURE
// keeps runtime 9.0's value, which the CPU device reports.)
static_assert((int)RT_SUCCESS == (int)cudaSuccess);
// rt_error is a plain int and status() only casts, so a differing value would not fail to compile
// elsewhere; callers' comparisons would just stop matching.
static_assert((int)RT_ERROR_INVALID_VALUE == (int)cudaErrorInvalidValue);
static_assert((int)RT_ERROR_MEMORY_ALLOCATION == (int)cudaErrorMemoryAllocation);
static_assert((int)RT_ERROR_INITIALIZATION == (int)cudaErrorInitializationError);
static_assert((int)RT_ERROR_INVALID_CONFIGURATION == (int)cudaErrorInvalidConfiguration);
static_assert((int)RT_ERROR_INVALID_DEVICE == (int)cudaErrorInvalidDevice);
static_assert((int)RT_ERROR_INVALID_RESOURCE_HANDLE == (int)cudaErrorInvalidResourceHandle);
static_assert((int)RT_ERROR_NOT_READY == (int)cudaErrorNotReady);
static_assert((int)RT_DEVICE_SCHEDULE_BLOCKING_SYNC == (int)cudaDeviceScheduleBlockingSync);
// rt_memcpy and rt_memcpy_async cast the copy kind straight through, so these values must agree.
static_assert((int)RT_HOST_TO_DEVICE == (int)cudaMemcpyHostToDevice);
static_assert((int)RT_DEVICE_TO_HOST == (int)cudaMemcpyDeviceToHost);

namespace {

// The handle is the CUDA stream pointer under another type, so nullptr comes out as stream 0, the
// default stream.
cudaStream_t native(rt_stream s) { return reinterpret_cast<cudaStream_t>(s); }
rt_error status(cudaError_t e) { return static_cast<rt_error>(e); }

}  // namespace

// CUDA encodes versions as 1000 * major + 10 * minor, so 10.1 reads as 10010.
rt_error rt_runtime_get_version(int* version) { return status(cudaRuntimeGetVersion(version)); }
rt_error rt_driver_get_version(int* version) { return status(cudaDriverGetVersion(version)); }
// The current device belongs to the calling host thread; another thread has to select it for
// itself.
rt_error rt_set_device(int device) { return status(cudaSetDevice(device)); }

// The record is zeroed before the query, so a failed query leaves zeros and an empty name rather
// than old values.
rt_error rt_get_device_properties(rt_device_prop* prop, int device) {
  if (!prop) return RT_ERROR_INVALID_VALUE;
  *prop = {};
  cudaDeviceProp p;
  const cudaError_t e = cudaGetDeviceProperties(&p, device);
  if (e != cudaSuccess) return status(e);
  // Bounded by the destination's size: a longer name is cut, and the result still ends in a zero
  // byte.
  std::snprintf(prop->name, sizeof prop->name, "%s", p.name);
  prop->major = p.major;
  prop->minor = p.minor;
  prop->maxThreadsPerBlock = p.maxThreadsPerBlock;
  prop->sharedMemPerMultiprocessor = (int)p.sharedMemPerMultiprocessor;
  prop->multiProcessorCount = p.multiProcessorCount;
  prop->memoryBusWidth = p.memoryBusWidth;
  // the clock rates left the properties record in newer runtimes
  cudaDeviceGetAttribute(&prop->clockRate, cudaDevAttrClockRate, device);
  cudaDeviceGetAttribute(&prop->memoryClockRate, cudaDevAttrMemoryClockRate, device);
  return RT_SUCCESS;
}

rt_error rt_set_device_flags(unsigned flags) { return status(cudaSetDeviceFlags(flags)); }
rt_error rt_set_cache_prefer_shared() {
  return status(cudaDeviceSetCacheConfig(cudaFuncCachePreferShared));
}

rt_error rt_stream_create(rt_stream* stream) {
  return status(cudaStreamCreate(reinterpret_cast<cudaStream_t*>(stream)));
}
rt_error rt_stream_destroy(rt_stream stream) { return status(cudaStreamDestroy(native(stream))); }
// RT_ERROR_NOT_READY is the normal answer while work is pending, not a failure.
rt_error rt_stream_query(rt_stream stream) { return status(cudaStreamQuery(native(stream))); }
// Polls the streams in turn without sleeping until one is no longer busy. A stream in error also
// ends the wait with RT_SUCCESS, so the caller must query the streams to learn which one stopped
// and how. count must be at least 1, since only a stream can end the loop.
rt_error rt_stream_wait_any(const rt_stream* streams, int count) {
  for (;;)
    for (int i = 0; i < count; ++i)
      if (cudaStreamQuery(native(streams[i])) != cudaErrorNotReady) return RT_SUCCESS;
}

// Page-locked memory, to be released with rt_free_host and not with free().
rt_error rt_host_alloc(void** ptr, size_t bytes) { return status(cudaHostAlloc(ptr, bytes, 0)); }
rt_error rt_free_host(void* ptr) { return status(cudaFreeHost(ptr)); }
rt_error rt_malloc(void** ptr, size_t bytes) { return status(cudaMalloc(ptr, bytes)); }
// A null pointer is accepted and does nothing.
rt_error rt_free(void* ptr) { return status(cudaFree(ptr)); }

// Fills bytes, so only the low 8 bits of value count.
rt_error rt_memset(void* device_ptr, int value, size_t bytes) {
  return status(cudaMemset(device_ptr, value, bytes));
}
rt_error rt_memcpy(void* dst, const void* src, size_t bytes, rt_copy_kind kind) {
  return status(cudaMemcpy(dst, src, bytes, static_cast<cudaMemcpyKind>(kind)));
}
// May return before the copy is done, so both buffers must stay valid, and the source unchanged,
// until the stream has passed it.
rt_error rt_memcpy_async(void* dst, const void* src, size_t bytes, rt_copy_kind kind,
                         rt_stream stream) {
  return status(
      cudaMemcpyAsync(dst, src, bytes, static_cast<cudaMemcpyKind>(kind), native(stream)));
}
// Blocks until the device's queued work is done, and is where errors of kernels already launched
// can surface.
rt_error rt_device_synchronize() { return status(cudaDeviceSynchronize()); }

// Reading the error this way resets it to success; rt_peek_last_error leaves it in place.
rt_error rt_get_last_error() { return status(cudaGetLastError()); }
rt_error rt_peek_last_error() { return status(cudaPeekAtLastError()); }
const char* rt_get_error_string(rt_error error) {
  return cudaGetErrorString(static_cast<cudaError_t>(error));
}
