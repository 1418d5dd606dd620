// cpu_mersenne_divides for CPUs with AVX2: Montgomery arithmetic over limbs
// of 27 bits, four candidates per 256-bit register (one per 64-bit lane,
// vpmuludq forms four 27 x 27 -> 54-bit products at once), V registers
// interleaved. L = 3 limbs (R = 2^81) for q < 2^77, L = 4 (R = 2^108) above.
//
// Limbs are not fully carried inside a step: products of limbs below 2^29
// stay below 2^58, and a column of the square and the reduction sums at most
// 2L + 2 of them, well inside 64 bits. REDC digit i: m = c_i n' mod 2^27
// (n' = -q^-1 mod 2^27; vpmuludq sees the low 32 bits of c_i, which decide m),
// c_i + m q is then divisible by 2^27 and its carry moves up. Bounds as in
// the scalar forms: values a < 4q with 16q < R, so REDC(a^2) < 2q and a
// doubling leaves a < 4q; the last REDC(a) is at most q.
#include <immintrin.h>

#include "kernels/cpu/cpu_pow2_variants.h"
#include "kernels/cpu/montgomery64.h"
#include "kernels/cpu/pow2_plan.h"

#define AVX2_INLINE inline __attribute__((always_inline, target("avx2")))

namespace {

constexpr int kLimbBits = 27;
constexpr uint64_t kLimbMask = (1u << kLimbBits) - 1;
constexpr int kLeadBits = 6;  // 2^6 <= log2 R for both limb counts
typedef __m256i v4;

AVX2_INLINE v4 mul(v4 a, v4 b) { return _mm256_mul_epu32(a, b); }
AVX2_INLINE v4 add(v4 a, v4 b) { return _mm256_add_epi64(a, b); }

template <int L, int V>
struct group {
  v4 a[V][L];  // the value, limbs low first
  v4 q[V][L];
  v4 n[V];  // -q^-1 mod 2^27
};

// c[0 .. 2L) holds T < q R; leaves REDC(T) in c[L .. 2L), carried
template <int L, int V>
AVX2_INLINE void redc(v4 (&c)[V][2 * L], const group<L, V>& g) {
  const v4 mask = _mm256_set1_epi64x(kLimbMask);
#pragma GCC unroll 4
  for (int i = 0; i < L; ++i) {
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      const v4 m = _mm256_and_si256(mul(c[v][i], g.n[v]), mask);
      const v4 low = add(c[v][i], mul(m, g.q[v][0]));  // divisible by 2^27
#pragma GCC unroll 4
      for (int j = 1; j < L; ++j) c[v][i + j] = add(c[v][i + j], mul(m, g.q[v][j]));
      c[v][i + 1] = add(c[v][i + 1], _mm256_srli_epi64(low, kLimbBits));
    }
  }
#pragma GCC unroll 4
  for (int i = L; i < 2 * L - 1; ++i)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      c[v][i + 1] = add(c[v][i + 1], _mm256_srli_epi64(c[v][i], kLimbBits));
      c[v][i] = _mm256_and_si256(c[v][i], mask);
    }
}

// a = REDC(a^2), doubled when `doubling` is 1
template <int L, int V>
AVX2_INLINE void square_step(group<L, V>& g, __m128i doubling) {
  v4 c[V][2 * L];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    const v4* a = g.a[v];
    v4 twice[L];
#pragma GCC unroll 4
    for (int i = 0; i < L; ++i) twice[i] = add(a[i], a[i]);
#pragma GCC unroll 8
    for (int k = 0; k < 2 * L; ++k) c[v][k] = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int i = 0; i < L; ++i) {
      c[v][2 * i] = add(c[v][2 * i], mul(a[i], a[i]));
#pragma GCC unroll 4
      for (int j = i + 1; j < L; ++j) c[v][i + j] = add(c[v][i + j], mul(a[i], twice[j]));
    }
  }
  redc<L, V>(c, g);
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v)
#pragma GCC unroll 4
    for (int i = 0; i < L; ++i) g.a[v][i] = _mm256_sll_epi64(c[v][L + i], doubling);
}

// 2^start mod q as limbs, for start < 128: the shift itself when it is below
// 4q, else its remainder (only for q far below the kernels' ranges)
template <int L>
inline void start_limbs(int start, u128 q, uint64_t* limbs) {
  const int q_bits = 128 - (q >> 64 ? __builtin_clzll((uint64_t)(q >> 64))
                                    : 64 + __builtin_clzll((uint64_t)q));
  const u128 s = start <= q_bits + 1 ? (u128)1 << start : ((u128)1 << start) % q;
  for (int i = 0; i < L; ++i) limbs[i] = (uint64_t)(s >> (kLimbBits * i)) & kLimbMask;
  limbs[L - 1] = (uint64_t)(s >> (kLimbBits * (L - 1)));
}

// bits of the 4 V candidates q[0 .. 4V) that divide 2^exponent - 1
template <int L, int V>
__attribute__((target("avx2"))) uint32_t divides_group(const pow2_plan& plan, const u128* q) {
  alignas(32) uint64_t qs[V][L][4], as[V][L][4], ns[V][4];
  for (int v = 0; v < V; ++v)
    for (int l = 0; l < 4; ++l) {
      const u128 x = q[4 * v + l];
      for (int i = 0; i < L; ++i) qs[v][i][l] = (uint64_t)(x >> (kLimbBits * i)) & kLimbMask;
      ns[v][l] = mont_neg_inverse((uint64_t)x) & kLimbMask;
      uint64_t limbs[L];
      start_limbs<L>(plan.start_exponent, x, limbs);
      for (int i = 0; i < L; ++i) as[v][i][l] = limbs[i];
    }
  group<L, V> g;
  for (int v = 0; v < V; ++v) {
    g.n[v] = _mm256_load_si256((const v4*)ns[v]);
    for (int i = 0; i < L; ++i) {
      g.q[v][i] = _mm256_load_si256((const v4*)qs[v][i]);
      g.a[v][i] = _mm256_load_si256((const v4*)as[v][i]);
    }
  }
  for (int bit = plan.squarings - 1; bit >= 0; --bit)
    square_step<L, V>(g, _mm_cvtsi32_si128((plan.doublings >> bit) & 1));
  // out of the Montgomery form: REDC(a) <= q, which is 1 or not
  v4 c[V][2 * L];
  for (int v = 0; v < V; ++v)
    for (int i = 0; i < L; ++i) {
      c[v][i] = g.a[v][i];
      c[v][L + i] = _mm256_setzero_si256();
    }
  redc<L, V>(c, g);
  uint32_t found = 0;
  const v4 one = _mm256_set1_epi64x(1), zero = _mm256_setzero_si256();
  for (int v = 0; v < V; ++v) {
    v4 equal = _mm256_cmpeq_epi64(c[v][L], one);
    for (int i = 1; i < L; ++i) equal = _mm256_and_si256(equal, _mm256_cmpeq_epi64(c[v][L + i], zero));
    found |= (uint32_t)_mm256_movemask_pd(_mm256_castsi256_pd(equal)) << (4 * v);
  }
  return found;
}

// up to four registers of candidates in flight: a squaring is a chain of
// dependent products, and four chains keep the multiplier busy
template <int L>
uint32_t divides_limbs(uint32_t exponent, const u128* q, unsigned n) {
  const pow2_plan plan = plan_inverse_pow2(exponent, kLeadBits, kLimbBits * L);
  uint32_t found = 0;
  for (unsigned first = 0; first < n; first += 16) {
    const unsigned left = n - first < 16 ? n - first : 16;
    u128 lanes[16];
    for (unsigned l = 0; l < 16; ++l) lanes[l] = q[first + (l < left ? l : 0)];
    uint32_t bits;
    switch ((left + 3) / 4) {
      case 1: bits = divides_group<L, 1>(plan, lanes); break;
      case 2: bits = divides_group<L, 2>(plan, lanes); break;
      case 3: bits = divides_group<L, 3>(plan, lanes); break;
      default: bits = divides_group<L, 4>(plan, lanes); break;
    }
    found |= (left < 16 ? bits & ((1u << left) - 1) : bits) << first;
  }
  return found;
}

uint32_t divides(uint32_t exponent, const u128* q, unsigned n) {
  u128 largest = 0;
  for (unsigned i = 0; i < n; ++i) largest = q[i] > largest ? q[i] : largest;
  return largest >> 77 ? divides_limbs<4>(exponent, q, n) : divides_limbs<3>(exponent, q, n);
}

bool supported() { return __builtin_cpu_supports("avx2"); }

}  // namespace

extern const cpu_pow2_variant cpu_pow2_avx2 = {"avx2", supported, divides};
