// Host side of the GPU sieve tables: the prime count adjustment and the
// construction of pinfo and rowinfo (layout in gpusieve_layout.h).
#pragma once

#include <cstdint>

// Rounds a GPUSievePrimes setting (0 .. 1075000) to a prime count the tables
// can hold, 54 + 256 R; stores R in *rows.
int gpusieve_adjust_primes(int setting, uint32_t* rows);

struct gpusieve_host_tables {
  uint32_t* pinfo;  // 256 reserved words (zero), then the rows
  uint32_t pinfo_bytes;
  uint32_t* rowinfo;  // all of it
  uint32_t rowinfo_bytes;
};

// Builds both tables from the first 54 + 256 rows primes; release with
// gpusieve_free_host_tables. On a host allocation failure its message is
// printed and pinfo or rowinfo is null.
gpusieve_host_tables gpusieve_build_tables(const uint32_t* primes, uint32_t rows);
void gpusieve_free_host_tables(gpusieve_host_tables* tables);
