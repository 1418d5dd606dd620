// The instruction-set forms of cpu_mersenne_divides, for its dispatcher, the
// tests (every form against GMP) and the benchmarks.
#pragma once

#include <cstdint>
#include <span>

struct cpu_pow2_variant {
  const char* name;     // the isa key of KORVEX_CPU_DEVICE and the start-up report's name
  bool (*supported)();  // this CPU has its instructions
  // as cpu_mersenne_divides
  uint32_t (*divides)(uint32_t exponent, const unsigned __int128* q, unsigned n);
};

// every form built in, slowest first; the first is supported by every x86-64 CPU
std::span<const cpu_pow2_variant* const> cpu_pow2_variants();

// The form cpu_mersenne_divides runs now.
const cpu_pow2_variant& cpu_pow2_current();
