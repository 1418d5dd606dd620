// The instruction-set forms of cpu_mersenne_divides, for its dispatcher, the
// tests (every form against GMP) and the benchmarks.
#pragma once

#include <cstdint>
#include <span>

#include "core/params.h"
#include "kernels/cpu/cpu_pow2.h"

struct cpu_pow2_variant {
  const char* name;     // the isa key of KORVEX_CPU_DEVICE and the start-up report's name
  bool (*supported)();  // this CPU has its instructions
  // as cpu_mersenne_divides
  uint64_t (*divides)(uint32_t exponent, const unsigned __int128* q, unsigned n);
  // as cpu_mersenne_divides_k
  uint64_t (*divides_k)(uint32_t exponent, uint64_t k_base, const uint32_t* k_index, unsigned n);
};

// every form built in, slowest first; the first is supported by every x86-64 CPU
std::span<const cpu_pow2_variant* const> cpu_pow2_variants();

// The form cpu_mersenne_divides runs now.
const cpu_pow2_variant& cpu_pow2_current();

// q[i] = 2 k exponent + 1, k = k_base + k_index[i] NUM_CLASSES, for i < n
// <= 64; bit i of the result is set where 1 < q[i] < 2^96, and q[i] is 3
// where it is not (a q every form takes; its answer is to be masked off).
inline uint64_t candidates_of_k(uint32_t exponent, uint64_t k_base, const uint32_t* k_index,
                                unsigned n, unsigned __int128* q) {
  uint64_t tested = 0;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned __int128 k = (unsigned __int128)k_base + (uint64_t)k_index[i] * NUM_CLASSES;
    const unsigned __int128 x = 2 * k * exponent + 1;  // k < 2^65: no overflow
    const bool fits = k != 0 && (x >> 96) == 0;
    q[i] = fits ? x : 3;
    tested |= (uint64_t)fits << i;
  }
  return tested;
}

// the first n bits of a call's mask
constexpr uint64_t lanes_below(unsigned n) { return n < 64 ? (1ull << n) - 1 : ~0ull; }

// A call's mask from groups of at most G candidates: group(first, left)
// returns the bits of candidates first .. first + left - 1 (bits past left
// are ignored).
template <unsigned G, typename Group>
inline uint64_t mask_of_groups(unsigned n, Group&& group) {
  uint64_t found = 0;
  for (unsigned first = 0; first < n; first += G) {
    const unsigned left = n - first < G ? n - first : G;
    found |= ((uint64_t)group(first, left) & lanes_below(left)) << first;
  }
  return found;
}

// divides_k of a form that tests q: the candidates formed one by one
template <uint64_t (*Divides)(uint32_t, const unsigned __int128*, unsigned)>
uint64_t divides_k_by_q(uint32_t exponent, uint64_t k_base, const uint32_t* k_index, unsigned n) {
  unsigned __int128 q[kCpuPow2MaxCandidates];
  const uint64_t tested = candidates_of_k(exponent, k_base, k_index, n, q);
  return Divides(exponent, q, n) & tested;
}
