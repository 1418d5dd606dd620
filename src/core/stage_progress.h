// Progress and timing of the stage: the statistics of the last class run
// (written by the class runs), the counters of the class loop, the CPU
// sieve's adjusted prime count and the texts of the progress line.
#pragma once

#include <cstdint>

struct stage_progress {
  char progress_header[256] = "";  // from korvex.ini
  char progress_format[256] = "";  // from korvex.ini

  int32_t sieve_primes = 0;        // CPU sieve primes now; the class runs adjust it
  int32_t sieve_primes_limit = 0;  // ceiling of the adjustment

  int32_t class_number = 0;
  int32_t class_grids = 0;
  uint64_t class_time = 0;  // ms, at least 1 after a class run
  uint64_t total_time = 0;  // ms spent on the stage
  float cpu_wait = 0;       // percent; -1 not measured, -2 GPU-sieve class run
  int32_t header_countdown = 0;
  int32_t classes_done = 0;
  double ghz_days = 0;
  char kernel_name[32] = "";
};
