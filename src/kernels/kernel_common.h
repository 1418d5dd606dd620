// Device helpers shared by every trial-factoring kernel: the candidate of a
// thread (k table entry or surviving sieve bit), q = 2kp + 1, and factor
// reporting. A kernel file only supplies "test one candidate".
#pragma once

#include <cstdint>

#include "core/params.h"
#include "core/int_types.h"
#include "runtime/dialect.h"

// ---- 32x32 -> 64 products -------------------------------------------------

// a * b = hi * 2^32 + lo
KX_HD void mul_wide32(uint32_t a, uint32_t b, uint32_t& lo, uint32_t& hi) {
#if defined(__CUDA_ARCH__)
  lo = a * b;
  hi = kx_umulhi(a, b);
#else
  const uint64_t p = (uint64_t)a * b;
  lo = (uint32_t)p;
  hi = (uint32_t)(p >> 32);
#endif
}

// ---- the candidate -------------------------------------------------------

// int72 (24-bit words) to int96 (32-bit words); the upper 8 bits of every
// int72 word are zero, so the shifted parts never overlap.
KX_HD int96 repack_int72(int72 x) {
  int96 r;
  r.d0 = (x.d1 << 24) | x.d0;
  r.d1 = (x.d2 << 16) | (x.d1 >> 8);
  r.d2 = x.d2 >> 16;
  return r;
}

// int96 to int72; only for values below 2^72
KX_HD int72 split_int96(int96 x) {
  int72 r;
  r.d0 = x.d0 & 0xFFFFFFu;
  r.d1 = ((x.d0 >> 24) | (x.d1 << 8)) & 0xFFFFFFu;
  r.d2 = ((x.d1 >> 16) | (x.d2 << 16)) & 0xFFFFFFu;
  return r;
}

// q = 2 * (k_base + k_offset) * p + 1. Returns false (q unusable) when q
// does not fit in 96 bits.
KX_HD bool candidate_q(int96 k_base, uint64_t k_offset, uint32_t p, int96& q) {
  uint64_t s = (uint64_t)k_base.d0 + (uint32_t)k_offset;
  const uint32_t k0 = (uint32_t)s;
  s = (s >> 32) + k_base.d1 + (k_offset >> 32);
  const uint32_t k1 = (uint32_t)s;
  s = (s >> 32) + k_base.d2;
  const uint32_t k2 = (uint32_t)s;
  const uint32_t k3 = (uint32_t)(s >> 32);

  // k * p in four words; p < 2^32
  uint64_t m = (uint64_t)k0 * p;
  const uint32_t kp0 = (uint32_t)m;
  m = (m >> 32) + (uint64_t)k1 * p;
  const uint32_t kp1 = (uint32_t)m;
  m = (m >> 32) + (uint64_t)k2 * p;
  const uint32_t kp2 = (uint32_t)m;

  q.d0 = (kp0 << 1) | 1u;
  q.d1 = (kp1 << 1) | (kp0 >> 31);
  q.d2 = (kp2 << 1) | (kp1 >> 31);
  // k * p < 2^95: no fourth word. k3 * p = 0 exactly when k3 = 0 (p > 0):
  // tested without the product where the multiplier is the busier pipe, with
  // it on sm_120, whose kernels are bound by the ALU
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 1200
  return (m >> 32) + (uint64_t)k3 * p == 0 && (kp2 >> 31) == 0;
#else
  return (k3 | (uint32_t)(m >> 32) | (kp2 >> 31)) == 0;
#endif
}

// ---- reporting -------------------------------------------------------------

// Count the factor in RES[0]; the previous count, when below RES_MAX_FACTORS,
// is this thread's slot. A slot holds q most significant word first.
KX_DEVICE void report_factor_words(uint32_t* RES, uint32_t d2, uint32_t d1, uint32_t d0) {
  const uint32_t slot = kx_atomic_inc(&RES[0]);
  if (slot < RES_MAX_FACTORS) {
    RES[1 + 3 * slot] = d2;
    RES[2 + 3 * slot] = d1;
    RES[3 + 3 * slot] = d0;
  }
}
KX_DEVICE void report_factor(uint32_t* RES, int96 q) { report_factor_words(RES, q.d2, q.d1, q.d0); }
KX_DEVICE void report_factor(uint32_t* RES, int72 q) { report_factor_words(RES, q.d2, q.d1, q.d0); }

// ---- candidates from a k table (kernels 1..9) ------------------------------

// Thread t = block * blockDim + thread tests k = k_base + k_tab[t] * NUM_CLASSES;
// test(k_offset) receives k_tab[t] * NUM_CLASSES.
template <typename TestOffset>
KX_DEVICE void for_each_ktab_candidate(const uint32_t* k_tab, TestOffset&& test) {
  KX_FOR_EACH_THREAD(t) {
    const uint32_t n = k_tab[KX_BLOCK_IDX * KX_BLOCK_DIM + t];
    test((uint64_t)n * NUM_CLASSES);
  }
}

// Candidates in groups of G lanes: test(k_offsets, count) gets G offsets of
// which the first count are real (the others repeat the first one). A GPU
// thread is its own group (count 1); the CPU device takes G consecutive
// threads at once so that a core has independent candidates to overlap.
#if defined(__CUDA_ARCH__)
#undef KX_CANDIDATE_LANES
#define KX_CANDIDATE_LANES 1
#elif !defined(KX_CANDIDATE_LANES)
#define KX_CANDIDATE_LANES 4
#endif

template <int G, typename TestGroup>
KX_DEVICE void for_each_ktab_group(const uint32_t* k_tab, TestGroup&& test) {
#if defined(__CUDA_ARCH__)
  KX_FOR_EACH_THREAD(t) {
    uint64_t k_offsets[G];
    for (int l = 0; l < G; ++l)
      k_offsets[l] = (uint64_t)k_tab[KX_BLOCK_IDX * KX_BLOCK_DIM + t] * NUM_CLASSES;
    test(k_offsets, 1u);
  }
#else
  const uint32_t* const block_tab = k_tab + KX_BLOCK_IDX * KX_BLOCK_DIM;
  for (unsigned t = 0; t < KX_BLOCK_DIM; t += G) {
    const unsigned count = KX_BLOCK_DIM - t < (unsigned)G ? KX_BLOCK_DIM - t : (unsigned)G;
    uint64_t k_offsets[G];
    for (int l = 0; l < G; ++l)
      k_offsets[l] = (uint64_t)block_tab[t + ((unsigned)l < count ? l : 0)] * NUM_CLASSES;
    test(k_offsets, count);
  }
#endif
}

// ---- candidates from the GPU sieve's bit array (kernels 10..17) ------------
//
// Bit i of the segment (bit i % 32 of little-endian word i / 32) stands for
// k = k_base + i * NUM_CLASSES; a set bit is a survivor. Block b owns bits
// b * bits_per_block ... (b + 1) * bits_per_block - 1.
//
// The block first counts the survivors of its bits per thread (bitcount),
// forms prefix sums in 512 bytes of static shared memory, and
// create_k_deltas writes the survivors' offsets (bit index relative to the
// block's first bit) into k_deltas in the dynamic shared memory; then the
// block's threads test the list.
//
// Room: the host sizes the dynamic shared memory from the expected survivor
// share, never below GS_MIN_SURVIVOR_PERCENT of bits_per_block (4 bytes per
// entry). The list is filled only up to that guaranteed capacity: when a
// block has more survivors, the list is built and tested in several rounds
// (survivors capacity * r ... capacity * (r + 1) - 1 in round r), so no
// candidate is ever dropped and no write goes beyond the guaranteed room.
// The bits are also taken in chunks of at most GS_CHUNK_WORDS words, which
// keeps every prefix sum within 16 bits for any bits_per_block.

#define GS_MIN_SURVIVOR_PERCENT 22
#define GS_CHUNK_WORDS 1024  // 32768 bits

// list entries the dynamic shared memory is guaranteed to hold
KX_HD uint32_t gs_survivor_capacity(uint32_t bits_per_block) {
  const uint32_t entries = (bits_per_block * GS_MIN_SURVIVOR_PERCENT * 4u / 100u) / 4u;
  return entries > 0 ? entries : 1u;
}

// Writes the survivors of one thread's words whose index in the block's
// list (first_index counts the survivors of all lower threads) falls in
// [round_first, round_first + capacity) to k_deltas[index - round_first].
KX_DEVICE void create_k_deltas(const uint32_t* bit_array, uint64_t word_begin, uint64_t word_end,
                               uint64_t block_first_bit, uint64_t block_end_bit,
                               uint32_t first_index, uint32_t bitcount, uint32_t round_first,
                               uint32_t capacity, uint32_t* k_deltas) {
  if (bitcount == 0 || first_index >= round_first + capacity ||
      first_index + bitcount <= round_first)
    return;
  uint32_t index = first_index;
  for (uint64_t w = word_begin; w < word_end; ++w) {
    uint32_t bits = bit_array[w];
    const uint64_t word_bit = w * 32;
    if (word_bit < block_first_bit) bits &= ~0u << (block_first_bit - word_bit);
    if (word_bit + 32 > block_end_bit) bits &= ~0u >> (word_bit + 32 - block_end_bit);
    while (bits != 0) {
      const int b = 31 - kx_clz(bits);
      bits ^= 1u << b;
      if (index >= round_first && index < round_first + capacity)
        k_deltas[index - round_first] = (uint32_t)(word_bit + b - block_first_bit);
      ++index;
    }
  }
}

// test(k_offsets, count) is called for every survivor of the block (in
// groups as for_each_ktab_group), with k_offset = i * NUM_CLASSES for its
// segment bit i.
template <int G, typename TestGroup>
KX_DEVICE void for_each_gs_group(const uint32_t* bit_array, uint32_t bits_per_block,
                                 TestGroup&& test) {
  KX_SHARED(uint16_t, prefix, THREADS_PER_BLOCK);  // 512 bytes
  KX_PER_THREAD(uint32_t, bitcount);
  KX_PER_THREAD(uint32_t, scan);
  KX_PER_THREAD(uint64_t, word_begin);
  KX_PER_THREAD(uint64_t, word_end);
  uint32_t* const k_deltas = reinterpret_cast<uint32_t*>(kx_dynamic_shared());

  const unsigned nthreads = KX_BLOCK_DIM;  // at most THREADS_PER_BLOCK
  const uint32_t capacity = gs_survivor_capacity(bits_per_block);
  const uint64_t block_first_bit = (uint64_t)KX_BLOCK_IDX * bits_per_block;
  const uint64_t block_end_bit = block_first_bit + bits_per_block;
  const uint64_t block_end_word = (block_end_bit + 31) / 32;

  for (uint64_t chunk = block_first_bit / 32; chunk < block_end_word; chunk += GS_CHUNK_WORDS) {
    const uint64_t chunk_end =
        chunk + GS_CHUNK_WORDS < block_end_word ? chunk + GS_CHUNK_WORDS : block_end_word;
    const uint64_t per_thread = (chunk_end - chunk + nthreads - 1) / nthreads;

    KX_FOR_EACH_THREAD(t) {
      uint64_t begin = chunk + t * per_thread, end = begin + per_thread;
      if (begin > chunk_end) begin = chunk_end;
      if (end > chunk_end) end = chunk_end;
      uint32_t count = 0;
      for (uint64_t w = begin; w < end; ++w) {
        uint32_t bits = bit_array[w];
        const uint64_t word_bit = w * 32;
        if (word_bit < block_first_bit) bits &= ~0u << (block_first_bit - word_bit);
        if (word_bit + 32 > block_end_bit) bits &= ~0u >> (word_bit + 32 - block_end_bit);
        count += kx_popc(bits);
      }
      KX_MINE(word_begin, t) = begin;
      KX_MINE(word_end, t) = end;
      KX_MINE(bitcount, t) = count;
      prefix[t] = (uint16_t)count;
    }
    KX_SYNC_THREADS();

    // inclusive prefix sums over the threads' counts
    for (unsigned offset = 1; offset < nthreads; offset <<= 1) {
      KX_FOR_EACH_THREAD(t) {
        KX_MINE(scan, t) = prefix[t] + (t >= offset ? prefix[t - offset] : 0u);
      }
      KX_SYNC_THREADS();
      KX_FOR_EACH_THREAD(t) { prefix[t] = (uint16_t)KX_MINE(scan, t); }
      KX_SYNC_THREADS();
    }
    const uint32_t survivors = prefix[nthreads - 1];

    for (uint32_t round_first = 0; round_first < survivors; round_first += capacity) {
      KX_FOR_EACH_THREAD(t) {
        create_k_deltas(bit_array, KX_MINE(word_begin, t), KX_MINE(word_end, t), block_first_bit,
                        block_end_bit, prefix[t] - KX_MINE(bitcount, t), KX_MINE(bitcount, t),
                        round_first, capacity, k_deltas);
      }
      KX_SYNC_THREADS();
      const uint32_t listed =
          survivors - round_first < capacity ? survivors - round_first : capacity;
#if defined(__CUDA_ARCH__)
      KX_FOR_EACH_THREAD(t) {
        for (uint32_t j = t; j < listed; j += nthreads) {
          uint64_t k_offsets[G];
          for (int l = 0; l < G; ++l) k_offsets[l] = (block_first_bit + k_deltas[j]) * NUM_CLASSES;
          test(k_offsets, 1u);
        }
      }
#else
      for (uint32_t j = 0; j < listed; j += G) {
        const unsigned count = listed - j < (uint32_t)G ? listed - j : (unsigned)G;
        uint64_t k_offsets[G];
        for (int l = 0; l < G; ++l)
          k_offsets[l] =
              (block_first_bit + k_deltas[j + ((unsigned)l < count ? l : 0)]) * NUM_CLASSES;
        test(k_offsets, count);
      }
#endif
      KX_SYNC_THREADS();
    }
    KX_SYNC_THREADS();  // prefix is read up to here; the next chunk rewrites it
  }
}

#if !defined(__CUDACC__)
// The CPU device's walk over a block's survivors: one pass over its words,
// the lanes filled straight from the set bits in ascending order (no counts,
// prefix sums or list in shared memory: those only spread the work over a
// GPU block's threads). test(bits, count) gets G segment bit indices (as
// Index) of which the first count are real (the others repeat the first).
template <int G, typename Index, typename TestGroup>
void for_each_gs_survivor_bits(const uint32_t* bit_array, uint32_t bits_per_block,
                               TestGroup&& test) {
  const uint64_t block_first_bit = (uint64_t)KX_BLOCK_IDX * bits_per_block;
  const uint64_t block_end_bit = block_first_bit + bits_per_block;
  Index lane_bits[G];
  unsigned count = 0;
  // 64 bits at a time (half the loop exits of 32-bit words, each a likely
  // misprediction); the word past the block's last is never read
  for (uint64_t bit = block_first_bit & ~63ull; bit < block_end_bit; bit += 64) {
    uint64_t bits = bit_array[bit / 32];
    if (bit + 32 < block_end_bit) bits |= (uint64_t)bit_array[bit / 32 + 1] << 32;
    if (bit < block_first_bit) bits &= ~0ull << (block_first_bit - bit);
    if (bit + 64 > block_end_bit) bits &= ~0ull >> (bit + 64 - block_end_bit);
    for (; bits != 0; bits &= bits - 1) {
      lane_bits[count++] = (Index)(bit + (uint64_t)__builtin_ctzll(bits));
      if (count == (unsigned)G) {
        test((const Index*)lane_bits, count);
        count = 0;
      }
    }
  }
  if (count == 0) return;
  for (unsigned l = count; l < (unsigned)G; ++l) lane_bits[l] = lane_bits[0];
  test((const Index*)lane_bits, count);
}

// The same walk with the calls of for_each_gs_group (k_offset = i * NUM_CLASSES).
template <int G, typename TestGroup>
void for_each_gs_survivor_group(const uint32_t* bit_array, uint32_t bits_per_block,
                                TestGroup&& test) {
  for_each_gs_survivor_bits<G, uint64_t>(
      bit_array, bits_per_block, [&](const uint64_t* lane_bits, unsigned count) {
        uint64_t k_offsets[G];
        for (int l = 0; l < G; ++l) k_offsets[l] = lane_bits[l] * NUM_CLASSES;
        test(k_offsets, count);
      });
}
#endif

// One candidate at a time: test(k_offset).
template <typename TestOffset>
KX_DEVICE void for_each_gs_candidate(const uint32_t* bit_array, uint32_t bits_per_block,
                                     TestOffset&& test) {
  for_each_gs_group<1>(bit_array, bits_per_block,
                       [&](const uint64_t* k_offsets, unsigned) { test(k_offsets[0]); });
}
