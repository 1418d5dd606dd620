// Device kernels of the GPU sieve, in the shared kernel dialect.
//
// First position of a sieving prime P for a segment starting at k_base: the
// smallest i with P | 2 p (k_base + 4620 i) + 1, that is
//   i = -(2 p k_base + 1) * (2 * 4620 * p)^-1  mod P.
// CalcModularInverses keeps the inverse per exponent in the rowinfo pairs,
// CalcBitToClear turns it into the first position for each segment, and
// SegSieve shifts that position to its own GS_BLOCK_BITS-position block with
// the prime's reciprocal instead of a division.
#include "sieve/gpusieve_kernels.h"

#include "core/params.h"
#include "sieve/gpusieve_layout.h"

namespace {

// Clears one position of the block. Several threads clear bits of the same
// word at once on a GPU; a CPU-device block runs its threads one after the
// other, so a plain update is exact there.
KX_DEVICE void gs_clear_bit(uint32_t* words, uint32_t l) {
#if defined(__CUDA_ARCH__)
  atomicAnd(&words[l >> 5], ~(1u << (l & 31)));
#else
  words[l >> 5] &= ~(1u << (l & 31));
#endif
}

// Clears the positions of the block [block_start, block_start + GS_BLOCK_BITS)
// of the segment that are congruent to `first` mod p.
KX_DEVICE void gs_sieve_prime(uint32_t* words, uint32_t block_start, uint32_t p, uint32_t recip,
                              uint32_t first) {
  int32_t l = (int32_t)first - (int32_t)gs_mod_recip(block_start, p, recip);
  if (l < 0) l += (int32_t)p;
  for (uint32_t u = (uint32_t)l; u < GS_BLOCK_BITS; u += p) gs_clear_bit(words, u);
}

}  // namespace

KX_GLOBAL void CalcModularInverses(uint32_t exponent, int32_t* rowinfo) {
  // R + 1 blocks are launched for 54 + 256 R primes
  const uint32_t primes = GS_ROW_PRIME_FIRST + GS_ROW_SIZE * (KX_GRID_DIM - 1);
  uint32_t* pairs = reinterpret_cast<uint32_t*>(rowinfo) + GS_PAIR_WORD;
  KX_FOR_EACH_THREAD(t) {
    const uint32_t i = GS_SMALL_FIRST + KX_BLOCK_IDX * KX_BLOCK_DIM + t;
    if (i >= primes) continue;
    const uint32_t p = pairs[2 * i];
    const uint32_t a = (uint32_t)((uint64_t)((2 * NUM_CLASSES) % p) * (exponent % p) % p);
    pairs[2 * i + 1] = mod_inverse_u32(a, p);
  }
}

KX_GLOBAL void CalcBitToClear(uint32_t exponent, int96 k_base, int32_t* rowinfo, uint8_t* pinfo) {
  const uint32_t rows = KX_GRID_DIM - 1;
  const uint32_t* info = reinterpret_cast<const uint32_t*>(rowinfo);
  const uint32_t* pairs = info + GS_PAIR_WORD;
  uint32_t* words = reinterpret_cast<uint32_t*>(pinfo);
  KX_FOR_EACH_THREAD(t) {
    const uint32_t r = KX_BLOCK_IDX;
    if (r < rows) {
      const uint32_t i = info[GS_ROW_FIRST_WORD + r] + t * info[GS_ROW_STRIDE_WORD + r];
      const uint32_t first = gs_first_position(exponent, k_base, pairs[2 * i], pairs[2 * i + 1]);
      uint32_t* w = words + info[GS_ROW_OFFSET_WORD + r] / 4 + t;
      *w = (*w & info[GS_ROW_MASK_WORD + r]) | first;
    } else if (t < GS_SMALL_COUNT) {  // the extra block serves the small primes
      const uint32_t i = GS_SMALL_FIRST + t;
      const uint32_t p = pairs[2 * i];
      words[t] = p << 16 | gs_first_position(exponent, k_base, p, pairs[2 * i + 1]);
      words[GS_SMALL_RECIP_WORD + t] = gs_recip_ceil(p);
    }
  }
}

KX_GLOBAL void SegSieve(uint8_t* bit_array, uint8_t* pinfo, uint32_t rows) {
  KX_SHARED(uint32_t, words, GS_BLOCK_BITS / 32);
  KX_PER_THREAD(uint32_t, base_prime);  // delta groups: the current column base
  KX_PER_THREAD(uint32_t, base_recip);
  const uint32_t* info = reinterpret_cast<const uint32_t*>(pinfo);
  const uint32_t block_start = KX_BLOCK_IDX * GS_BLOCK_BITS;

  // The small primes hit every thread's share: each thread sieves its own
  // GS_THREAD_BITS consecutive positions, so no two threads share a word.
  constexpr uint32_t GS_THREAD_BITS = GS_BLOCK_BITS / GS_THREADS;
  KX_FOR_EACH_THREAD(t) {
    uint32_t* own = words + GS_THREAD_BITS / 32 * t;
    for (uint32_t w = 0; w < GS_THREAD_BITS / 32; ++w) own[w] = ~0u;
    const uint32_t start = block_start + GS_THREAD_BITS * t;
    for (uint32_t s = 0; s < GS_SMALL_COUNT; ++s) {
      const uint32_t p = info[s] >> 16;
      int32_t l = (int32_t)(info[s] & 0xFFFF) -
                  (int32_t)gs_mod_recip(start, p, info[GS_SMALL_RECIP_WORD + s]);
      if (l < 0) l += (int32_t)p;
      for (uint32_t u = (uint32_t)l; u < GS_THREAD_BITS; u += p) own[u >> 5] &= ~(1u << (u & 31));
    }
  }
  KX_SYNC_THREADS();

  // Row primes: thread t takes entry t of every row.
  const uint32_t packed = gs_min_u32(rows, GS_PACKED_ROWS);
  for (uint32_t r = 0; r < packed; ++r) {
    const uint32_t* row = info + GS_RESERVED_WORDS + r * GS_PACKED_ROW_WORDS;
    KX_FOR_EACH_THREAD(t) {
      const uint32_t w = row[t];
      gs_sieve_prime(words, block_start, w >> 16, row[GS_ROW_SIZE + t], w & 0xFFFF);
    }
  }
  if (gs_has_plain_row(rows)) {
    const uint32_t* row = info + GS_RESERVED_WORDS + GS_PACKED_ROWS * GS_PACKED_ROW_WORDS;
    KX_FOR_EACH_THREAD(t) {
      gs_sieve_prime(words, block_start, row[2 * GS_ROW_SIZE + t], row[GS_ROW_SIZE + t], row[t]);
    }
    row += GS_FULL_ROW_WORDS;
    for (uint32_t g = 0; g < GS_DELTA_GROUPS; ++g) {
      const gs_delta_group group = gs_delta_group_of(g);
      const uint32_t group_rows = gs_group_rows(group.first_row, group.row_limit, rows);
      if (group_rows == 0) break;
      KX_FOR_EACH_THREAD(t) {  // leader: prime and reciprocal in full
        const uint32_t p = row[2 * GS_ROW_SIZE + t];
        const uint32_t recip = row[GS_ROW_SIZE + t];
        KX_MINE(base_prime, t) = p;
        KX_MINE(base_recip, t) = recip;
        gs_sieve_prime(words, block_start, p, recip, row[t]);
      }
      row += GS_FULL_ROW_WORDS;
      const uint32_t low_mask = (1u << group.shift) - 1;
      for (uint32_t j = 1; j < group_rows; ++j, row += GS_FOLLOWER_ROW_WORDS) {
        const bool next_base = j % group.chain == 0;
        KX_FOR_EACH_THREAD(t) {
          const uint32_t w = row[t];
          const uint32_t p = KX_MINE(base_prime, t) + 2 * ((w >> group.shift) & 127);
          const uint32_t recip = KX_MINE(base_recip, t) - (w >> (group.shift + 7));
          gs_sieve_prime(words, block_start, p, recip, w & low_mask);
          if (next_base) {
            KX_MINE(base_prime, t) = p;
            KX_MINE(base_recip, t) = recip;
          }
        }
      }
    }
  }
  KX_SYNC_THREADS();

  uint32_t* out = reinterpret_cast<uint32_t*>(bit_array) + KX_BLOCK_IDX * (GS_BLOCK_BITS / 32);
  KX_FOR_EACH_THREAD(t) {
    for (uint32_t w = t; w < GS_BLOCK_BITS / 32; w += KX_BLOCK_DIM) out[w] = words[w];
  }
}
