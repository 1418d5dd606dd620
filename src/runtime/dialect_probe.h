// A small kernel that uses every feature of the kernel dialect (host+device
// functions, block and thread indices, static and dynamic shared memory,
// values kept per thread across a barrier, a tree reduction, atomics), and
// the host side that runs it and checks every output word.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"

// A host+device function: the kernel and the host check both call it.
KX_HD uint32_t probe_mix(uint32_t x) {
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return x;
}

// Input word i of the probe's test pattern.
inline uint32_t probe_input(uint32_t i) { return probe_mix(i + 0x9E3779B9u) & 0xFFFFu; }

// The device buffers of one probe launch (blocks × threads words each,
// block_sums one word per block).
struct probe_buffers {
  const uint32_t* in;
  uint32_t* swapped;     // per thread t: in[dim-1-t] of its block + mix(in[(t+1) % dim])
  uint32_t* block_sums;  // per block: sum of its inputs
  uint32_t* total;       // one word: sum of all inputs, by atomic adds
  uint32_t* visits;      // one word: one atomic increment per thread
};

// Launches the probe; threads must be a power of two (the tree reduction).
rt_error probe_launch(const probe_buffers& b, unsigned blocks, unsigned threads, rt_stream stream);

// Allocates the buffers, runs the probe on `stream` and compares every
// output with the host's own computation. Returns the number of wrong
// words, or -1 when a runtime call failed.
long dialect_probe_check(unsigned blocks, unsigned threads, rt_stream stream);
