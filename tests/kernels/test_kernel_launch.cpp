// The float-estimate kernels korvex_71, korvex_75, korvex_95, korvex_75_gs and
// korvex_95_gs launched on the CPU device: known factors from level 17 to 94
// are reported by every eligible kernel; a launch reports exactly the
// factors among the candidates it is given (checked with GMP); the result
// buffer contract; which survivors of a sieve segment get tested.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/params.h"
#include "core/int_types.h"
#include "runtime/runtime.h"
#include "kernels/tf_71.h"
#include "kernels/tf_96bit.h"
#include "kernels/tf_common.h"
#include "kernels/tf_kernels.h"
#include "support/gmp_oracle.h"

namespace {

// A prime factor candidate q = 2kp + 1 of 2^p - 1, stored as k and p. The index only labels
// failure messages.
struct known_factor {
  int index;  // row of the self-test table
  uint32_t p;
  int level;  // 2^level <= q < 2^(level + 1)
  uint64_t k;
};

// Rows are in ascending order of level, with at least one row for each level from 17 to 94. Tests
// rely on this: kKnown[0] is taken as the lowest level, and the first twelve rows are all small
// enough for korvex_75. Row 2597, for example, gives q = 2 * 100043 + 1 = 200087, which lies
// between 2^17 and 2^18.
const known_factor kKnown[] = {
    {2597, 100043u, 17, 1ull},
    {2600, 142403u, 18, 1ull},
    {2603, 121067u, 19, 4ull},
    {2606, 200797u, 20, 3ull},
    {2609, 268063u, 21, 5ull},
    {2612, 110609u, 22, 31ull},
    {2621, 163393u, 23, 35ull},
    {2629, 159871u, 24, 96ull},
    {2637, 113497u, 25, 183ull},
    {211, 46543379u, 26, 1ull},
    {221, 44048113u, 27, 3ull},
    {231, 45932087u, 28, 4ull},
    {241, 44282237u, 29, 12ull},
    {251, 44493151u, 30, 20ull},
    {267, 45202259u, 31, 37ull},
    {283, 44088529u, 32, 51ull},
    {299, 45754003u, 33, 137ull},
    {315, 44393161u, 34, 279ull},
    {331, 44027899u, 35, 440ull},
    {347, 44858101u, 36, 1079ull},
    {363, 44131193u, 37, 2308ull},
    {379, 44145817u, 38, 4584ull},
    {395, 44171689u, 39, 7527ull},
    {411, 44796359u, 40, 13221ull},
    {425, 44398009u, 41, 31535ull},
    {439, 44832659u, 42, 93445ull},
    {453, 45061019u, 43, 136492ull},
    {467, 45247207u, 44, 269352ull},
    {481, 45138817u, 45, 480288ull},
    {495, 45283489u, 46, 850319ull},
    {509, 45465143u, 47, 2931088ull},
    {523, 44208391u, 48, 4037793ull},
    {537, 44037739u, 49, 6454497ull},
    {551, 44037739u, 50, 15395292ull},
    {563, 44104667u, 51, 26437944ull},
    {571, 44065487u, 52, 54760332ull},
    {582, 44858641u, 53, 101404764ull},
    {593, 44562179u, 54, 356497437ull},
    {604, 44125019u, 55, 794250352ull},
    {615, 48068939u, 56, 865240912ull},
    {626, 44048113u, 57, 2907175472ull},
    {637, 44559041u, 58, 6416501931ull},
    {648, 44717999u, 59, 7512623857ull},
    {659, 47630717u, 60, 18004411060ull},
    {663, 49580393u, 61, 29847396636ull},
    {667, 46186121u, 62, 77592683563ull},
    {671, 45123059u, 63, 151613478664ull},
    {673, 44771663u, 64, 388707582508ull},
    {675, 54816217u, 65, 399062060223ull},
    {677, 56170237u, 66, 800425877420ull},
    {0, 50804297u, 67, 1777608657747ull},
    {2, 49635893u, 67, 2822192209735ull},
    {9, 45496807u, 68, 3487330257020ull},
    {18, 45060871u, 69, 10171139804673ull},
    {25, 51375383u, 69, 6940180143997ull},
    {41, 44706203u, 70, 20117791355665ull},
    {57, 47644171u, 70, 24735972078953ull},
    {70, 51038681u, 71, 40470748619263ull},
    {78, 44136217u, 72, 69197114113932ull},
    {86, 46096511u, 73, 135493963999956ull},
    {88, 53076719u, 73, 120985819416700ull},
    {98, 45023639u, 74, 225960407194360ull},
    {106, 53123843u, 74, 341136139967028ull},
    {112, 44401769u, 75, 820402960679431ull},
    {122, 44771663u, 76, 1531507857982321ull},
    {132, 50601073u, 77, 2562182092896927ull},
    {142, 45202517u, 78, 3569633727095439ull},
    {152, 46225631u, 79, 9049188693899824ull},
    {161, 46225631u, 80, 16967228800596705ull},
    {166, 46093277u, 81, 49990591894665315ull},
    {171, 46030949u, 82, 68805829304291487ull},
    {176, 47325301u, 83, 169867166823863856ull},
    {181, 44562179u, 84, 381271262771742801ull},
    {186, 44838337u, 85, 629046709115243727ull},
    {191, 45606203u, 86, 1072914688130819961ull},
    {196, 45070877u, 87, 3412725059359895268ull},
    {201, 44522663u, 88, 4380774209841976161ull},
    {206, 46704803u, 89, 9213974452668953853ull},
    {210, 51612269u, 90, 17856408109488433059ull},
    {1547, 3321928703u, 90, 216815004777177520ull},
    {1548, 3321929843u, 91, 524208687963995637ull},
    {1551, 3321931927u, 92, 1231229581453348412ull},
    {1552, 3321931973u, 92, 1239904465059470560ull},
    {1553, 3321933697u, 93, 1629519756517375292ull},
    {1554, 3321929867u, 94, 4072971888943874353ull},
    {1556, 3321928619u, 94, 5842180456452690237ull},
};

// kernel id -> highest bit level + 1 it is exact for
int kernel_limit(int id) { return id == 1 ? 71 : (id == 2 || id == 10) ? 75 : 95; }
bool is_gs(int id) { return id >= 10; }
// Ids 1 to 3 read a table of k offsets and ids 10 and 11 read sieve bits. The launch helpers turn
// an id into a kernel, so a new id needs a branch there and in kernel_limit.
const int kKernelIds[] = {1, 2, 3, 10, 11};

mpz_class q_of(uint32_t p, uint64_t k) { return oracle::candidate_q(p, oracle::from_u64(k)); }

// Returns the first row of the level. A level missing from the table yields the first row instead
// of an error, so callers should ask only for levels that are listed.
const known_factor& known_at_level(int level) {
  for (const known_factor& f : kKnown)
    if (f.level == level) return f;
  return kKnown[0];
}

// Owns two device buffers for each test: the result buffer and one input buffer that serves as k
// table or as bit array. Kernels add to the count in the result buffer, so a test that launches
// again and wants a fresh count must call clear_res in between.
class KernelLaunch : public ::testing::Test {
 protected:
  static constexpr size_t kWords = 1 << 16;  // k table entries or bit-array words
  void SetUp() override {
    ASSERT_EQ(rt_malloc((void**)&d_res_, RES_WORDS * 4), RT_SUCCESS);
    ASSERT_EQ(rt_malloc((void**)&d_words_, kWords * 4), RT_SUCCESS);
    clear_res();
  }
  void TearDown() override {
    rt_free(d_res_);
    rt_free(d_words_);
  }
  // Word 0 is the factor count and must start at 0. The other words get a pattern that makes a
  // stray write visible.
  void clear_res() {
    std::vector<uint32_t> sentinel(RES_WORDS, 0xDEADBEEFu);
    sentinel[0] = 0;
    rt_memcpy(d_res_, sentinel.data(), RES_WORDS * 4, RT_HOST_TO_DEVICE);
  }
  std::vector<uint32_t> res() {
    std::vector<uint32_t> r(RES_WORDS);
    // Launches may still be running when the call to rt_launch returns, so the device is drained
    // before the buffer is copied.
    EXPECT_EQ(rt_device_synchronize(), RT_SUCCESS);
    rt_memcpy(r.data(), d_res_, RES_WORDS * 4, RT_DEVICE_TO_HOST);
    return r;
  }
  // q of slot j as the kernel stored it (int72 words for kernel 1)
  static mpz_class slot(const std::vector<uint32_t>& r, int j, int id) {
    // Slot j occupies words 1 + 3j to 3 + 3j with the most significant word first. from_words
    // wants the least significant first, hence the reversed order; slot 0 is read as r[3], r[2],
    // r[1].
    const uint32_t w[3] = {r[3 + 3 * j], r[2 + 3 * j], r[1 + 3 * j]};
    return oracle::from_words(w, 3, id == 1 ? 24 : 32);
  }
  static std::set<mpz_class> reported(const std::vector<uint32_t>& r, int id) {
    std::set<mpz_class> s;
    // The count goes on rising after the slots are full, so it is capped here. Without the cap, a
    // count of 12 would make the loop read past the tenth slot.
    for (uint32_t j = 0; j < std::min<uint32_t>(r[0], RES_MAX_FACTORS); ++j) s.insert(slot(r, j, id));
    return s;
  }

  // k table kernel over entries (a multiple of 256 of them)
  void launch_ktab(int id, uint32_t p, uint64_t k_base, const std::vector<uint32_t>& entries,
                   int bit_min) {
    // Each thread takes one entry. The grid size below is an integer division, so a partial last
    // block would be dropped without notice.
    ASSERT_EQ(entries.size() % THREADS_PER_BLOCK, 0u);
    ASSERT_LE(entries.size(), kWords);
    rt_memcpy(d_words_, entries.data(), entries.size() * 4, RT_HOST_TO_DEVICE);
    int shiftcount, e;
    starting_power(p, bit_min, &shiftcount, &e);
    const rt_dim grid{(unsigned)(entries.size() / THREADS_PER_BLOCK)}, block{THREADS_PER_BLOCK};
    rt_error err;
    // Kernel 1 works on 24-bit words and takes k as int72 and the power as int144; the others take
    // int96 and int192. Any id besides 1 and 2 ends up at korvex_95.
    if (id == 1)
      err = rt_launch(korvex_71, grid, block, 0, nullptr, p, k_to_int72(k_base), d_words_,
                      shiftcount, pow2_int144(e), d_res_);
    else
      err = rt_launch(id == 2 ? korvex_75 : korvex_95, grid, block, 0, nullptr, p,
                      k_to_int96(k_base), d_words_, shiftcount, pow2_int192(e), d_res_);
    ASSERT_EQ(err, RT_SUCCESS);
  }

  // sieve-bit kernel over `blocks` blocks of bits_per_block bits; dynamic
  // shared memory as little as the host ever gives
  void launch_gs(int id, uint32_t p, uint64_t k_base, const std::vector<uint32_t>& bits,
                 uint32_t bits_per_block, unsigned blocks, int bit_min) {
    // Only the upper limit is checked here. The caller must supply bits for all blocks, that is
    // blocks * bits_per_block of them.
    ASSERT_LE(bits.size(), kWords);
    rt_memcpy(d_words_, bits.data(), bits.size() * 4, RT_HOST_TO_DEVICE);
    int shiftcount, e;
    starting_power(p, bit_min, &shiftcount, &e);
    // The capacity is a number of 32-bit entries, and rt_launch takes bytes.
    const size_t shared = gs_survivor_capacity(bits_per_block) * 4;
    ASSERT_EQ(rt_launch(id == 10 ? korvex_75_gs : korvex_95_gs, rt_dim{blocks},
                        rt_dim{THREADS_PER_BLOCK}, shared, nullptr, p, k_to_int96(k_base), d_words_,
                        bits_per_block, shiftcount, pow2_int192(e), d_res_),
              RT_SUCCESS);
  }

  uint32_t* d_res_ = nullptr;
  uint32_t* d_words_ = nullptr;
};

TEST(StartingPower, MatchesBruteForce) {
  std::mt19937 rng(17);
  // Includes the neighbours of 2^17 and 2^31, where the bit length of p changes, and values close
  // to 2^32.
  std::vector<uint32_t> ps = {100003u, 100043u, 131071u, 131073u, 66362159u, 3321928619u,
                              4294967291u, 2147483647u, 2147483649u};
  for (int i = 0; i < 300; ++i) ps.push_back((100003u + rng() % 4294800000u) | 1u);
  for (uint32_t p : ps) {
    for (int bit_min = 1; bit_min <= 95; ++bit_min) {
      const uint32_t want_min = (uint32_t)std::max(20, bit_min);
      int want_shift = 0;  // largest shift leaving at least max(20, bit_min)
      // Going down from 31, the first shift that qualifies is the largest. Shift 0 qualifies for
      // these exponents, as they are all far above 95.
      for (int s = 31; s >= 0; --s)
        if ((p >> s) >= want_min) {
          want_shift = s;
          break;
        }
      int shiftcount, e;
      starting_power(p, bit_min, &shiftcount, &e);
      ASSERT_EQ(shiftcount, want_shift) << p << " " << bit_min;
      ASSERT_EQ((uint32_t)e, p >> want_shift) << p << " " << bit_min;
      // One more shift would fall below want_min, so p >> (s + 1) <= want_min - 1 and therefore p
      // >> s <= 2 * want_min - 1. At bit_min 95 that is 189, which still fits in an int192.
      ASSERT_LE((uint32_t)e, 2 * want_min - 1);
    }
  }
  // A worked case: 100003 >> 10 = 97 is at least 64, while 100003 >> 11 = 48 is not. Bit 97 is bit
  // 1 of the fourth 32-bit word, so d3 is 2.
  int shiftcount, e;
  starting_power(100003, 64, &shiftcount, &e);
  EXPECT_EQ(e, 97);
  EXPECT_EQ(shiftcount, 10);
  EXPECT_EQ(pow2_int192(e).d3, 2u);
}

// Every known factor, through every kernel eligible for its level: the launch
// covers 256 class members (k table) or 8192 sieve bits around it, and the
// reported set equals GMP's set of factors among the candidates tested.
TEST_F(KernelLaunch, KnownFactorsAndExactlyTheFactorsAmongTheCandidates) {
  std::mt19937 rng(1);
  for (const known_factor& f : kKnown) {
    const mpz_class q = q_of(f.p, f.k);
    // Checks the table row itself first, so that a mistyped p, k or level is not taken for a
    // kernel failure.
    ASSERT_TRUE(oracle::divides_mersenne(f.p, q)) << "row " << f.index;
    ASSERT_EQ((int)mpz_sizeinbase(q.get_mpz_t(), 2) - 1, f.level) << "row " << f.index;
    for (int id : kKernelIds) {
      if (f.level + 1 > kernel_limit(id)) continue;
      const unsigned members = is_gs(id) ? 8192 : 256;
      // n0 is the position of the known factor in the launch. It is limited to k / NUM_CLASSES
      // because k_base is unsigned and would wrap below zero; a k smaller than NUM_CLASSES gives
      // n0 = 0 and k_base = k.
      const uint64_t n0 = std::min<uint64_t>(f.k / NUM_CLASSES, rng() % members);
      const uint64_t k_base = f.k - n0 * NUM_CLASSES;
      std::vector<uint32_t> words;
      std::set<mpz_class> expected;
      // Adds candidate n to the expected set if it divides 2^p - 1 and is below 2^limit. The size
      // condition is needed because a low k_base can put later candidates above the kernel's
      // range, where a true factor is not expected to be reported.
      auto expect_if_factor = [&](uint64_t n) {
        const mpz_class c = q_of(f.p, k_base + n * NUM_CLASSES);
        if (mpz_sizeinbase(c.get_mpz_t(), 2) <= (size_t)kernel_limit(id) &&
            oracle::divides_mersenne(f.p, c))
          expected.insert(c);
      };
      if (!is_gs(id)) {
        for (uint32_t n = 0; n < members; ++n) {
          words.push_back(n);
          expect_if_factor(n);
        }
        launch_ktab(id, f.p, k_base, words, f.level);
      } else {
        words.assign(members / 32, 0);
        // The known factor's bit is set in every case and about a quarter of the others at random.
        // Only set bits go into the expectation, so a kernel that tests a cleared bit which
        // happens to be a factor fails.
        for (uint32_t n = 0; n < members; ++n)
          if (n == n0 || rng() % 4 == 0) {
            words[n / 32] |= 1u << (n % 32);
            expect_if_factor(n);
          }
        launch_gs(id, f.p, k_base, words, members, 1, f.level);
      }
      // Without this, an expected set that missed the known factor could match a kernel that
      // reports nothing.
      ASSERT_TRUE(expected.count(q));
      const std::vector<uint32_t> r = res();
      // The raw count is compared as well as the set, because a factor reported twice would
      // collapse into one set element.
      EXPECT_EQ(r[0], expected.size()) << "row " << f.index << " kernel " << id;
      EXPECT_EQ(reported(r, id), expected) << "row " << f.index << " kernel " << id;
      clear_res();
    }
  }
}

// A table whose first entry is above 0 never tests k_base itself.
TEST_F(KernelLaunch, TableStartingAboveZeroSkipsKBase) {
  const known_factor f = kKnown[0];  // the lowest level: every kernel is eligible
  for (int id : {1, 2, 3}) {
    std::vector<uint32_t> entries;
    for (uint32_t n = 1; n <= 256; ++n) entries.push_back(n);
    // Makes sure that none of the other 256 candidates is a factor, so a count of 0 is the right
    // answer for the first launch.
    for (uint32_t n : entries)
      ASSERT_FALSE(oracle::divides_mersenne(f.p, q_of(f.p, f.k + (uint64_t)n * NUM_CLASSES)));
    launch_ktab(id, f.p, f.k, entries, f.level);
    EXPECT_EQ(res()[0], 0u) << "kernel " << id;
    // Replaces the last entry, 256, by 0. After sorting, the table runs from 0 to 255, so k_base
    // is tested by the first thread. The count is still 0 from the first launch, so no clearing is
    // needed.
    entries.back() = 0;  // now the table holds k_base
    std::sort(entries.begin(), entries.end());
    launch_ktab(id, f.p, f.k, entries, f.level);
    const std::vector<uint32_t> r = res();
    EXPECT_EQ(r[0], 1u);
    EXPECT_EQ(slot(r, 0, id), q_of(f.p, f.k));
    clear_res();
  }
}

// Two threads of one launch reporting: two slots, count 2; twelve factors
// over launches of one class on concurrent streams: count 12, ten slots with
// ten distinct factors, nothing else written.
TEST_F(KernelLaunch, ResultBufferContract) {
  const known_factor f = kKnown[3];
  std::vector<uint32_t> entries(256);
  // Fills the table with offsets 1 to 128 and 2128 to 2255, none of them 0. Entries 5 and 200 are
  // then set to 0, so two threads test the same candidate k_base and both must report it.
  for (uint32_t n = 0; n < 256; ++n) entries[n] = n < 128 ? 1 + n : 2000 + n;
  entries[5] = entries[200] = 0;
  launch_ktab(2, f.p, f.k, entries, f.level);
  std::vector<uint32_t> r = res();
  EXPECT_EQ(r[0], 2u);
  EXPECT_EQ(slot(r, 0, 2), q_of(f.p, f.k));
  EXPECT_EQ(slot(r, 1, 2), q_of(f.p, f.k));
  // The count and two slots of three words fill words 0 to 6; from word 7 on the pattern must be
  // intact.
  for (int w = 7; w < RES_WORDS; ++w) EXPECT_EQ(r[w], 0xDEADBEEFu) << w;
  clear_res();

  std::set<mpz_class> launched;
  std::vector<rt_stream> streams(3);
  for (auto& s : streams) ASSERT_EQ(rt_stream_create(&s), RT_SUCCESS);
  std::vector<uint32_t*> tables;
  int i = 0;
  for (const known_factor& g : kKnown) {
    // Keeps to q < 2^75, the range of korvex_75, and stops after twelve distinct factors, two more
    // than there are slots.
    if (g.level >= 75 || launched.size() == 12) continue;
    uint32_t* d_tab;
    ASSERT_EQ(rt_malloc((void**)&d_tab, 256 * 4), RT_SUCCESS);
    std::vector<uint32_t> one(256);
    // Only thread 100 gets offset 0 and so tests the known factor. The others are more than a
    // million class members away.
    for (uint32_t n = 0; n < 256; ++n) one[n] = n == 100 ? 0 : 1000003 + n;  // k_base = g.k
    rt_memcpy(d_tab, one.data(), 256 * 4, RT_HOST_TO_DEVICE);
    int shiftcount, e;
    starting_power(g.p, g.level, &shiftcount, &e);
    // The launches rotate over three streams and share one result buffer, so they may overlap.
    // Counting and slot choice must then hold up between launches as well as between threads.
    ASSERT_EQ(rt_launch(korvex_75, rt_dim{1}, rt_dim{256}, 0, streams[i++ % 3], g.p,
                        k_to_int96(g.k), d_tab, shiftcount, pow2_int192(e), d_res_),
              RT_SUCCESS);
    launched.insert(q_of(g.p, g.k));
    tables.push_back(d_tab);
  }
  ASSERT_EQ(launched.size(), 12u);
  // res() waits for the device, and only after that may the tables be freed, since running
  // launches read them.
  r = res();
  for (uint32_t* t : tables) rt_free(t);
  for (auto& s : streams) rt_stream_destroy(s);
  EXPECT_EQ(r[0], 12u);
  const std::set<mpz_class> slots = reported(r, 2);
  // All twelve are counted, but which ten get a slot depends on timing. The test therefore asks
  // for ten different values out of the launched set and not for particular ones.
  EXPECT_EQ(slots.size(), 10u);
  for (const mpz_class& q : slots) EXPECT_TRUE(launched.count(q)) << q.get_str();
  // Ten slots of three words after the count end at word 30, so word 31 is the first one past
  // them.
  EXPECT_EQ(r[31], 0xDEADBEEFu);
}

TEST(ReportFactor, SlotWordsMostSignificantFirst) {
  // The same q is split in two ways. In 24-bit words bit 70 is bit 22 of the top word, bit 24 is
  // the middle word's lowest bit and 5 remains. In 32-bit words bit 70 is bit 6 of the top word,
  // giving 64, and the low word holds 2^24 + 5.
  const mpz_class q = (mpz_class(1) << 70) + (mpz_class(1) << 24) + 5;
  uint32_t res[RES_WORDS] = {0};
  report_factor(res, oracle::to_int72(q));
  report_factor(res, oracle::to_int96(q));
  EXPECT_EQ(res[0], 2u);
  EXPECT_EQ(res[1], 1u << 22);
  EXPECT_EQ(res[2], 1u);
  EXPECT_EQ(res[3], 5u);
  EXPECT_EQ(res[4], 64u);
  EXPECT_EQ(res[5], 0u);
  EXPECT_EQ(res[6], (1u << 24) + 5);
  // Ten more reports with j from 2 to 11 follow the first two. Slot j receives the value j up to
  // slot 9, whose low word is res[30].
  for (int j = 2; j < 12; ++j) report_factor(res, int96{(uint32_t)j, 0, 0});
  EXPECT_EQ(res[0], 12u);
  EXPECT_EQ(res[3 + 3 * 9], 9u);  // slot 9 holds the tenth factor; the last two only count
  EXPECT_EQ(res[31], 0u);
}

// Records how often each segment bit was handed to the test.
KX_GLOBAL void record_survivors(uint32_t* bit_array, uint32_t bits_per_block, uint32_t* counts) {
  // The callback gets up to KX_CANDIDATE_LANES offsets from k_base at a time, and count says how
  // many are valid. Offsets are multiples of NUM_CLASSES, so dividing gives back the bit's
  // position in the segment.
  for_each_gs_group<KX_CANDIDATE_LANES>(
      bit_array, bits_per_block, [&](const uint64_t* k_offsets, unsigned count) {
        // Counting, instead of setting a flag, lets a bit that is handed out twice show up as 2.
        // The increment is atomic because many threads write to the same array.
        for (unsigned l = 0; l < count; ++l) kx_atomic_inc(&counts[k_offsets[l] / NUM_CLASSES]);
      });
}

// Each set bit of a block's range is tested exactly once and nothing else,
// for every block size, for survivor counts far beyond the list's room
// (several rounds) and for bits beyond the last block (never read).
TEST_F(KernelLaunch, SieveBitsTestExactlyTheSurvivors) {
  std::mt19937 rng(4);
  // 1000 is not a multiple of 32, so block borders fall inside a word: the second block starts at
  // bit 8 of word 31. A survivor near such a border must go to exactly one of the two blocks.
  for (uint32_t P : {8192u, 16384u, 24576u, 32768u, 1000u, 40000u}) {
    for (int percent : {0, 3, 20, 50, 100}) {
      const unsigned blocks = 3;
      const uint32_t total_bits = blocks * P + 2048;  // the array goes on past the grid
      // Rounds up to whole words. For P = 1000 there are 3 * 1000 + 2048 = 5048 bits, which need
      // 158 words.
      std::vector<uint32_t> bits((total_bits + 31) / 32, 0);
      for (uint32_t i = 0; i < total_bits; ++i)
        if ((int)(rng() % 100) < percent) bits[i / 32] |= 1u << (i % 32);
      uint32_t* d_counts;
      ASSERT_EQ(rt_malloc((void**)&d_counts, total_bits * 4), RT_SUCCESS);
      // The counters start at zero on the device and are read back into the same vector after the
      // launch.
      std::vector<uint32_t> counts(total_bits, 0);
      rt_memcpy(d_counts, counts.data(), total_bits * 4, RT_HOST_TO_DEVICE);
      rt_memcpy(d_words_, bits.data(), bits.size() * 4, RT_HOST_TO_DEVICE);
      ASSERT_EQ(rt_launch(record_survivors, rt_dim{blocks}, rt_dim{THREADS_PER_BLOCK},
                          gs_survivor_capacity(P) * 4, nullptr, d_words_, P, d_counts),
                RT_SUCCESS);
      ASSERT_EQ(rt_device_synchronize(), RT_SUCCESS);
      rt_memcpy(counts.data(), d_counts, total_bits * 4, RT_DEVICE_TO_HOST);
      rt_free(d_counts);
      for (uint32_t i = 0; i < total_bits; ++i) {
        const bool set = (bits[i / 32] >> (i % 32)) & 1;
        // A set bit counts once if it lies inside the grid. Bits from blocks * P on must stay at 0
        // even when they are set.
        ASSERT_EQ(counts[i], set && i < blocks * P ? 1u : 0u)
            << "P=" << P << " percent=" << percent << " bit " << i;
      }
    }
  }
}

// A hand-built segment: factor positions set are reported, a factor whose
// bit is cleared is not, in the last of several blocks too.
TEST_F(KernelLaunch, SieveBitsChooseTheCandidates) {
  for (int id : {10, 11}) {
    const known_factor f = known_at_level(60);  // k far above the segment's span
    const uint32_t P = 8192;
    const unsigned blocks = 4;
    // 3 * 8192 + 8000 = 32576, which is bit 8000 of the fourth block in a segment of 32768 bits.
    const uint64_t n_factor = 3 * P + 8000;  // near the end of the last block
    // k_base is computed by an unsigned subtraction, so k has to exceed the whole distance or it
    // would wrap.
    ASSERT_GT(f.k, n_factor * NUM_CLASSES);
    const uint64_t k_base = f.k - n_factor * NUM_CLASSES;
    std::vector<uint32_t> bits(blocks * P / 32, 0);
    std::set<mpz_class> expected;
    // Sets a sparse pattern of other candidates. 32576 is not a multiple of 97, so the factor's
    // bit is set only by the next line and can be cleared again without disturbing the pattern.
    for (uint32_t n = 0; n < blocks * P; n += 97) bits[n / 32] |= 1u << (n % 32);
    bits[n_factor / 32] |= 1u << (n_factor % 32);
    // The expectation is built from the bits actually set, so a further factor that falls on the
    // pattern would be included.
    for (uint32_t n = 0; n < blocks * P; ++n)
      if ((bits[n / 32] >> (n % 32)) & 1) {
        const mpz_class c = q_of(f.p, k_base + (uint64_t)n * NUM_CLASSES);
        if (oracle::divides_mersenne(f.p, c)) expected.insert(c);
      }
    ASSERT_TRUE(expected.count(q_of(f.p, f.k)));
    launch_gs(id, f.p, k_base, bits, P, blocks, f.level);
    EXPECT_EQ(reported(res(), id), expected);
    clear_res();
    // Clears just the factor's bit and launches the same segment again. The count must fall by
    // exactly one, with the remaining candidates unaffected.
    bits[n_factor / 32] &= ~(1u << (n_factor % 32));
    launch_gs(id, f.p, k_base, bits, P, blocks, f.level);
    EXPECT_EQ(res()[0], expected.size() - 1);
    clear_res();
  }
}

// The CPU device runs the kernels in groups of lanes; the GPU form (one
// candidate per thread) must report the same factors for the same candidates.
TEST(KernelFlavours, CpuAndGpuFormsReportTheSame) {
  std::mt19937 rng(6);
  for (const known_factor& f : kKnown) {
    int shiftcount, e;
    starting_power(f.p, f.level, &shiftcount, &e);
    std::vector<uint64_t> offsets;
    // Puts the known factor at position 50 or lower, inside the 64 offsets tested. The minimum
    // again prevents k_base from wrapping for small k.
    const uint64_t n0 = std::min<uint64_t>(f.k / NUM_CLASSES, 50);
    const uint64_t k_base = f.k - n0 * NUM_CLASSES;
    for (uint64_t n = 0; n < 64; ++n) offsets.push_back(n * NUM_CLASSES);
    // Shuffling moves the known factor to a different lane from row to row. Both forms walk the
    // same shuffled list.
    std::shuffle(offsets.begin(), offsets.end(), rng);
    // Runs one form candidate by candidate and the other in groups of four, each into its own
    // result buffer. The 64 offsets divide evenly, so each group is full.
    auto run = [&](auto&& one, auto&& group) {
      uint32_t a[RES_WORDS] = {0}, b[RES_WORDS] = {0};
      for (uint64_t off : offsets) one(&off, a);
      for (size_t i = 0; i < offsets.size(); i += 4) group(&offsets[i], b);
      EXPECT_EQ(a[0], b[0]) << "row " << f.index;
      EXPECT_EQ(b[0], 1u) << "row " << f.index;  // the known factor among them
      // Compares the count and the three words of slot 0, which is all that a single factor
      // writes.
      EXPECT_TRUE(std::equal(a, a + 4, b)) << "row " << f.index;
    };
    // A level of L means q < 2^(L + 1), so L + 1 is compared with the width each arithmetic is
    // exact for. The 95-bit form below needs no condition because the table ends at level 94.
    if (f.level + 1 <= 71)
      run([&](const uint64_t* o, uint32_t* res) {
            test_candidates_mul24<24, 1>(f.p, k_to_int72(k_base), o, 1, shiftcount, pow2_int144(e), res);
          },
          [&](const uint64_t* o, uint32_t* res) {
            test_candidates_mul24<24, 4>(f.p, k_to_int72(k_base), o, 4, shiftcount, pow2_int144(e), res);
          });
    if (f.level + 1 <= 75)
      run([&](const uint64_t* o, uint32_t* res) {
            test_candidates_mul32<32, 75, 1>(f.p, k_to_int96(k_base), o, 1, shiftcount, pow2_int192(e), res);
          },
          [&](const uint64_t* o, uint32_t* res) {
            test_candidates_mul32<32, 75, 4>(f.p, k_to_int96(k_base), o, 4, shiftcount, pow2_int192(e), res);
          });
    run([&](const uint64_t* o, uint32_t* res) {
          test_candidates_mul32<32, 95, 1>(f.p, k_to_int96(k_base), o, 1, shiftcount, pow2_int192(e), res);
        },
        [&](const uint64_t* o, uint32_t* res) {
          test_candidates_mul32<32, 95, 4>(f.p, k_to_int96(k_base), o, 4, shiftcount, pow2_int192(e), res);
        });
  }
}

}  // namespace
