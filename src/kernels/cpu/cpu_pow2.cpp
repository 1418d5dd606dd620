// Choice of the form of cpu_mersenne_divides: the isa key of
// KORVEX_CPU_DEVICE when it names a form this CPU supports, else the fastest
// supported one. Made again after each reload of the device's configuration.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "kernels/cpu/cpu_pow2.h"
#include "kernels/cpu/cpu_pow2_variants.h"
#include "runtime/cpu_device.h"

extern const cpu_pow2_variant cpu_pow2_x86_64, cpu_pow2_bmi2, cpu_pow2_avx2, cpu_pow2_avx2_adx,
    cpu_pow2_avx512_ifma;

namespace {

const cpu_pow2_variant* const kVariants[] = {&cpu_pow2_x86_64, &cpu_pow2_bmi2, &cpu_pow2_avx2,
                                             &cpu_pow2_avx2_adx, &cpu_pow2_avx512_ifma};
constexpr unsigned kCount = sizeof kVariants / sizeof kVariants[0];

// the variant's index in the low byte, the configuration generation above it
std::atomic<uint64_t> chosen{~0ull};
std::mutex choosing;

unsigned choose() {
  unsigned best = 0;
  for (unsigned i = 0; i < kCount; ++i)
    if (kVariants[i]->supported()) best = i;
  const std::string wanted = rt_cpu_device_isa();
  if (wanted.empty()) return best;
  for (unsigned i = 0; i < kCount; ++i)
    if (wanted == kVariants[i]->name && kVariants[i]->supported()) return i;
  std::fprintf(stderr, "korvex CPU device: isa=%s is not available here, using %s\n",
               wanted.c_str(), kVariants[best]->name);
  return best;
}

}  // namespace

const cpu_pow2_variant& cpu_pow2_current() {
  const uint64_t generation = rt_cpu_device_generation();
  uint64_t c = chosen.load(std::memory_order_acquire);
  if ((c >> 8) != generation) {
    std::lock_guard lock(choosing);
    c = chosen.load(std::memory_order_relaxed);
    if ((c >> 8) != generation) {
      c = generation << 8 | choose();
      chosen.store(c, std::memory_order_release);
    }
  }
  return *kVariants[c & 0xFF];
}

std::span<const cpu_pow2_variant* const> cpu_pow2_variants() { return kVariants; }

uint32_t cpu_mersenne_divides(uint32_t exponent, const unsigned __int128* q, unsigned n) {
  return cpu_pow2_current().divides(exponent, q, n);
}

uint32_t cpu_mersenne_divides_k(uint32_t exponent, uint64_t k_base, const uint32_t* k_index,
                                unsigned n) {
  return cpu_pow2_current().divides_k(exponent, k_base, k_index, n);
}

const char* cpu_pow2_variant_name() { return cpu_pow2_current().name; }
