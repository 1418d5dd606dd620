// The CPU device's run of the kernels the PTX interpreter compares bit for
// bit: the GPU sieve's three kernels for one exponent and class, and the
// dialect probe. Writes each buffer as "name bytes\n" and its raw bytes.
//   ptx_reference sieve GPU_SIEVE_PRIMES EXPONENT K_BASE BITS OUT
//   ptx_reference probe BLOCKS THREADS OUT
//   ptx_reference gs-shared GPU_SIEVE_PRIMES PROCESS_BITS   (prints the class run's bytes)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/run_record.h"
#include "engine/class_run.h"
#include "runtime/dialect_probe.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve.h"
#include "sieve/gpusieve_kernels.h"

namespace {

struct dump {
  FILE* f;
  explicit dump(const char* path) : f(std::fopen(path, "wb")) {
    if (!f) {
      std::perror(path);
      std::exit(2);
    }
  }
  ~dump() { std::fclose(f); }
  void device(const char* name, const void* d, size_t bytes) {
    std::vector<unsigned char> host(bytes);
    if (rt_memcpy(host.data(), d, bytes, RT_DEVICE_TO_HOST) != RT_SUCCESS) {
      std::fprintf(stderr, "copy of %s failed\n", name);
      std::exit(2);
    }
    std::fprintf(f, "%s %zu\n", name, bytes);
    std::fwrite(host.data(), 1, bytes, f);
  }
  void value(const char* name, uint64_t v) {
    std::fprintf(f, "%s %llu\n", name, (unsigned long long)v);
  }
};

void check(rt_error e, const char* what) {
  if (e != RT_SUCCESS) {
    std::fprintf(stderr, "%s: %s\n", what, rt_get_error_string(e));
    std::exit(2);
  }
}

int sieve(int primes, uint32_t exponent, uint64_t k_base, uint32_t bits, const char* out) {
  run_record m{};
  m.settings.gpu_sieve_primes = primes;
  m.settings.gpu_sieve_size = (int32_t)((bits + (1u << 20) - 1) >> 20 << 20);
  m.settings.verbosity = 0;
  if (gpusieve_setup(&m.settings, &m.device) != gpusieve_status::ok) return 2;
  dump d(out);
  d.value("primes", (uint64_t)m.settings.gpu_sieve_primes);
  d.value("rows", gpusieve_rows());
  d.device("rowinfo_uploaded", m.device.d_rowinfo, gpusieve_rowinfo_bytes());
  d.device("pinfo_uploaded", m.device.d_pinfo, gpusieve_pinfo_bytes());
  check(gpusieve_init_exponent(m.device, exponent), "CalcModularInverses");
  d.device("rowinfo", m.device.d_rowinfo, gpusieve_rowinfo_bytes());
  check(gpusieve_init_class(m.device, exponent, k_base), "CalcBitToClear");
  d.device("pinfo", m.device.d_pinfo, gpusieve_pinfo_bytes());
  check(gpusieve_segment(m.settings, m.device, bits), "SegSieve");
  const uint32_t sieved = (bits + GS_BLOCK_BITS - 1) / GS_BLOCK_BITS * GS_BLOCK_BITS;
  d.device("bits", m.device.d_sieve_bits, sieved / 8);
  gpusieve_free(&m.device);
  return 0;
}

int probe(unsigned blocks, unsigned threads, const char* out) {
  const size_t n = (size_t)blocks * threads;
  std::vector<uint32_t> in(n);
  for (size_t i = 0; i < n; ++i) in[i] = probe_input((uint32_t)i);
  uint32_t *d_in, *d_swapped, *d_sums, *d_counters;
  check(rt_malloc((void**)&d_in, n * 4), "malloc");
  check(rt_malloc((void**)&d_swapped, n * 4), "malloc");
  check(rt_malloc((void**)&d_sums, blocks * 4), "malloc");
  check(rt_malloc((void**)&d_counters, 8), "malloc");
  check(rt_memcpy(d_in, in.data(), n * 4, RT_HOST_TO_DEVICE), "copy");
  check(rt_memset(d_counters, 0, 8), "memset");
  check(probe_launch(probe_buffers{d_in, d_swapped, d_sums, d_counters, d_counters + 1}, blocks,
                     threads, nullptr),
        "probe");
  check(rt_device_synchronize(), "synchronize");
  dump d(out);
  d.device("in", d_in, n * 4);
  d.device("swapped", d_swapped, n * 4);
  d.device("block_sums", d_sums, blocks * 4);
  d.device("counters", d_counters, 8);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The interpreter runs what a GPU runs, so the reference is the CPU device's
  // run of the same kernels (the GPU arithmetic), not its CPU-shaped sieve.
  const char* config = std::getenv("KORVEX_CPU_DEVICE");
  setenv("KORVEX_CPU_DEVICE", (std::string(config ? config : "") + ",flavour=shared").c_str(), 1);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "sieve" && argc == 7)
    return sieve(std::atoi(argv[2]), (uint32_t)std::strtoul(argv[3], nullptr, 10),
                 std::strtoull(argv[4], nullptr, 10), (uint32_t)std::strtoul(argv[5], nullptr, 10),
                 argv[6]);
  if (what == "probe" && argc == 5)
    return probe((unsigned)std::atoi(argv[2]), (unsigned)std::atoi(argv[3]), argv[4]);
  if (what == "gs-shared" && argc == 4) {
    std::printf("%u\n", gs_dynamic_shared_bytes(std::atoi(argv[2]),
                                                (uint32_t)std::strtoul(argv[3], nullptr, 10)));
    return 0;
  }
  std::fprintf(stderr,
               "usage: ptx_reference sieve PRIMES EXPONENT K_BASE BITS OUT | probe BLOCKS THREADS "
               "OUT | gs-shared PRIMES PROCESS_BITS\n");
  return 2;
}
