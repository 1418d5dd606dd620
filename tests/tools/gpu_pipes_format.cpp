// The calibration kit's host side on made-up clocks: a GPU whose IMAD.HI
// takes two IMAD slots and whose shared-memory atomics take four issue slots.
//   gpu_pipes_format RATES_FILE  -> prints what gpu_pipes prints, writes the file
#include <cstdio>

#include "gpu_pipes_rates.h"

int main(int argc, char** argv) {
  using namespace gpu_pipes;
  if (argc != 2) {
    std::fprintf(stderr, "usage: gpu_pipes_format RATES_FILE\n");
    return 2;
  }
  // thread-instructions per multiprocessor and clock the made-up GPU retires
  const double truth[NUM_OPS] = {64, 32, 32, 64, 64, 48, 16, 32};
  double rate[NUM_OPS];
  for (int i = 0; i < NUM_OPS; ++i)
    rate[i] = rate_from_clocks(
        i, (long long)((double)kThreads * kIters * kStreams * kPerTrip[i] / truth[i]));
  print_measured(stdout, "Made-up GPU", 8, 6, 2, rate);
  if (!write_rates(argv[1], "Made-up GPU", 8, 6, derive(rate))) {
    std::fprintf(stderr, "gpu_pipes_format: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("wrote %s\n", argv[1]);
  return 0;
}
