// The calibration kit's arithmetic, apart from the GPU: thread-instructions
// per multiprocessor and clock from a block's clocks, the speed model's rates
// derived from them, the printed figures and the rates file that
// tools/gpu_model.py reads. bench/gpu_pipes.cu measures the clocks;
// tests/tools/gpu_pipes_format.cpp (CPU build) feeds it known clocks.
#pragma once

#include <cstdio>
#include <string>

namespace gpu_pipes {

constexpr int kThreads = 1024, kIters = 4096, kStreams = 8;

enum op { IMAD, IMAD_HI, IMAD_WIDE, IADD3_CARRY, LOP3, SHF, I2F_F2I, ATOMS, NUM_OPS };
inline const char* const kNames[NUM_OPS] = {"IMAD", "IMAD.HI", "IMAD.WIDE", "IADD3 with carry",
                                            "LOP3", "SHF",     "I2F/F2I",   "ATOMS"};
// instructions per thread and loop trip of one op (I2F/F2I counts the pair
// as two conversions; IADD3 with carry two adds)
constexpr double kPerTrip[NUM_OPS] = {1, 1, 1, 2, 1, 1, 2, 1};

// four schedulers, one instruction each per clock; the FP32 pipe is not
// measured (the kernels barely use it)
constexpr double kIssue = 128, kFp32 = 128;

// thread-instructions per clock of one block of kThreads alone on its
// multiprocessor that ran op's streams in `clocks`
inline double rate_from_clocks(int op, long long clocks) {
  return (double)kThreads * kIters * kStreams * kPerTrip[op] / (double)clocks;
}

// the model's pipes and slot counts (tools/gpu_rates.json)
struct model_rates {
  double issue, imad, alu, fp32, cvt;
  double imad_wide_slots, imad_hi_slots, atoms_slots;
};

inline model_rates derive(const double rate[NUM_OPS]) {
  double alu = rate[IADD3_CARRY];  // the slowest of the ALU's ops
  if (rate[LOP3] < alu) alu = rate[LOP3];
  if (rate[SHF] < alu) alu = rate[SHF];
  return {kIssue,
          rate[IMAD],
          alu,
          kFp32,
          rate[I2F_F2I],
          rate[IMAD] / rate[IMAD_WIDE],
          rate[IMAD] / rate[IMAD_HI],
          kIssue / rate[ATOMS]};
}

inline void print_measured(std::FILE* out, const char* device, int major, int minor, int sms,
                           const double rate[NUM_OPS]) {
  std::fprintf(out,
               "%s (sm_%d%d, %d multiprocessors): thread-instructions per multiprocessor and "
               "clock\n",
               device, major, minor, sms);
  for (int i = 0; i < NUM_OPS; ++i) std::fprintf(out, "  %-18s %8.2f\n", kNames[i], rate[i]);
}

// Writes the rates file (through a temporary beside it, so that a failed
// write leaves the old file whole); false when it cannot be written.
inline bool write_rates(const std::string& path, const char* device, int major, int minor,
                        const model_rates& m) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  const int n = std::fprintf(
      f,
      "{\n  \"source\": \"measured by gpu_pipes on %s (sm_%d%d)\",\n"
      "  \"per_sm_clock\": {\"issue\": %.2f, \"imad\": %.2f, \"alu\": %.2f, \"fp32\": %.2f, "
      "\"cvt\": %.2f},\n"
      "  \"imad_wide_slots\": %.3f,\n  \"imad_hi_slots\": %.3f,\n  \"atoms_slots\": %.3f\n}\n",
      device, major, minor, m.issue, m.imad, m.alu, m.fp32, m.cvt, m.imad_wide_slots,
      m.imad_hi_slots, m.atoms_slots);
  const bool ok = n > 0 && std::fflush(f) == 0 && !std::ferror(f);
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace gpu_pipes
