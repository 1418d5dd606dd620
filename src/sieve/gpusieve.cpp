// The GPU sieve's host side: prime count adjustment, table construction and
// upload, and the launches of its kernels.
#include "sieve/gpusieve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/device_buffers.h"
#include "core/run_settings.h"
#include "core/settings_table.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve_kernels.h"
#include "sieve/gpusieve_layout.h"
#include "sieve/gpusieve_tables.h"

#if !defined(KORVEX_CUDA)
#include "runtime/cpu_device.h"
#include "sieve/gpusieve_cpu.h"
#endif

namespace {

// Makes gpusieve_setup a one-time step until gpusieve_free clears it.
bool gpusieve_ready = false;
uint32_t gpu_sieve_rows = 0;
// The exponent whose inverses d_rowinfo holds; 0 stands for none yet.
uint32_t inverses_exponent = 0;
uint32_t pinfo_bytes_uploaded = 0;
uint32_t rowinfo_bytes_uploaded = 0;

#if !defined(KORVEX_CUDA)
// The CPU device sieves with the CPU's form (gpusieve_cpu.h) unless its
// kernels run the GPU's arithmetic (flavour=shared): then it runs what a GPU
// runs. The form of a segment is chosen where its first positions are.
uint32_t* d_cpu_primes = nullptr;
// Built over the memory of d_cpu_primes, so the two are cleared together.
gs_cpu_primes cpu_primes{};
// Written when first positions are computed and read by gpusieve_segment, so both steps of a
// segment use the same form even if the flavour changes in between.
bool segment_cpu_form = false;
#endif

constexpr int GPU_SIEVE_PRIMES_SETTING_MAX = setting("GPUSievePrimes").hi;

const char* file_name_only(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// false after the report of a failed device allocation or copy
bool runtime_ok(rt_error error, const char* file, int line) {
  if (error == RT_SUCCESS) return true;
  // Flushing stdout first keeps the error after the output that led up to it.
  std::fflush(stdout);
  std::fprintf(stderr, "%s(%i) : CUDA Runtime API error %d: %s.\n", file_name_only(file), line,
               (int)error, rt_get_error_string(error));
  return false;
}
// A macro so that __FILE__ and __LINE__ name the failing call, not this helper.
#define GS_OK(call) runtime_ok((call), __FILE__, __LINE__)

// zeroed; null after printing `message` when out of memory
void* host_alloc(size_t bytes, const char* message) {
  // calloc may return null for zero bytes; asking for at least one keeps null meaning out of
  // memory.
  void* p = std::calloc(bytes ? bytes : 1, 1);
  if (p == nullptr) std::printf("%s", message);
  return p;
}

// Accepts 0, 1, 4, 7 and so on to 25, then 27, 30 to 48, then 49, 53 to 317, then 318, 322 and on
// in steps of 4. The std::min calls switch a range's test off above its end: for r = 30 the first
// test sees 25 and passes, and the second sees 30 - 26 = 4, which leaves 1 modulo 3.
bool acceptable_rows(uint32_t r) {
  return (r <= 1 || (std::min(r, 25u) - 1) % 3 == 0) && r != 26 &&
         (r <= 26 || (std::min(r, 48u) - 26) % 3 == 1) && (r <= 48 || std::min(r, 317u) % 4 == 1) &&
         (r <= 317 || (r - 317) % 4 == 1);
}

// The cast truncates, so the result is one below the nearest integer to 2^32 / p: for p = 5,
// 858993459.2 - 0.5 gives 858993458.
uint32_t recip_floor_minus_half(uint32_t p) { return (uint32_t)(4294967296.0 / p - 0.5); }

// the reciprocal whose differences a follower word stores
uint32_t follower_recip(const gs_delta_group& group, uint32_t p) {
  // 0xFFFFFFFF / p is one less than 2^32 / p rounded up for an odd prime; that constant drops out
  // because only differences of two such values are stored.
  return group.ceil_recip ? 0xFFFFFFFFu / p : recip_floor_minus_half(p);
}

// the launch's error, else the wait's
rt_error launched_and_waited(rt_error launch) {
  // Waits even after a failed launch, so no earlier work is still running on return. The launch's
  // own error takes precedence over the wait's.
  const rt_error wait = rt_device_synchronize();
  return launch != RT_SUCCESS ? launch : wait;
}

// Computes where each sieving prime first hits the segment starting at k_base. It needs the
// inverses from gpusieve_init_exponent in d_rowinfo, and must run before gpusieve_segment.
rt_error launch_bit_to_clear(const device_buffers& device, uint32_t exponent, uint64_t k_base) {
  const int96 k = {(uint32_t)k_base, (uint32_t)(k_base >> 32), 0};
#if !defined(KORVEX_CUDA)
  // Decided afresh for each segment. The CPU form's block count is rounded up so that a last,
  // partly filled group of GS_THREADS primes is covered too.
  segment_cpu_form = rt_cpu_device_fast_path();
  if (segment_cpu_form)
    return launched_and_waited(
        rt_launch(CpuSieveFirstPositions, rt_dim{(cpu_primes.count + GS_THREADS - 1) / GS_THREADS},
                  rt_dim{GS_THREADS}, 0, nullptr, exponent, k, device.d_rowinfo, cpu_primes));
#endif
  return launched_and_waited(rt_launch(CalcBitToClear, rt_dim{gpu_sieve_rows + 1},
                                       rt_dim{GS_THREADS}, 0, nullptr, exponent, k,
                                       device.d_rowinfo, device.d_pinfo));
}

}  // namespace

// Turns the setting into a prime count of 54 + 256 * rows with an acceptable row count. It rounds
// down to a whole row first, then up to the next accepted count, so the result can exceed the
// setting: 1500 gives 5 rows, 5 and 6 are refused, and 7 rows make 1846 primes.
int gpusieve_adjust_primes(int setting, uint32_t* rows) {
  int g = std::clamp(setting, 0, GPU_SIEVE_PRIMES_SETTING_MAX);
  // Below 54 the start is -202, whose unsigned row number, 16777215, is refused; the next step
  // gives 54 primes and 0 rows.
  g = g < 54 ? -202 : 54 + 256 * ((g - 54) / 256);
  uint32_t r;
  while (!acceptable_rows(r = (uint32_t)(g - 54) / 256)) g += 256;
  *rows = r;
  return g;
}

// Writes the first n primes to out, which must have room for n. The flags cover the odd numbers
// below 40n, and false means that the flags could not be allocated.
bool tiny_soe(uint32_t n, uint32_t* out) {
  if (n == 0) return true;
  const size_t flag_count = 20 * (size_t)n;  // flag t stands for 2t + 1
  uint8_t* flags = static_cast<uint8_t*>(std::malloc(flag_count));
  if (flags == nullptr) {
    std::printf("error allocating tiny_soe flags\n");
    return false;
  }
  std::memset(flags, 1, flag_count);
  uint32_t count = 0;
  out[count++] = 2;
  // Flags below s reach numbers up to about 2 * sqrt(40n), beyond the sqrt(40n) needed to cross
  // out every composite, so the second loop only collects.
  const size_t s = (size_t)std::sqrt(40.0 * n);
  size_t t = 1;
  for (; t < s && count < n; ++t) {
    if (!flags[t]) continue;
    const size_t p = 2 * t + 1;
    out[count++] = (uint32_t)p;
    // Index t + p stands for 3p, and a step of p in the index is 2p in value, so only odd
    // multiples are visited: for p = 3, indexes 4, 7, 10 are 9, 15, 21.
    for (size_t u = t + p; u < flag_count; u += p) flags[u] = 0;
  }
  for (; count < n && t < flag_count; ++t)
    if (flags[t]) out[count++] = (uint32_t)(2 * t + 1);
  std::free(flags);
  return true;
}

// Lays out the primes for the sieve kernels: pinfo holds the row data, rowinfo describes each row
// and lists the primes. P must hold d primes. The caller owns both arrays and frees them even when
// one is null, since pinfo may exist without rowinfo.
gpusieve_host_tables gpusieve_build_tables(const uint32_t* P, uint32_t rows) {
  const uint32_t d = GS_ROW_PRIME_FIRST + GS_ROW_SIZE * rows;
  // This sum must match how far offset advances in the filling loops below; a change to a row's
  // size has to be made in both.
  uint32_t pinfo_words = GS_RESERVED_WORDS + gs_min_u32(rows, GS_PACKED_ROWS) * GS_PACKED_ROW_WORDS;
  if (gs_has_plain_row(rows)) {
    pinfo_words += GS_FULL_ROW_WORDS;
    for (uint32_t g = 0; g < GS_DELTA_GROUPS; ++g) {
      const gs_delta_group group = gs_delta_group_of(g);
      pinfo_words += gs_group_words(gs_group_rows(group.first_row, group.row_limit, rows));
    }
  }
  gpusieve_host_tables tables;
  tables.pinfo_bytes = 4 * pinfo_words;
  tables.rowinfo_bytes = 4 * (GS_PAIR_WORD + 2 * d);
  tables.pinfo = static_cast<uint32_t*>(host_alloc(tables.pinfo_bytes, "error in malloc pinfo\n"));
  tables.rowinfo =
      tables.pinfo == nullptr
          ? nullptr
          : static_cast<uint32_t*>(host_alloc(tables.rowinfo_bytes, "error in malloc rowinfo\n"));
  if (tables.rowinfo == nullptr) return tables;

  uint32_t* pinfo = tables.pinfo;
  uint32_t* rowinfo = tables.rowinfo;
  // Each prime has a pair of words; the prime goes in the first and the second stays zero here.
  for (uint32_t i = GS_SMALL_FIRST; i < d; ++i) rowinfo[GS_PAIR_WORD + 2 * i] = P[i];

  uint32_t offset = GS_RESERVED_WORDS;  // in words
  uint32_t row = 0;
  // Numbers rows in the order of the calls and records the current offset in bytes, so it must run
  // before offset moves past the row.
  auto describe_row = [&](uint32_t first, uint32_t stride, uint32_t mask) {
    rowinfo[GS_ROW_OFFSET_WORD + row] = 4 * offset;
    rowinfo[GS_ROW_FIRST_WORD + row] = first;
    rowinfo[GS_ROW_STRIDE_WORD + row] = stride;
    rowinfo[GS_ROW_MASK_WORD + row] = mask;
    ++row;
  };
  // plain row and group leaders: first positions, reciprocals, primes
  auto full_row = [&](uint32_t first, uint32_t stride, bool ceil_recip) {
    describe_row(first, stride, 0);
    for (uint32_t i = 0; i < GS_ROW_SIZE; ++i) {
      // The stride interleaves a group's rows: with 3 rows the leader takes primes 0, 3, 6 of the
      // group, and the first follower 1, 4, 7.
      const uint32_t p = P[first + i * stride];
      pinfo[offset + i] = 0;
      pinfo[offset + GS_ROW_SIZE + i] = ceil_recip ? gs_recip_ceil(p) : recip_floor_minus_half(p);
      pinfo[offset + 2 * GS_ROW_SIZE + i] = p;
    }
    offset += GS_FULL_ROW_WORDS;
  };

  for (uint32_t r = 0; r < gs_min_u32(rows, GS_PACKED_ROWS); ++r) {
    const uint32_t first = GS_ROW_PRIME_FIRST + GS_ROW_SIZE * r;
    describe_row(first, 1, GS_PACKED_MASK);
    for (uint32_t i = 0; i < GS_ROW_SIZE; ++i) {
      // The prime fills the upper 16 bits and leaves the lower 16 zero, so it must be below 65536:
      // 257 is stored as 0x01010000.
      pinfo[offset + i] = P[first + i] << 16;
      pinfo[offset + GS_ROW_SIZE + i] = gs_recip_ceil(P[first + i]);
    }
    offset += GS_PACKED_ROW_WORDS;
  }
  if (gs_has_plain_row(rows)) {
    full_row(GS_PLAIN_PRIME_FIRST, 1, true);
    for (uint32_t g = 0; g < GS_DELTA_GROUPS; ++g) {
      const gs_delta_group group = gs_delta_group_of(g);
      const uint32_t c = gs_group_rows(group.first_row, group.row_limit, rows);
      // Groups fill in order, so the first empty one ends the table.
      if (c == 0) break;
      full_row(group.first_prime, c, group.ceil_recip);
      for (uint32_t j = 1; j < c; ++j) {
        // The mask keeps the bits from group.shift up, where the differences are; a shift of 12
        // would give 0xFFFFF000.
        describe_row(group.first_prime + j, c, ~((1u << group.shift) - 1));
        // The row the differences are taken from: the leader for the first chain followers, then
        // every chain-th follower. With a chain of 4, rows 1 to 4 refer to row 0 and rows 5 to 8
        // to row 4, which keeps the differences small.
        const uint32_t j0 = group.chain * ((j - 1) / group.chain);
        for (uint32_t i = 0; i < GS_ROW_SIZE; ++i) {
          const uint32_t q = P[group.first_prime + i * c + j];
          const uint32_t b = P[group.first_prime + i * c + j0];
          // Both primes are odd, so their distance is even and half of it loses nothing; the 7
          // bits reach a distance of 254.
          const uint32_t dp = (q - b) / 2;
          // Reciprocals shrink as primes grow, so subtracting the larger prime's cannot go below
          // zero.
          const uint32_t dr = follower_recip(group, b) - follower_recip(group, q);
          if (dp > 127 || dr > group.dr_limit)
            std::printf("Bad compress: %d, %d, %d\n", (int)q, (int)dp, (int)dr);
          // Half the prime distance takes the low 7 bits and the reciprocal difference those
          // above: dp = 6 and dr = 10 make 1286 before the shift.
          pinfo[offset + i] = (dr * 128 + dp) << group.shift;
        }
        offset += GS_FOLLOWER_ROW_WORDS;
      }
    }
  }
  return tables;
}

void gpusieve_free_host_tables(gpusieve_host_tables* tables) {
  std::free(tables->pinfo);
  std::free(tables->rowinfo);
  tables->pinfo = nullptr;
  tables->rowinfo = nullptr;
}

// Allocates the bit array, builds the tables on the host and uploads them. On failure, device
// buffers already obtained stay in device, where gpusieve_free finds them.
gpusieve_status gpusieve_setup(run_settings* settings, device_buffers* device) {
  if (gpusieve_ready) return gpusieve_status::ok;
  gpusieve_ready = true;

  rt_set_cache_prefer_shared();
  // gpu_sieve_size counts bits, hence the division by 8.
  if (!GS_OK(rt_malloc(reinterpret_cast<void**>(&device->d_sieve_bits),
                       (uint32_t)settings->gpu_sieve_size / 8)))
    return gpusieve_status::device_failed;

  // The adjusted count is written back, so later readers of the settings see the number of primes
  // really used.
  const int d = gpusieve_adjust_primes(settings->gpu_sieve_primes, &gpu_sieve_rows);
  settings->gpu_sieve_primes = d;
  uint32_t* primes = static_cast<uint32_t*>(host_alloc(4 * (size_t)d, "error in malloc primes\n"));
  if (primes == nullptr || !tiny_soe((uint32_t)d, primes)) {
    std::free(primes);
    return gpusieve_status::host_allocation_failed;
  }
  // One above the largest sieving prime, because an exponent equal to one of the primes would have
  // no inverse modulo it.
  device->gpu_sieve_min_exp = primes[d - 1] + 1;
#if !defined(KORVEX_CUDA)
  const uint32_t cpu_count = (uint32_t)d - GS_SMALL_FIRST;
  if (!GS_OK(rt_malloc(reinterpret_cast<void**>(&d_cpu_primes),
                       4 * (size_t)gs_cpu_primes_words(cpu_count)))) {
    std::free(primes);
    return gpusieve_status::device_failed;
  }
  // Reads the host list of primes, so it has to come before that list is freed.
  cpu_primes = gs_cpu_primes_build(d_cpu_primes, primes, cpu_count);
#endif
  if (settings->verbosity >= 1) {
    std::printf("  GPUSievePrimes (adjusted) %d\n", d);
    std::printf("  GPUsieve minimum exponent %u\n", device->gpu_sieve_min_exp);
  }

  gpusieve_host_tables tables = gpusieve_build_tables(primes, gpu_sieve_rows);
  std::free(primes);
  gpusieve_status status = gpusieve_status::ok;
  // The || chain stops at the first failure, so nothing is copied into a buffer that was not
  // allocated.
  if (tables.pinfo == nullptr || tables.rowinfo == nullptr)
    status = gpusieve_status::host_allocation_failed;
  else if (!GS_OK(rt_malloc(reinterpret_cast<void**>(&device->d_pinfo), tables.pinfo_bytes)) ||
           !GS_OK(
               rt_memcpy(device->d_pinfo, tables.pinfo, tables.pinfo_bytes, RT_HOST_TO_DEVICE)) ||
           !GS_OK(rt_malloc(reinterpret_cast<void**>(&device->d_rowinfo), tables.rowinfo_bytes)) ||
           !GS_OK(rt_memcpy(device->d_rowinfo, tables.rowinfo, tables.rowinfo_bytes,
                            RT_HOST_TO_DEVICE)))
    status = gpusieve_status::device_failed;
  if (status == gpusieve_status::ok) {
    pinfo_bytes_uploaded = tables.pinfo_bytes;
    rowinfo_bytes_uploaded = tables.rowinfo_bytes;
  }
  // Both copies have finished by now, and the host tables are released on failure as well.
  gpusieve_free_host_tables(&tables);
  return status;
}

// Runs once per exponent, before its first gpusieve_init_class; a repeated call with the same
// exponent returns at once.
rt_error gpusieve_init_exponent(const device_buffers& device, uint32_t exponent) {
  if (exponent == inverses_exponent) return RT_SUCCESS;
  const rt_error error =
      launched_and_waited(rt_launch(CalcModularInverses, rt_dim{gpu_sieve_rows + 1},
                                    rt_dim{GS_THREADS}, 0, nullptr, exponent, device.d_rowinfo));
  // a failed launch leaves the inverses of the previous exponent
  if (error == RT_SUCCESS) inverses_exponent = exponent;
  return error;
}

rt_error gpusieve_init_class(const device_buffers& device, uint32_t exponent, uint64_t k_start) {
  return launch_bit_to_clear(device, exponent, k_start);
}

// Starts again from k_base, just as gpusieve_init_class does, instead of advancing the previous
// segment's positions.
rt_error gpusieve_next_segment(const device_buffers& device, uint32_t exponent, uint64_t k_base) {
  return launch_bit_to_clear(device, exponent, k_base);
}

// Sieves the segment whose first positions were computed last. bits is rounded up to whole blocks,
// in 64 bits so that the sum cannot wrap near 2^32.
rt_error gpusieve_segment(const run_settings& settings, const device_buffers& device,
                          uint32_t bits) {
  // never past the end of the bit array
  const uint32_t blocks = std::min((uint32_t)(((uint64_t)bits + GS_BLOCK_BITS - 1) / GS_BLOCK_BITS),
                                   (uint32_t)settings.gpu_sieve_size / GS_BLOCK_BITS);
#if !defined(KORVEX_CUDA)
  // The positions were prepared in this same form, and the other kernel would look for them in
  // d_pinfo.
  if (segment_cpu_form)
    return launched_and_waited(rt_launch(CpuSegSieve, rt_dim{blocks}, rt_dim{1}, 0, nullptr,
                                         device.d_sieve_bits, cpu_primes));
#endif
  return launched_and_waited(rt_launch(SegSieve, rt_dim{blocks}, rt_dim{GS_THREADS}, 0, nullptr,
                                       device.d_sieve_bits, device.d_pinfo, gpu_sieve_rows));
}

uint32_t gpusieve_rows() { return gpu_sieve_rows; }

// Releases the buffers and returns the state to its initial values, so that gpusieve_setup can run
// again.
void gpusieve_free(device_buffers* device) {
  rt_free(device->d_sieve_bits);
  rt_free(device->d_pinfo);
  rt_free(device->d_rowinfo);
  device->d_sieve_bits = nullptr;
  device->d_pinfo = nullptr;
  device->d_rowinfo = nullptr;
#if !defined(KORVEX_CUDA)
  rt_free(d_cpu_primes);
  d_cpu_primes = nullptr;
  cpu_primes = {};
#endif
  gpusieve_ready = false;
  gpu_sieve_rows = 0;
  // Without this reset, gpusieve_init_exponent would skip the same exponent after a new setup,
  // though the fresh d_rowinfo holds no inverses.
  inverses_exponent = 0;
  pinfo_bytes_uploaded = 0;
  rowinfo_bytes_uploaded = 0;
}

// Zero until both tables have been uploaded.
uint32_t gpusieve_pinfo_bytes() { return pinfo_bytes_uploaded; }
uint32_t gpusieve_rowinfo_bytes() { return rowinfo_bytes_uploaded; }
