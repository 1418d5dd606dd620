// Calibration kit for the GPU speed model (CUDA build only): measures with
// clock64 the throughput per multiprocessor and clock of the instructions the
// trial-factoring kernels are made of, writes the rates file tools/gpu_model.py
// reads, and prints the model's table with the assumed and the measured rates
// side by side.
//
//   gpu_pipes [rates.json] [korvex binary]
//
// Every thread runs 8 independent streams of one instruction (no stream waits
// for another), a block of 1024 threads per multiprocessor; the rate is the
// thread-instructions the multiprocessor retired per clock.
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <cuda_runtime.h>

#include "gpu_pipes_rates.h"

namespace {

using namespace gpu_pipes;

template <int OP>
__device__ __forceinline__ void step(uint32_t (&v)[kStreams], uint32_t k, uint32_t* shared) {
#pragma unroll
  for (int s = 0; s < kStreams; ++s) {
    uint32_t& x = v[s];
    if (OP == IMAD) asm volatile("mad.lo.u32 %0, %0, %1, %0;" : "+r"(x) : "r"(k));
    if (OP == IMAD_HI) asm volatile("mul.hi.u32 %0, %0, %1;" : "+r"(x) : "r"(k));
    if (OP == IMAD_WIDE) {
      uint64_t w;
      asm volatile("mul.wide.u32 %0, %1, %2;" : "=l"(w) : "r"(x), "r"(k));
      x = (uint32_t)w ^ (uint32_t)(w >> 32);  // a LOP3 beside it, on the other pipe
    }
    if (OP == IADD3_CARRY)
      asm volatile("{\n\t.reg .u32 t;\n\tadd.cc.u32 t, %0, %1;\n\taddc.u32 %0, %0, t;\n\t}"
                   : "+r"(x)
                   : "r"(k));
    if (OP == LOP3) asm volatile("lop3.b32 %0, %0, %1, %0, 0x96;" : "+r"(x) : "r"(k));
    if (OP == SHF) asm volatile("shf.l.wrap.b32 %0, %0, %1, 7;" : "+r"(x) : "r"(k));
    if (OP == I2F_F2I) {
      float f;
      asm volatile("cvt.rn.f32.u32 %0, %1;" : "=f"(f) : "r"(x));
      asm volatile("cvt.rzi.u32.f32 %0, %1;" : "=r"(x) : "f"(f));
    }
    if (OP == ATOMS) atomicAnd(&shared[(x + s * 33) & 1023], k);
  }
}

template <int OP>
__global__ void __launch_bounds__(kThreads)
    pipe_kernel(uint32_t k, uint32_t* out, long long* clocks) {
  __shared__ uint32_t shared[1024];
  shared[threadIdx.x] = ~0u;
  uint32_t v[kStreams];
  for (int s = 0; s < kStreams; ++s) v[s] = threadIdx.x * 7 + s;
  __syncthreads();
  const long long t0 = clock64();
  for (int i = 0; i < kIters; ++i) step<OP>(v, k, shared);
  __syncthreads();
  const long long t1 = clock64();
  uint32_t sum = 0;
  for (int s = 0; s < kStreams; ++s) sum ^= v[s];
  out[blockIdx.x * kThreads + threadIdx.x] = sum ^ shared[threadIdx.x];
  if (threadIdx.x == 0) clocks[blockIdx.x] = t1 - t0;
}

template <int OP>
double measure(int sms) {
  uint32_t* out;
  long long* clocks;
  cudaMalloc(&out, sizeof(uint32_t) * kThreads * sms);
  cudaMalloc(&clocks, sizeof(long long) * sms);
  pipe_kernel<OP><<<sms, kThreads>>>(0x9E3779B9u, out, clocks);  // warm-up
  pipe_kernel<OP><<<sms, kThreads>>>(0x9E3779B9u, out, clocks);
  long long host[1024];
  cudaMemcpy(host, clocks, sizeof(long long) * (sms < 1024 ? sms : 1024), cudaMemcpyDeviceToHost);
  cudaFree(out);
  cudaFree(clocks);
  // the fastest block: one alone on its multiprocessor (a block that shared
  // one with another would take twice as long)
  long long best = 0;
  for (int b = 0; b < sms && b < 1024; ++b) best = best == 0 || host[b] < best ? host[b] : best;
  return rate_from_clocks(OP, best);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "gpu_rates.json";
  const char* korvex = argc > 2 ? argv[2] : "./korvex";
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, 0) != cudaSuccess) {
    std::fprintf(stderr, "gpu_pipes: no CUDA device\n");
    return 1;
  }
  const int sms = prop.multiProcessorCount;
  double rate[NUM_OPS] = {measure<IMAD>(sms),        measure<IMAD_HI>(sms), measure<IMAD_WIDE>(sms),
                          measure<IADD3_CARRY>(sms), measure<LOP3>(sms),    measure<SHF>(sms),
                          measure<I2F_F2I>(sms),     measure<ATOMS>(sms)};
  if (cudaGetLastError() != cudaSuccess) {
    std::fprintf(stderr, "gpu_pipes: a measuring kernel failed\n");
    return 1;
  }
  print_measured(stdout, prop.name, prop.major, prop.minor, sms, rate);
  if (!write_rates(path, prop.name, prop.major, prop.minor, derive(rate))) {
    std::fprintf(stderr, "gpu_pipes: cannot write %s\n", path);
    return 1;
  }
  std::printf("wrote %s\n\n", path);
  const std::string cmd = std::string("python3 \"" KORVEX_SOURCE_DIR "/tools/gpu_model.py\" \"") +
                          korvex + "\" --arch " + std::to_string(prop.major * 10 + prop.minor) +
                          " --compare \"" + path + "\"";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
