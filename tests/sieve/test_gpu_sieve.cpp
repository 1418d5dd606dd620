// The GPU sieve: set-up values, table layout decoded independently, and
// SegSieve's bits on the CPU device against a plain host sieve.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/run_record.h"
#include "runtime/cpu_device.h"
#include "runtime/runtime.h"
#include "sieve/gpusieve.h"
#include "sieve/gpusieve_kernels.h"
#include "sieve/gpusieve_tables.h"
#include "sieve_oracle.h"

namespace {

// The row rule turns this into 1075766 primes: (1075000 - 54) / 256 gives 4199, the next accepted
// row count is 4202, and 54 + 256 * 4202 = 1075766.
constexpr int MAX_SETTING = 1075000;
constexpr uint32_t MI = 1u << 20;

// the first 1075766 primes (2 included) and a few more
const std::vector<uint32_t>& primes() {
  // Sieved once, on the first call, and shared by the tests. The bound must stay above the
  // 1075766th prime, 16742237, because tests index up to the adjusted count less one.
  static const std::vector<uint32_t> p = sieve_oracle::primes_below(16800000);
  return p;
}

// Strictly greater than n even when n is prime. The result is cut to 32 bits, so n must lie below
// the last 32-bit prime, 4294967291.
uint32_t next_prime(uint32_t n) {
  mpz_t z;
  mpz_init_set_ui(z, n);
  mpz_nextprime(z, z);
  const uint32_t p = (uint32_t)mpz_get_ui(z);
  mpz_clear(z);
  return p;
}

// Runs gpusieve_setup with a GPUSievePrimes setting and a segment size; the
// module is reset by gpusieve_free after every test.
class GpuSieve : public ::testing::Test {
 protected:
  run_record m;
  void SetUp() override { m = run_record{}; }
  // Set-up state belongs to the module, not to the record, so without this the next test's
  // gpusieve_setup would do nothing. Tests that free in their own loop get here a second time, so
  // gpusieve_free has to accept a repeated call.
  void TearDown() override { gpusieve_free(&m.device); }
  // Returns what the set-up printed. The call also writes to m: the adjusted prime count replaces
  // the setting, and the device pointers and minimum exponent are filled in.
  std::string setup(int setting, uint32_t sieve_bits = MI, int verbosity = 1) {
    m.settings.gpu_sieve_primes = setting;
    m.settings.gpu_sieve_size = (int32_t)sieve_bits;
    m.settings.verbosity = verbosity;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gpusieve_setup(&m.settings, &m.device), gpusieve_status::ok);
    return ::testing::internal::GetCapturedStdout();
  }
  std::vector<uint8_t> device_bytes(const void* d, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_EQ(rt_memcpy(out.data(), d, bytes, RT_DEVICE_TO_HOST), RT_SUCCESS);
    return out;
  }
};

TEST_F(GpuSieve, WorkedSetupValues) {
  struct Case {
    int setting, adjusted;
    // A min_exp of 0 means that no literal is given, and then only the rule "last sieving prime
    // plus one" is checked.
    uint32_t rows, min_exp;
  };
  // Example of the adjustment: 5000 gives (5000 - 54) / 256 = 19 rows, which is accepted, hence 54
  // + 19 * 256 = 4918. 1000 gives 3 rows, which is not, so it goes up to 4 rows and 1078 primes.
  const Case cases[] = {
      {82486, 82486, 322, 1055144},
      {0, 54, 0, 252},
      {53, 54, 0, 252},
      {309, 54, 0, 252},
      {310, 310, 1, 2054},
      {1000, 1078, 4, 8664},
      {5000, 4918, 19, 47712},
      {6966, 6966, 27, 0},
      {MAX_SETTING, 1075766, 4202, 16742238},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string out = setup(c.setting);
    EXPECT_EQ(m.settings.gpu_sieve_primes, c.adjusted);
    EXPECT_EQ(gpusieve_rows(), c.rows);
    // the smallest exponent above every sieving prime
    EXPECT_EQ(m.device.gpu_sieve_min_exp, primes()[c.adjusted - 1] + 1);
    if (c.min_exp) {
      EXPECT_EQ(m.device.gpu_sieve_min_exp, c.min_exp);
    }
    EXPECT_EQ(out, "  GPUSievePrimes (adjusted) " + std::to_string(c.adjusted) +
                       "\n  GPUsieve minimum exponent " +
                       std::to_string(m.device.gpu_sieve_min_exp) + "\n");
    // 67584 bytes are four arrays of 4224 words, one word per possible row. After them come 8
    // bytes for each prime: the prime and its inverse.
    EXPECT_EQ(gpusieve_rowinfo_bytes(), 67584u + 8u * c.adjusted);
    if (c.rows == 0) {
      EXPECT_EQ(gpusieve_pinfo_bytes(), 1024u);  // the reserved bytes only
    }
    if (c.setting == 82486) {
      // In the layout of decode_pinfo, 322 rows take 1024 reserved bytes, 25 packed rows of 2048,
      // one plain row of 3072, and three delta groups of 22, 269 and 5 rows. Each group has a
      // leader of 3072 bytes and 1024 for every further row: 1024 + 51200 + 3072 + 24576 + 277504
      // + 7168 = 364544.
      EXPECT_EQ(gpusieve_pinfo_bytes(), 364544u);
      EXPECT_EQ(gpusieve_rowinfo_bytes(), 727472u);
    }
    EXPECT_NE(m.device.d_sieve_bits, nullptr);
    // The next case needs a module that is not set up, or its gpusieve_setup would return ok
    // without adjusting anything.
    gpusieve_free(&m.device);
  }
  EXPECT_EQ(setup(82486, MI, 0), "");  // verbosity 0 prints nothing
}

TEST_F(GpuSieve, AdjustedCountsAreTheAcceptedRowCounts) {
  // the accepted row counts as listed: 0, 1, 4..25 by 3, 27..48 by 3, 49..317 by 4, 318.. by 4
  std::set<uint32_t> accepted = {0, 1};
  for (uint32_t r = 4; r <= 25; r += 3) accepted.insert(r);
  // From 27 on, an accepted count ends a delta group either at its leader (27, 49, 318) or after a
  // whole chain of 3 or 4 rows that share a base, as in 30 or 53.
  for (uint32_t r = 27; r <= 48; r += 3) accepted.insert(r);
  for (uint32_t r = 49; r <= 317; r += 4) accepted.insert(r);
  for (uint32_t r = 318; r <= 4300; r += 4) accepted.insert(r);
  for (int g = 0; g <= MAX_SETTING; ++g) {
    uint32_t rows;
    const int d = gpusieve_adjust_primes(g, &rows);
    // round down to 54 mod 256 (below 54: to 54), then up to the next accepted count
    const uint32_t floor_rows = g < 54 ? 0 : (uint32_t)(g - 54) / 256;
    // lower_bound finds an element for every setting, since the largest floor_rows is 4199 and the
    // set reaches past 4200.
    const uint32_t want = *accepted.lower_bound(floor_rows);
    ASSERT_EQ(rows, want) << g;
    ASSERT_EQ(d, 54 + 256 * (int)want) << g;
  }
}

TEST_F(GpuSieve, TinySoeGivesTheFirstPrimes) {
  for (uint32_t n : {1u, 2u, 54u, 310u, 82486u, 1075766u}) {
    std::vector<uint32_t> out(n);
    tiny_soe(n, out.data());
    ASSERT_TRUE(std::equal(out.begin(), out.end(), primes().begin())) << n;
  }
}

// ---- table layout --------------------------------------------------------

// One row as decoded from pinfo alone by the layout rules.
struct DecodedRow {
  uint32_t offset_bytes;
  std::vector<uint32_t> primes, recips;
  // The bits of the row's first 256 words that may be nonzero: the upper 16 in a packed row, none
  // in a full row, and those from the group's shift upward in a delta row.
  uint32_t mask;
};

// Adding p - 1 before the division rounds up, and the 64-bit sum cannot overflow. For p = 257,
// 2^32 is 257 * 16711935 + 1, so the result is 16711936.
uint32_t recip_ceil(uint32_t p) { return (uint32_t)((((uint64_t)1 << 32) + p - 1) / p); }
// One less than the integer nearest to 2^32 / p. An odd p never gives an exact half, and a double
// holds the quotient precisely enough for the floor.
uint32_t recip_round(uint32_t p) { return (uint32_t)std::floor(4294967296.0 / p - 0.5); }

// Walks pinfo from front to back with w as the word position, and hands back the final w so that
// the caller can check that the table ends exactly there.
std::vector<DecodedRow> decode_pinfo(const uint32_t* pinfo, uint32_t rows, uint32_t* words_used) {
  std::vector<DecodedRow> out;
  uint32_t w = 256;
  // Packed rows hold the prime in the upper half of a word, followed by 256 reciprocals. They can
  // stop at 25 rows because 54 + 25 * 256 = 6454 primes still lie among the 6542 below 2^16; one
  // more row would not fit.
  for (uint32_t r = 0; r < std::min(rows, 25u); ++r, w += 512) {
    DecodedRow row{4 * w, {}, {}, 0xFFFF0000u};
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(pinfo[w + i] & 0xFFFF, 0u);
      row.primes.push_back(pinfo[w + i] >> 16);
      row.recips.push_back(pinfo[w + 256 + i]);
    }
    out.push_back(row);
  }
  // Decodes a row stored without differences: 256 zero words, 256 reciprocals, 256 primes. It
  // moves the shared w forward, so the order of the calls has to follow the order of the rows in
  // the table.
  auto full = [&]() {
    DecodedRow row{4 * w, {}, {}, 0};
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(pinfo[w + i], 0u);
      row.recips.push_back(pinfo[w + 256 + i]);
      row.primes.push_back(pinfo[w + 512 + i]);
    }
    w += 768;
    return row;
  };
  // 26 is not an accepted count, so a plain row 25 is always followed by at least the leader of
  // the first delta group.
  if (rows >= 27) {
    out.push_back(full());
    struct Group {
      // The 32 - shift upper bits of a delta word hold 7 bits of half the prime difference and,
      // above them, the reciprocal difference. Shifts of 18, 20 and 24 leave 7, 5 and 1 bits for
      // the latter, enough for the shrinking differences of larger primes.
      uint32_t first_row, end_row, shift, chain;
    };
    for (Group g : {Group{26, 48, 18, 3}, Group{48, 317, 20, 4}, Group{317, 1u << 30, 24, 4}}) {
      if (rows <= g.first_row) break;
      const uint32_t c = std::min(rows, g.end_row) - g.first_row;
      std::vector<DecodedRow> group = {full()};
      for (uint32_t j = 1; j < c; ++j, w += 256) {
        // Each run of chain rows refers to the row just before the run. With a chain of 3, rows 1
        // to 3 use row 0 and rows 4 to 6 use row 3. The reference is only good until the push_back
        // below, which may move the vector.
        const DecodedRow& base = group[g.chain * ((j - 1) / g.chain)];
        DecodedRow row{4 * w, {}, {}, ~((1u << g.shift) - 1)};
        for (int i = 0; i < 256; ++i) {
          const uint32_t word = pinfo[w + i];
          EXPECT_EQ(word & ((1u << g.shift) - 1), 0u);
          // Primes rise and reciprocals fall along a chain. With shift 18, a word of (2 << 25) +
          // (3 << 18) means a prime 6 above the base and a reciprocal 2 below it. Halving the
          // prime difference loses nothing, as it is even.
          row.primes.push_back(base.primes[i] + 2 * ((word >> g.shift) & 127));
          row.recips.push_back(base.recips[i] - (word >> (g.shift + 7)));
        }
        group.push_back(row);
      }
      out.insert(out.end(), group.begin(), group.end());
    }
  }
  *words_used = w;
  return out;
}

TEST_F(GpuSieve, EveryRowDecodesBackToItsPrimes) {
  // The counts sit on the edges of the layout: no rows, packed rows only, each group's leader
  // alone, a full group, and one chain past a leader.
  for (uint32_t rows : {0u, 1u, 25u, 27u, 48u, 49u, 53u, 317u, 318u, 322u, 4202u}) {
    SCOPED_TRACE(rows);
    const uint32_t d = 54 + 256 * rows;
    ::testing::internal::CaptureStdout();
    gpusieve_host_tables t = gpusieve_build_tables(primes().data(), rows);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no "Bad compress"
    uint32_t words = 0;
    const std::vector<DecodedRow> decoded = decode_pinfo(t.pinfo, rows, &words);
    ASSERT_EQ(decoded.size(), rows);
    // Fails if the builder wrote more or fewer words than the decoder consumed.
    EXPECT_EQ(t.pinfo_bytes, 4 * words);
    EXPECT_EQ(t.rowinfo_bytes, 67584 + 8 * d);
    const uint32_t* offset = t.rowinfo;
    const uint32_t* first = t.rowinfo + 4224;
    const uint32_t* stride = t.rowinfo + 2 * 4224;
    const uint32_t* mask = t.rowinfo + 3 * 4224;
    const uint32_t* pairs = t.rowinfo + 4 * 4224;
    std::vector<bool> seen(d, false);
    for (uint32_t r = 0; r < rows; ++r) {
      const DecodedRow& row = decoded[r];
      ASSERT_EQ(offset[r], row.offset_bytes) << r;
      ASSERT_EQ(mask[r], row.mask) << r;
      for (uint32_t i = 0; i < 256; ++i) {
        // The entries of a row need not be neighbouring primes; rowinfo gives the first index and
        // the step between them. The bound is checked before the index is used.
        const uint32_t index = first[r] + i * stride[r];
        ASSERT_LT(index, d);
        ASSERT_EQ(row.primes[i], primes()[index]) << "row " << r << " entry " << i;
        ASSERT_EQ(pairs[2 * index], primes()[index]);
        // ceil(2^32/P) up to delta group 1, floor(2^32/P - 1/2) beyond
        ASSERT_EQ(row.recips[i], r < 48 ? recip_ceil(row.primes[i]) : recip_round(row.primes[i]));
        ASSERT_FALSE(seen[index]);
        seen[index] = true;
      }
    }
    // every row prime appears exactly once
    for (uint32_t i = 54; i < d; ++i) ASSERT_TRUE(seen[i]) << i;
    // Primes 5 to 53, that is 13 to 251, belong to no row but still need their pair entry.
    for (uint32_t i = 5; i < 54; ++i) EXPECT_EQ(pairs[2 * i], primes()[i]);
    gpusieve_free_host_tables(&t);
  }
}

// ---- the kernels ----------------------------------------------------------

// The CPU device sieves a segment in the CPU's form unless its kernels run
// the GPU's arithmetic; then SegSieve runs as on a GPU. The configuration
// for one form, the default device after.
struct sieve_form {
  const char* name;
  const char* device;  // KORVEX_CPU_DEVICE
};
// the CPU form's loops as on a CPU without AVX-512 last
constexpr sieve_form kForms[] = {{"SegSieve", "flavour=shared"},
                                 {"CPU form", "flavour=fast"},
                                 {"CPU form, AVX2", "flavour=fast,sieve_isa=avx2"}};

// Holds the device configuration for one scope. The destructor also runs when an ASSERT leaves the
// test early, so a failing form does not pass its configuration on to later tests.
class device_for_form {
 public:
  explicit device_for_form(const sieve_form& form) {
    setenv("KORVEX_CPU_DEVICE", form.device, 1);
    rt_cpu_device_reload();
  }
  ~device_for_form() {
    unsetenv("KORVEX_CPU_DEVICE");
    rt_cpu_device_reload();
  }
};

// survivor flags of the positions 0 .. count-1 from a plain host sieve
std::vector<uint8_t> host_sieve(uint32_t exp, uint64_t k_base, uint32_t d, uint64_t count) {
  // 2, 3, 5, 7 and 11 are left out because they divide 4620: stepping k by 4620 never changes q
  // modulo these primes, so they rule out a whole class or nothing in it.
  const std::vector<uint32_t> sieving(primes().begin() + 5, primes().begin() + d);  // 13 .. P[d-1]
  return sieve_oracle::sieve_positions(exp, k_base, sieving, count);
}

// Spreads the bits to one byte per position, lowest bit first, to match the oracle's form.
// Position 11 is bit 3 of byte 1.
std::vector<uint8_t> bits_of(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(8 * bytes.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = (bytes[i / 8] >> (i % 8)) & 1;
  return out;
}

// Returns a.size() when nothing differs. b must be at least as long as a, because only the end of
// a is checked.
size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return (size_t)(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

TEST_F(GpuSieve, SegSieveEqualsHostSieve) {
  struct Case {
    int setting;
    uint32_t exp_at_least;
    uint64_t k_base;
    uint32_t bits;
  };
  const Case cases[] = {
      {0, 1000000, 4620ull * 12345 + 1, MI},                  // small primes only
      {310, 66000000, 4620ull * 1000000000 + 2053, MI / 2},   // one packed row, k_base above 2^32
      {6454, 332192831, 4620ull * 987654321 + 4619, MI},      // all packed rows
      {6966, 2000000, 7, MI + 12345},                         // plain row and delta group 1 leader
      {12342, 4294900000u, 4620ull * 4000000000ull + 1, MI},  // delta group 1 full
      {12598, 300000, 4620ull * 77 + 1, MI},                  // delta group 2 leader
      {82486, 1055144, 4620ull * 3 + 601, 2 * MI},            // the default, delta group 3
      {MAX_SETTING, 16742238, 4620ull * 1234567 + 1081, MI},  // the most rows
  };
  for (const sieve_form& form : kForms) {
    device_for_form device(form);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << form.name << ", GPUSievePrimes " << c.setting);
      // The capacity is that of the longest case, 2 * MI; shorter cases sieve only part of the
      // buffer.
      setup(c.setting, 2 * MI);
      // next_prime goes strictly beyond the minimum, so the exponent is larger than every sieving
      // prime and each of them has an inverse.
      m.stage.exponent = next_prime(std::max(c.exp_at_least, m.device.gpu_sieve_min_exp));
      // The calls go from the longest-lived state to the shortest: one exponent serves several
      // classes, and one class several segments.
      ASSERT_EQ(gpusieve_init_exponent(m.device, m.stage.exponent), RT_SUCCESS);
      ASSERT_EQ(gpusieve_init_class(m.device, m.stage.exponent, c.k_base), RT_SUCCESS);
      ASSERT_EQ(gpusieve_segment(m.settings, m.device, c.bits), RT_SUCCESS);
      const uint32_t sieved =
          (c.bits + GS_BLOCK_BITS - 1) / GS_BLOCK_BITS * GS_BLOCK_BITS;  // whole blocks
      const std::vector<uint8_t> got = bits_of(device_bytes(m.device.d_sieve_bits, sieved / 8));
      const std::vector<uint8_t> want =
          host_sieve(m.stage.exponent, c.k_base, (uint32_t)m.settings.gpu_sieve_primes, sieved);
      EXPECT_EQ(got.size(), want.size());
      const size_t at = first_difference(got, want);
      EXPECT_EQ(at, got.size()) << "first wrong position " << at << " of exponent "
                                << m.stage.exponent;
      gpusieve_free(&m.device);
    }
  }
}

// The two forms bit for bit on a real class (the default GPUSievePrimes, an
// exponent and bit level of a real assignment): several segments, the last
// one partly filled, so that every block start and segment start of a run
// is covered, including blocks a segment only partly needs.
TEST_F(GpuSieve, FormsAgreeBitForBitOnARealClass) {
  const uint32_t exponent = 66362159;
  // Dividing and multiplying by 4620 rounds down to a class boundary, so k_base is 1081 modulo
  // 4620.
  const uint64_t k_base = 8895066392520ull / 4620 * 4620 + 2 * 4620 + 1081;  // near 2^70 / 2p
  const uint32_t segment_bits = 4 * MI;
  // The last length needs a single bit of its fourth block, yet four whole blocks are sieved and
  // compared.
  const uint32_t lengths[] = {4 * MI, 4 * MI, 3 * GS_BLOCK_BITS + 1};
  std::vector<std::vector<uint8_t>> bits[2];
  for (int f = 0; f < 2; ++f) {
    // Only the first two entries of kForms are compared here, so their order in the array matters.
    device_for_form device(kForms[f]);
    setup(82486, segment_bits, 0);
    ASSERT_EQ(gpusieve_init_exponent(m.device, exponent), RT_SUCCESS);
    uint64_t k = k_base;
    for (uint32_t bits_in_segment : lengths) {
      // Only the first segment starts the class. Later ones continue from the previous segment and
      // are given the k at which they begin.
      ASSERT_EQ(k == k_base ? gpusieve_init_class(m.device, exponent, k)
                            : gpusieve_next_segment(m.device, exponent, k),
                RT_SUCCESS);
      ASSERT_EQ(gpusieve_segment(m.settings, m.device, bits_in_segment), RT_SUCCESS);
      const uint32_t sieved = (bits_in_segment + GS_BLOCK_BITS - 1) / GS_BLOCK_BITS * GS_BLOCK_BITS;
      bits[f].push_back(device_bytes(m.device.d_sieve_bits, sieved / 8));
      // Positions are 4620 apart in k, so a segment of 4 * MI bits advances k by 19377684480.
      k += 4620ull * segment_bits;
    }
    gpusieve_free(&m.device);
  }
  for (size_t s = 0; s < bits[0].size(); ++s) {
    const size_t at = first_difference(bits_of(bits[0][s]), bits_of(bits[1][s]));
    EXPECT_EQ(at, 8 * bits[0][s].size()) << "segment " << s << ": first difference at " << at;
  }
  // and the first blocks against the host sieve
  const std::vector<uint8_t> want = host_sieve(exponent, k_base, 82486, 2 * GS_BLOCK_BITS);
  const std::vector<uint8_t> got = bits_of(bits[1][0]);
  // The segment is longer than the two blocks of the oracle, so it is cut to the same length.
  EXPECT_EQ(first_difference(want, std::vector<uint8_t>(got.begin(), got.begin() + want.size())),
            want.size());
}

TEST_F(GpuSieve, TwoSegmentsEqualOneTwiceAsLong) {
  for (const sieve_form& form : kForms) {
    SCOPED_TRACE(form.name);
    device_for_form device(form);
    setup(82486, 2 * MI);
    m.stage.exponent = 66362159;
    const uint64_t k_base = 4620ull * 99999 + 3061;
    ASSERT_EQ(gpusieve_init_exponent(m.device, m.stage.exponent), RT_SUCCESS);
    ASSERT_EQ(gpusieve_init_class(m.device, m.stage.exponent, k_base), RT_SUCCESS);
    ASSERT_EQ(gpusieve_segment(m.settings, m.device, 2 * MI), RT_SUCCESS);
    const std::vector<uint8_t> whole = device_bytes(m.device.d_sieve_bits, 2 * MI / 8);

    // Starts the class over at k_base. The exponent has not changed, so its initialisation is not
    // repeated.
    ASSERT_EQ(gpusieve_init_class(m.device, m.stage.exponent, k_base), RT_SUCCESS);
    ASSERT_EQ(gpusieve_segment(m.settings, m.device, MI), RT_SUCCESS);
    // Both halves are sieved into the same buffer, so the first has to be copied out before the
    // second is run.
    std::vector<uint8_t> halves = device_bytes(m.device.d_sieve_bits, MI / 8);
    // Bit MI of the long segment is bit 0 of this one, which is why k moves on by 4620 * MI.
    ASSERT_EQ(gpusieve_next_segment(m.device, m.stage.exponent, k_base + 4620ull * MI), RT_SUCCESS);
    ASSERT_EQ(gpusieve_segment(m.settings, m.device, MI), RT_SUCCESS);
    const std::vector<uint8_t> second = device_bytes(m.device.d_sieve_bits, MI / 8);
    halves.insert(halves.end(), second.begin(), second.end());
    EXPECT_TRUE(halves == whole);
    gpusieve_free(&m.device);
  }
}

TEST_F(GpuSieve, SecondSetupChangesNothing) {
  setup(82486, MI);
  const uint8_t* bits = m.device.d_sieve_bits;
  const uint8_t* pinfo = m.device.d_pinfo;
  run_record other;
  // A set-up that did any work would change this to 1078, so the unchanged 1000 below shows that
  // the call left the record alone.
  other.settings.gpu_sieve_primes = 1000;
  const std::string out = [&] {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gpusieve_setup(&other.settings, &other.device), gpusieve_status::ok);
    EXPECT_EQ(gpusieve_setup(&m.settings, &m.device), gpusieve_status::ok);
    return ::testing::internal::GetCapturedStdout();
  }();
  EXPECT_EQ(out, "");
  EXPECT_EQ(other.settings.gpu_sieve_primes, 1000);
  EXPECT_EQ(other.device.d_sieve_bits, nullptr);
  EXPECT_EQ(other.device.gpu_sieve_min_exp, 0u);
  EXPECT_EQ(m.device.d_sieve_bits, bits);
  EXPECT_EQ(m.device.d_pinfo, pinfo);
  EXPECT_EQ(m.settings.gpu_sieve_primes, 82486);
  EXPECT_EQ(gpusieve_rows(), 322u);
}

TEST_F(GpuSieve, ModularInversesOncePerExponent) {
  setup(1000, MI);  // 1078 primes
  const uint32_t d = 1078;
  const size_t pair_offset = 67584;
  auto pairs = [&]() {
    std::vector<uint8_t> raw = device_bytes(m.device.d_rowinfo, pair_offset + 8 * d);
    std::vector<uint32_t> w(2 * d);
    std::memcpy(w.data(), raw.data() + pair_offset, 8 * d);
    return w;
  };
  // Overwrites the inverses but keeps the primes. All ones is above every prime here, so
  // inverses_for rejects the table unless it has been computed again.
  auto spoil = [&]() {
    std::vector<uint32_t> w = pairs();
    for (uint32_t i = 5; i < d; ++i) w[2 * i + 1] = 0xFFFFFFFFu;
    rt_memcpy(reinterpret_cast<uint8_t*>(m.device.d_rowinfo) + pair_offset, w.data(), 8 * d,
              RT_HOST_TO_DEVICE);
  };
  // an inverse is right when it times 2 * 4620 * exponent is 1 mod P
  auto inverses_for = [&](uint32_t exp) {
    const std::vector<uint32_t> w = pairs();
    for (uint32_t i = 5; i < d; ++i) {
      const uint64_t p = w[2 * i];
      if (p != primes()[i] || (uint64_t)w[2 * i + 1] >= p) return false;
      // 9240 * exp is the step of q = 2 * k * exp + 1 from one position to the next, so this
      // inverse turns a residue of q into the position P divides. Indices below 5 are skipped, as
      // those primes divide 9240 and have no inverse.
      if ((unsigned __int128)w[2 * i + 1] * 9240 * exp % p != 1) return false;
    }
    return true;
  };
  m.stage.exponent = 100003;
  ASSERT_EQ(gpusieve_init_exponent(m.device, m.stage.exponent), RT_SUCCESS);
  EXPECT_TRUE(inverses_for(100003));
  spoil();
  ASSERT_EQ(gpusieve_init_exponent(m.device, m.stage.exponent),
            RT_SUCCESS);  // same exponent: no launch
  // The spoiled values must still be there, which proves that the second call computed nothing.
  EXPECT_FALSE(inverses_for(100003));
  m.stage.exponent = 100019;
  ASSERT_EQ(gpusieve_init_exponent(m.device, m.stage.exponent), RT_SUCCESS);
  EXPECT_TRUE(inverses_for(100019));
  m.stage.exponent = 100003;
  // Going back to an earlier exponent must compute again, since the table now holds the inverses
  // for 100019.
  ASSERT_EQ(gpusieve_init_exponent(m.device, m.stage.exponent), RT_SUCCESS);
  EXPECT_TRUE(inverses_for(100003));
}

// Each of the four device allocations (sieve bits, the CPU form's primes,
// pinfo, rowinfo) failing
// in turn: the set-up reports the call on standard error and returns the
// failure for the driver to end the run with.
TEST_F(GpuSieve, FailedDeviceAllocationIsReported) {
  const char* before = std::getenv("KORVEX_CPU_DEVICE");
  // Copied at once, because the setenv calls below may invalidate the pointer. Afterwards before
  // only tells an unset variable from an empty one.
  const std::string saved = before != nullptr ? before : "";
  // The source line in the message is matched as any number, so edits to gpusieve.cpp do not break
  // the test.
  const std::regex message(
      "gpusieve\\.cpp\\([0-9]+\\) : CUDA Runtime API error 2: out of memory\\.\n");
  for (int call = 0; call < 4; ++call) {
    const std::string setting = "fail_malloc=" + std::to_string(call);
    setenv("KORVEX_CPU_DEVICE", setting.c_str(), 1);
    rt_cpu_device_reload();
    m.settings.verbosity = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gpusieve_setup(&m.settings, &m.device), gpusieve_status::device_failed) << setting;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, message)) << setting << ": " << err;
    // Clears what the calls before the failing one had set up, so that the next turn starts its
    // allocations from the first again.
    gpusieve_free(&m.device);
  }
  if (before != nullptr)
    setenv("KORVEX_CPU_DEVICE", saved.c_str(), 1);
  else
    unsetenv("KORVEX_CPU_DEVICE");
  rt_cpu_device_reload();
}

}  // namespace
