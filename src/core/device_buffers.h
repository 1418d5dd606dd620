// Device facts, streams and buffers: set up once by the driver (the GPU
// sieve's tables by its set-up), used by the class runs.
#pragma once

#include <cstdint>

#include "core/settings_table.h"
#include "runtime/runtime_types.h"

struct device_buffers {
  int32_t cc_major = 0;
  int32_t cc_minor = 0;
  int32_t shared_mem_per_mp = 0;  // bytes
  int32_t threads_per_grid = 0;   // k offsets per launch

  rt_stream stream[kNumStreamsMax] = {};  // one per num_streams
  uint32_t* h_ktab[kNumStreamsMax + kCpuStreamsMax] =
      {};                                 // pinned k tables, num_streams + cpu_streams
  uint32_t* d_ktab[kNumStreamsMax] = {};  // device k tables, one per stream (CUDA build only)
  uint32_t* h_RES = nullptr;              // pinned result buffer, RES_WORDS words
  uint32_t* d_RES = nullptr;              // device result buffer

  uint32_t gpu_sieve_min_exp = 0;  // smallest exponent the GPU sieve accepts
  uint8_t* d_sieve_bits = nullptr;
  uint8_t* d_pinfo = nullptr;
  int32_t* d_rowinfo = nullptr;
};
