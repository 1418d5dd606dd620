// The class loop driven against the class-run double: which classes run,
// factors list, checkpoints, resume, stop requests, errors, the self-test
// verdict and the results-file failure.
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "class_run_double.h"
#include "core/run_record.h"
#include "engine/checkpoint.h"
#include "engine/kernel_choice.h"
#include "engine/stage_mark.h"
#include "engine/stage_record.h"
#include "engine/tf.h"
#include "runtime/runtime.h"
#include "support/process.h"

namespace {

using engine_test::class_call;
using engine_test::doubles;

// Most tests use this exponent. The expected file names and messages spell it out as M66362159, so
// a different value here means editing those strings too.
constexpr uint32_t kP = 66362159;

mpz_class pow2(int e) {
  mpz_class r = 1;
  return r << e;
}

// Goes through decimal text so the result does not depend on the width of unsigned long.
// std::stoull throws when x needs more than 64 bits, so an oversized k ends the test instead of
// being cut.
uint64_t to_u64(const mpz_class& x) { return std::stoull(x.get_str()); }

// first k of the stage 2^bits: floor((2^(bits-1) - 1) / p), rounded down to a class start
uint64_t stage_k_min(int bits, uint32_t p) {
  // q = 2kp + 1 stays below 2^bits exactly while k <= (2^(bits-1) - 1) / p, so this is the last k
  // under the stage's lower bound.
  const uint64_t k = to_u64((pow2(bits - 1) - 1) / p);
  // With the start a multiple of NUM_CLASSES, k0 + c lies in class c. The price is that the first
  // few k may give a q slightly below 2^bits.
  return k - k % NUM_CLASSES;
}

// Every prime factor of M(p) is 1 or 7 mod 8. A q divisible by 3, 5, 7 or 11 is composite here,
// and its prime factors are covered by other k, so the class can be skipped.
bool q_can_divide(uint64_t k, uint32_t p) {
  const mpz_class q = 2 * mpz_class(std::to_string(k)) * p + 1;
  const unsigned r8 = (unsigned)mpz_class(q % 8).get_ui();
  return (r8 == 1 || r8 == 7) && q % 3 != 0 && q % 5 != 0 && q % 7 != 0 && q % 11 != 0;
}

// The list does not depend on `bits`: k0 is a multiple of 4620 = 4·3·5·7·11, so the residues of q
// mod 8, 3, 5, 7 and 11 follow from c and p alone. That is why callers may pass 71 here and 70 to
// stage_k_min for the same stage.
std::vector<int> candidate_classes(int bits, uint32_t p) {
  std::vector<int> v;
  const uint64_t k0 = stage_k_min(bits, p);
  for (int c = 0; c < NUM_CLASSES; ++c)
    if (q_can_divide(k0 + c, p)) v.push_back(c);
  return v;
}

// stores a 96-bit value in result slot i as three 32-bit words, most significant first
void put_factor(uint32_t* res, int i, const mpz_class& q) {
  // Word 0 of the buffer holds the number of factors, so slot 0 occupies words 1 to 3 and slot 1
  // words 4 to 6. The caller sets word 0 itself.
  res[1 + 3 * i] = (uint32_t)mpz_class(q >> 64).get_ui();
  res[2 + 3 * i] = (uint32_t)mpz_class((q >> 32) & 0xFFFFFFFFu).get_ui();
  res[3 + 3 * i] = (uint32_t)mpz_class(q & 0xFFFFFFFFu).get_ui();
}

// Adding 4620 to k gives another q of the same class, which is how the tests make several factors
// for one class run.
mpz_class factor_of(uint64_t k, uint32_t p) { return 2 * mpz_class(std::to_string(k)) * p + 1; }

// tf()'s result in one number for the expectations: a finished stage's
// factor count (normal work) or self-test verdict (0 passed, 1 no factor, 2
// wrong factor), else one of these
constexpr int kQuit = -10, kError = -11, kFatal = -12;

// The codes for unfinished stages are negative, so they cannot be mistaken for a factor count or
// for a verdict of 0 to 2.
int code_of(const stage_result& r, run_mode mode) {
  switch (r.outcome) {
    case stage_outcome::finished:
      return mode == run_mode::normal ? r.factors : (int)r.verdict;
    case stage_outcome::quit:
      return kQuit;
    case stage_outcome::error:
      return kError;
    case stage_outcome::fatal:
      return kFatal;
  }
  // Reached just for an outcome the switch does not list; -1 matches no expected value in these
  // tests.
  return -1;
}

// Each test works in its own temporary directory, because the checkpoint, mark and results files
// are opened by relative name. Tests reach the loop's state through m_ and steer single classes
// through the on_class hook of the double.
class TfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double is shared between tests, so its recorded calls, hooks and forced errors must be
    // cleared here. Tests that call run() more than once reset it again when they want to see the
    // last run alone.
    engine_test::reset_doubles();
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    m_ = run_record{};
    // The hooks write factors through run.device->h_RES, which therefore lands in res_. The record
    // merely borrows the array; the fixture owns it.
    m_.device.h_RES = res_;
    m_.stage.exponent = kP;
    m_.stage.bit_min = 70;
    m_.stage.bit_max_current = 71;
    m_.stage.bit_max_total = 71;
    m_.stage.mode = run_mode::normal;
    m_.settings.checkpoints = 1;
    m_.settings.checkpoint_delay = 100000;  // only factors and stop requests write checkpoints
    m_.progress.sieve_primes = 25000;
    m_.settings.logging = 0;
    m_.device.cc_major = 7;
  }
  // Leaves the temporary directory before dir_ is destroyed, and puts the process back where the
  // next test's SetUp expects to start.
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }

  // Runs one stage on m_ and folds the outcome into one number. out_ is replaced on each call,
  // while m_ keeps its state, so a second run sees the factor list, the quit flag and the settings
  // left by the first unless the test changes them.
  int run(int class_hint = 0, uint64_t k_hint = 0, int kernel = KERNEL_AUTO) {
    testing::internal::CaptureStdout();
    const stage_result r = tf(tf_parts_of(&m_), class_hint, k_hint, kernel, doubles());
    out_ = testing::internal::GetCapturedStdout();
    return code_of(r, m_.stage.mode);
  }
  bool printed(const std::string& text) const { return out_.find(text) != std::string::npos; }
  // Class numbers in the order in which the double was called since its last reset, so comparing
  // with a list checks order and repeats as well as membership.
  std::vector<int> classes_run() const {
    std::vector<int> v;
    for (const class_call& c : doubles().calls) v.push_back(c.class_number);
    return v;
  }
  std::string checkpoint_text() const { return dir_.read("M66362159.ckp"); }
  // The -1 defaults for cls and factors show that nothing was read, since a real checkpoint holds
  // values from 0 up.
  struct stored {
    int ok, cls, factors;
    std::string list;
    uint64_t time;
  };
  stored stored_checkpoint() const {
    // The list may reach exactly 500 characters, as the list length test below shows, and needs
    // one more byte for the terminator.
    char list[501] = "";
    stored s{0, -1, -1, "", 0};
    s.ok = checkpoint_read(kP, m_.stage.bit_min, m_.stage.bit_max_current, list, &s.time, &s.cls,
                           &s.factors);
    s.list = list;
    return s;
  }

  korvex_test::temp_dir dir_;
  char old_cwd_[4096];
  run_record m_;
  uint32_t res_[RES_WORDS] = {};
  std::string out_;
};

TEST_F(TfTest, FullStageRunsEachCandidateClassOnceInOrder) {
  const int r = run();
  EXPECT_EQ(r, 0);
  const std::vector<int> want = candidate_classes(71, kP);
  // For a prime p above 11, two of four residues of k mod 4 survive, two of three mod 3, four of
  // five, six of seven and ten of eleven: 2·2·4·6·10 = 960.
  ASSERT_EQ(want.size(), (size_t)NUM_CANDIDATE_CLASSES);
  EXPECT_EQ(classes_run(), want);

  const uint64_t k_min = stage_k_min(70, kP);
  // Unlike k_min, the upper limit is not rounded to a class start. Each class gets the same k_max
  // and its own first k, k_min + c.
  const uint64_t k_max = to_u64((pow2(70) - 1) / kP);
  ASSERT_EQ(doubles().sieve_starts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const class_call& c = doubles().calls[i];
    ASSERT_EQ(c.k_min, k_min + want[i]);
    ASSERT_EQ(c.k_max, k_max);
    ASSERT_EQ(c.kernel, KERNEL_BARRETT76_MUL32);
    ASSERT_FALSE(c.gpu_sieve);
    ASSERT_EQ(doubles().sieve_starts[i].exponent, kP);
    ASSERT_EQ(doubles().sieve_starts[i].k_start, k_min + want[i]);
    ASSERT_EQ(doubles().sieve_starts[i].sieve_primes, 25000);
  }
  EXPECT_EQ(m_.progress.classes_done, NUM_CANDIDATE_CLASSES);
  // Each class run adds 3 to the total, so 960 classes give 2880. Later tests use the same 3 per
  // class to work out the time a checkpoint should hold.
  EXPECT_EQ(m_.progress.total_time, 3u * NUM_CANDIDATE_CLASSES);
  EXPECT_STREQ(m_.progress.kernel_name, "barrett76_mul32");
  EXPECT_EQ(m_.progress.header_countdown, 0);
  EXPECT_EQ(m_.stage.factors_string[0], '\0');
  EXPECT_FALSE(dir_.exists("M66362159.ckp"));

  const std::string head =
      "Starting trial factoring M66362159 from 2^70 to 2^71 (3.60 GHz-days)\n"
      " k_min =  " +
      std::to_string(k_min) +
      "\n"
      " k_max =  " +
      std::to_string(k_max) +
      "\n"
      "Using GPU kernel \"barrett76_mul32\"\n";
  // Comparing the start of the output, not searching in it, also proves that nothing is printed
  // before or between these lines.
  EXPECT_EQ(out_.substr(0, head.size()), head);
  EXPECT_TRUE(
      printed("no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32]\n"));
  // The elapsed time differs from run to run, so the check stops at the fixed part of the line.
  EXPECT_TRUE(printed("tf(): total time spent: ")) << out_;
  EXPECT_NE(dir_.read("results.txt").find("no factor for M66362159 from 2^70 to 2^71"),
            std::string::npos);
}

TEST_F(TfTest, GpuSieveKernelsSkipTheCpuSieve) {
  m_.settings.gpu_sieving = 1;
  // The exponent, about 66 million, lies above this minimum, so the automatic choice takes the _gs
  // variant of the kernel.
  m_.device.gpu_sieve_min_exp = 1000000;
  m_.settings.checkpoints = 0;
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(doubles().calls.size(), (size_t)NUM_CANDIDATE_CLASSES);
  EXPECT_TRUE(doubles().sieve_starts.empty());
  EXPECT_TRUE(doubles().calls[0].gpu_sieve);
  EXPECT_EQ(doubles().calls[0].kernel, KERNEL_BARRETT76_MUL32_GS);
  EXPECT_TRUE(printed("Using GPU kernel \"barrett76_mul32_gs\"\n"));
}

TEST_F(TfTest, FactorsAreListedAndEachClassWithFactorsWritesACheckpoint) {
  const std::vector<int> cands = candidate_classes(71, kP);
  const uint64_t k0 = stage_k_min(70, kP);
  const int first = cands[5], second = cands[40];
  // a and b differ by 4620 in k, so both belong to the class that reports them.
  const mpz_class a = factor_of(k0 + first, kP), b = factor_of(k0 + first + 4620, kP);
  std::vector<mpz_class> many;
  for (int i = 0; i < 12; ++i) many.push_back(factor_of(k0 + second + 4620ull * i, kP));
  std::vector<stored> seen_at_next_class;
  doubles().on_class = [&](const tf_parts& run, const class_call& c) {
    // The finished stage deletes its checkpoint, so it has to be read while the stage runs. The
    // hook of the following class is the first moment when the file for the class with factors
    // must exist.
    if (c.class_number == cands[6] || c.class_number == cands[41])
      seen_at_next_class.push_back(stored_checkpoint());
    if (c.class_number == first) {
      run.device->h_RES[0] = 2;
      put_factor(run.device->h_RES, 0, a);
      put_factor(run.device->h_RES, 1, b);
    }
    if (c.class_number == second) {
      // The count may exceed the number of stored slots: twelve are reported, ten can be read
      // back. The loop below therefore fills no more than RES_MAX_FACTORS slots.
      run.device->h_RES[0] = 12;  // only ten fit the buffer
      for (int i = 0; i < RES_MAX_FACTORS; ++i) put_factor(run.device->h_RES, i, many[i]);
    }
  };
  // All reported factors count, 2 + 12 = 14, although the list can name just 2 + 10 = 12 of them.
  EXPECT_EQ(run(), 14);

  std::string want = "\"" + a.get_str() + "\",\"" + b.get_str() + "\"";
  const std::string after_first = want;
  // Each factor has 22 digits, so twelve quoted entries with eleven commas take 12·24 + 11 = 299
  // characters and the length limit of the list plays no part here.
  for (int i = 0; i < RES_MAX_FACTORS; ++i) want += ",\"" + many[i].get_str() + "\"";
  EXPECT_EQ(std::string(m_.stage.factors_string), want);

  ASSERT_EQ(seen_at_next_class.size(), 2u);
  EXPECT_EQ(seen_at_next_class[0].ok, 1);
  EXPECT_EQ(seen_at_next_class[0].cls, first);
  EXPECT_EQ(seen_at_next_class[0].factors, 2);
  EXPECT_EQ(seen_at_next_class[0].list, after_first);
  // cands[5] is the sixth class run, hence six times 3. The checkpoint delay is far too long to
  // cause this write, so it is the factors that did.
  EXPECT_EQ(seen_at_next_class[0].time, 3u * 6);
  EXPECT_EQ(seen_at_next_class[1].cls, second);
  EXPECT_EQ(seen_at_next_class[1].factors, 14);
  EXPECT_EQ(seen_at_next_class[1].list, want);
  EXPECT_FALSE(dir_.exists("M66362159.ckp"));
  EXPECT_TRUE(printed(
      "found 14 factors for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32]\n"));
}

TEST_F(TfTest, KernelOneFactorsAreReadAsTwentyFourBitLimbs) {
  // With a stage of 60 to 61 bits, q spreads over all three 24-bit words: the top one holds bits
  // 48 and up. Read as 32-bit words, the same buffer would give a different number.
  m_.stage.bit_min = 60, m_.stage.bit_max_current = 61, m_.settings.checkpoints = 0;
  const std::vector<int> cands = candidate_classes(61, kP);
  const mpz_class q = factor_of(stage_k_min(60, kP) + cands[0], kP);
  doubles().on_class = [&](const tf_parts& run, const class_call& c) {
    if (c.class_number != cands[0]) return;
    run.device->h_RES[0] = 1;
    run.device->h_RES[1] = (uint32_t)mpz_class(q >> 48).get_ui();
    run.device->h_RES[2] = (uint32_t)mpz_class((q >> 24) & 0xFFFFFF).get_ui();
    run.device->h_RES[3] = (uint32_t)mpz_class(q & 0xFFFFFF).get_ui();
  };
  // Naming a kernel bypasses the automatic choice, which the last expectation confirms.
  EXPECT_EQ(run(0, 0, KERNEL_71BIT_MUL24), 1);
  EXPECT_EQ(std::string(m_.stage.factors_string), "\"" + q.get_str() + "\"");
  EXPECT_EQ(doubles().calls[0].kernel, KERNEL_71BIT_MUL24);
}

TEST_F(TfTest, FactorListStopsBeforeFiveHundredCharacters) {
  m_.stage.bit_min = 94, m_.stage.bit_max_current = 95, m_.settings.checkpoints = 0;
  m_.stage.exponent = 100003;
  // 29-digit factors take 31 characters with the quotes, plus a comma between:
  // fifteen of them make 479, an 18-digit one then makes exactly 500
  const mpz_class big = pow2(95) - 1, fits = pow2(59) + 1, too_long = pow2(62) + 1;
  ASSERT_EQ(big.get_str().size(), 29u);
  ASSERT_EQ(fits.get_str().size(), 18u);
  ASSERT_EQ(too_long.get_str().size(), 19u);
  // The first pass ends the list at exactly 500 characters, the second tries one character more.
  for (const mpz_class& last : {fits, too_long}) {
    engine_test::reset_doubles();
    stage_mark_remove(100003);  // as the driver does after the first stage
    m_.stage.factors_string[0] = '\0';
    std::vector<mpz_class> found(15, big);
    found.push_back(last);
    found.push_back(mpz_class(7));  // fits only where the 18-digit one did not
    size_t next = 0;
    // Hands out one factor per class until all 17 are used. The hook refers to variables of this
    // pass, so it must be replaced before another run after they are gone.
    doubles().on_class = [&](const tf_parts& run, const class_call&) {
      if (next == found.size()) return;
      run.device->h_RES[0] = 1;
      put_factor(run.device->h_RES, 0, found[next++]);
    };
    // A factor left out of the list is still counted, so both passes return 17.
    EXPECT_EQ(run(), 17);
    std::string want;
    for (int i = 0; i < 15; ++i) want += (i ? ",\"" : "\"") + big.get_str() + "\"";
    // The 19-digit value would make 479 + 1 + 21 = 501 characters and is skipped, but the list is
    // not closed: \"7\" still fits and gives 483. After the 18-digit value it would need 504 and
    // is dropped.
    want += last == fits ? ",\"" + fits.get_str() + "\"" : ",\"7\"";
    EXPECT_EQ(std::string(m_.stage.factors_string), want) << want.size();
  }
}

TEST_F(TfTest, ResumeAfterTheLastClassRunsNothingButRecordsTheStage) {
  // The arguments after the exponent and the two bit limits are the last finished class, the
  // factor count and the time so far. 4619 is the highest class number, so nothing remains to run.
  checkpoint_write("\"123\"", kP, 70, 71, 4619, 1, 5000);
  // The count of 1 comes from the checkpoint alone, as no class runs that could report a factor.
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(doubles().calls.empty());
  EXPECT_EQ(m_.progress.classes_done, NUM_CANDIDATE_CLASSES);
  EXPECT_EQ(m_.progress.total_time, 5000u);
  EXPECT_STREQ(m_.stage.factors_string, "\"123\"");
  EXPECT_TRUE(
      printed("\nfound a valid checkpoint file! resuming after class 4619, 100.0% done\n"
              "  last finished class was: 4619\n"
              "  found 1 factor(s) already: \"123\"\n"
              "  previous work took 5000 ms\n\n"));
  EXPECT_TRUE(
      printed("found 1 factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32]\n"));
  EXPECT_TRUE(printed("tf(): time spent since restart:   ")) << out_;
  EXPECT_TRUE(printed("      estimated total time spent: ")) << out_;
  EXPECT_FALSE(dir_.exists("M66362159.ckp"));
}

TEST_F(TfTest, ResumeInTheMiddleCountsTheClassesAlreadyDone) {
  checkpoint_write("", kP, 70, 71, 2000, 0, 700);
  // Verbosity 0 removes the k limits, the kernel line and the details of the resumed checkpoint;
  // the exact comparison at the end relies on that.
  m_.settings.verbosity = 0;
  EXPECT_EQ(run(), 0);
  const std::vector<int> cands = candidate_classes(71, kP);
  std::vector<int> after;
  for (int c : cands)
    if (c > 2000) after.push_back(c);
  EXPECT_EQ(classes_run(), after);
  // Classes finished before the restart are counted in, so the total reaches the full number
  // although fewer were run now.
  EXPECT_EQ(m_.progress.classes_done, NUM_CANDIDATE_CLASSES);
  EXPECT_EQ(m_.progress.total_time, 700u + 3u * after.size());
  EXPECT_EQ(out_.substr(0, out_.find("no factor")),
            "Starting trial factoring M66362159 from 2^70 to 2^71 (3.60 GHz-days)\n"
            "\nfound a valid checkpoint file! resuming after class 2000, 43.3% done\n\n");
}

TEST_F(TfTest, StopAfterFactorTwoEndsTheStageAfterTheClass) {
  const std::vector<int> cands = candidate_classes(71, kP);
  m_.settings.stop_after_factor = 2;
  doubles().on_class = [&](const tf_parts& run, const class_call& c) {
    if (c.class_number == cands[2]) {
      run.device->h_RES[0] = 1;
      // c.k_min is the first k of the class, so the q built from it belongs to the class being
      // run.
      put_factor(run.device->h_RES, 0, factor_of(c.k_min, kP));
    }
  };
  EXPECT_EQ(run(), 1);
  // The class with the factor is completed and counted, and the fourth candidate is never started.
  EXPECT_EQ(classes_run(), std::vector<int>(cands.begin(), cands.begin() + 3));
  EXPECT_TRUE(printed("found 1 factor for M66362159 from 2^70 to 2^71 (partially tested) [korvex"));
  EXPECT_FALSE(dir_.exists("M66362159.ckp"));
  EXPECT_TRUE(dir_.exists("M66362159.rec"));
  stage_mark_remove(kP);  // as the driver does once the workfile is updated

  // a resumed checkpoint that already holds a factor ends after the first class
  engine_test::reset_doubles();
  // The stop condition is tested after a class, not before the first one, so a factor loaded from
  // the checkpoint still lets cands[11] run.
  checkpoint_write("\"123\"", kP, 70, 71, cands[10], 1, 0);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(classes_run(), std::vector<int>{cands[11]});
}

TEST_F(TfTest, StopRequestDuringAClassKeepsItsCheckpoint) {
  const std::vector<int> cands = candidate_classes(71, kP);
  m_.settings.print_mode = 1;
  doubles().on_class = [&](const tf_parts&, const class_call& c) {
    // The request arrives while the class is running. That class is still finished and booked,
    // which is why eight classes, 0 to 7, and a time of 24 are expected below.
    if (c.class_number == cands[7]) m_.quit = 1;
  };
  EXPECT_EQ(run(), kQuit);
  EXPECT_EQ(classes_run(), std::vector<int>(cands.begin(), cands.begin() + 8));
  const stored s = stored_checkpoint();
  EXPECT_EQ(s.ok, 1);
  EXPECT_EQ(s.cls, cands[7]);
  EXPECT_EQ(s.time, 3u * 8);
  const std::string tail = "Using GPU kernel \"barrett76_mul32\"\n\n";
  // The std::min keeps the start position from wrapping below zero when the output is shorter than
  // the tail, so a failure shows up as a mismatch and not as an exception from substr.
  EXPECT_EQ(out_.substr(out_.size() - std::min(out_.size(), tail.size())), tail);
  EXPECT_FALSE(printed("no factor"));
  // An unfinished stage must leave no result record, since its remaining classes have not been
  // tested.
  EXPECT_FALSE(dir_.exists("results.txt"));

  // and the next run carries on after that class
  engine_test::reset_doubles();
  // The flag lives in m_, which outlives the run, so it must be cleared by hand or the second run
  // would stop at once.
  m_.quit = 0;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(classes_run(), std::vector<int>(cands.begin() + 8, cands.end()));
}

TEST_F(TfTest, StopRequestBeforeTheFirstClass) {
  m_.quit = 1;
  EXPECT_EQ(run(), kQuit);
  EXPECT_TRUE(doubles().calls.empty());
  EXPECT_FALSE(dir_.exists("M66362159.ckp"));
}

// What a class run hands back besides its factors: each stops the stage
// before the class counts as done, so the checkpoint still ends before it.
TEST_F(TfTest, ClassRunFailuresStopBeforeTheClassIsBooked) {
  const std::vector<int> cands = candidate_classes(71, kP);
  struct row {
    const char* name;
    // Called inside the failing class after its factor has been stored, so each row fails with a
    // factor already reported. It may change the double or, as the second row does, the directory.
    std::function<void(engine_test::class_run_double&)> fail;
    int result;
    std::string message;  // tf()'s own last line, empty for none
  };
  const row rows[] = {
      {"device error", [](auto& d) { d.error = RT_ERROR_INVALID_CONFIGURATION; }, kError,
       std::string("ERROR: cudaGetLastError() returned 9: ") +
           rt_get_error_string(RT_ERROR_INVALID_CONFIGURATION) + "\n"},
      {"factor line not written", [](auto&) { mkdir("results.txt", 0755); }, kError,
       "WARNING: cannot write to \"results.txt\" (Is a directory)\n"
       "ERROR: a factor of M66362159 could not be written to \"results.txt\", stopping\n"},
      {"fatal", [](auto& d) { d.fatal = true; }, kFatal, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    engine_test::reset_doubles();
    // A checkpoint left by the previous row would make this run resume after cands[3], and the
    // count of five class calls would no longer hold.
    std::remove("M66362159.ckp");
    m_.stage.factors_string[0] = '\0';
    m_.settings.checkpoint_delay = 0;  // a checkpoint after every class
    doubles().on_class = [&](const tf_parts& run, const class_call& c) {
      if (c.class_number != cands[4]) return;
      run.device->h_RES[0] = 1;
      put_factor(run.device->h_RES, 0, factor_of(c.k_min, kP));
      r.fail(doubles());
    };
    EXPECT_EQ(run(), r.result);
    EXPECT_EQ(doubles().calls.size(), 5u);
    const std::string last =
        r.message.empty() ? "Using GPU kernel \"barrett76_mul32\"\n" : r.message;
    EXPECT_EQ(out_.substr(out_.size() - std::min(out_.size(), last.size())), last) << out_;
    const stored s = stored_checkpoint();
    // The failing class, cands[4], has run but is not booked: the checkpoint names the class
    // before it and holds no factor, so a later run can repeat or complete the class.
    EXPECT_EQ(s.cls, cands[3]);
    EXPECT_EQ(s.factors, 0);
    EXPECT_EQ(dir_.read("results.txt"), "");
    // the lines wait in the class's mark for the next run
    EXPECT_EQ(dir_.exists("M66362159.rec"), r.message.find("a factor") != std::string::npos);
    // Clears the directory made by the second row; for the others there is nothing to remove and
    // the failed call is ignored. The mark goes too, so the next row starts without a pending
    // class.
    rmdir("results.txt");
    stage_mark_remove(kP);
  }
}

TEST_F(TfTest, CpuSieveThatCannotStartEndsTheRun) {
  doubles().sieve_start_status = 1;
  EXPECT_EQ(run(), kFatal);
  // One attempt and no retry: a sieve that fails to start ends the stage before any class is run.
  EXPECT_EQ(doubles().sieve_starts.size(), 1u);
  EXPECT_TRUE(doubles().calls.empty());
  EXPECT_FALSE(dir_.exists("M66362159.ckp"));
}

TEST_F(TfTest, UnknownKernelAndInvalidMode) {
  m_.stage.bit_min = 95, m_.stage.bit_max_current = 96;  // no kernel fits
  EXPECT_EQ(run(), kError);
  EXPECT_TRUE(printed("Using GPU kernel \"UNKNOWN kernel\"\n"));
  EXPECT_TRUE(printed("ERROR: Unknown kernel selected (0)!\n"));
  // The CPU sieve is started before the kernel is looked up, so one start is recorded even though
  // no class runs.
  EXPECT_EQ(doubles().sieve_starts.size(), 1u);
  EXPECT_TRUE(doubles().calls.empty());

  engine_test::reset_doubles();
  // 3 names no valid mode, and the exact output below shows that the mode is rejected after the
  // header line but before the k limits and the kernel are printed.
  m_.stage.bit_min = 70, m_.stage.bit_max_current = 71, m_.stage.mode = static_cast<run_mode>(3);
  EXPECT_EQ(run(), kError);
  EXPECT_EQ(out_,
            "Starting trial factoring M66362159 from 2^70 to 2^71 (3.60 GHz-days)\n"
            "ERROR, invalid mode for tf(): 3\n");
}

TEST_F(TfTest, UnwritableResultsKeepTheStageForTheNextRun) {
  // A directory of that name makes opening for writing fail even for root, which changed file
  // permissions would not.
  ASSERT_EQ(mkdir("results.txt", 0755), 0);  // opens as nothing writable
  const std::vector<int> cands = candidate_classes(71, kP);
  EXPECT_EQ(run(), kError);
  EXPECT_TRUE(printed("could not be written to \"results.txt\", stopping")) << out_;
  const stored s = stored_checkpoint();
  ASSERT_EQ(s.ok, 1);
  // The checkpoint after the last class is kept although the delay is far from over. It is what
  // lets the second run go straight to writing the record.
  EXPECT_EQ(s.cls, cands.back());

  // once results can be written the stage is recorded without running a class again
  engine_test::reset_doubles();
  ASSERT_EQ(rmdir("results.txt"), 0);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(doubles().calls.empty());
  EXPECT_NE(dir_.read("results.txt").find("no factor for M66362159 from 2^70 to 2^71"),
            std::string::npos);
  EXPECT_FALSE(dir_.exists("M66362159.ckp"));
}

TEST_F(TfTest, WorktodoAddIsCheckedOnItsOwnClock) {
  m_.settings.add_file_delay = 1;
  m_.settings.verbosity = 2;
  m_.settings.checkpoints = 0;
  const std::vector<int> cands = candidate_classes(71, kP);
  doubles().on_class = [&](const tf_parts&, const class_call& c) {
    // This one class outlasts the delay of 1, and the others take almost no time, so the check
    // falls due once in the whole stage.
    if (c.class_number == cands[1]) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(m_.stage.add_file_state, 0);
  size_t checks = 0;
  // Searching on from at + 1 finds each further occurrence, so a check repeated after every class
  // would be counted and fail the test.
  for (size_t at = out_.find("checking for \"worktodo.add\""); at != std::string::npos;
       at = out_.find("checking for \"worktodo.add\"", at + 1))
    ++checks;
  EXPECT_EQ(checks, 1u);
}

// ---- self-test modes ----

class SelfTestTf : public TfTest {
 protected:
  void SetUp() override {
    // The base must come first: it fills the whole record, and the smaller exponent and the 60 to
    // 61 bit stage then replace its values.
    TfTest::SetUp();
    m_.stage.exponent = 100003, m_.stage.bit_min = 60, m_.stage.bit_max_current = 61;
    m_.settings.checkpoints = 1;
  }
  uint64_t k_known() const {
    // The quotient is the last k with q below 2^60, about 5.76·10^12, so adding 123456789 puts the
    // known factor inside the stage, well away from its lower end.
    uint64_t k = to_u64((pow2(59) - 1) / 100003) + 123456789;
    while (!q_can_divide(k, 100003)) ++k;  // the class of a real factor is a candidate
    return k;
  }
};

TEST_F(SelfTestTf, VerdictOnTheReportedFactors) {
  const uint64_t k = k_known();
  // The second factor shares the class of the known one, so a single class run can plausibly
  // report both.
  const mpz_class q = factor_of(k, 100003), other = factor_of(k + 4620, 100003);
  struct row {
    int mode, kernel;
    std::vector<mpz_class> reported;
    int result;
  };
  // The known factor has to appear exactly once. {other, q} passes because extra factors are
  // tolerated, {q, q} is a wrong result despite holding q, {other} is wrong as well, and an empty
  // report gives verdict 1.
  const row rows[] = {
      {1, KERNEL_BARRETT76_MUL32, {q}, 0}, {2, KERNEL_75BIT_MUL32, {other, q}, 0},
      {2, KERNEL_95BIT_MUL32_GS, {}, 1},   {2, KERNEL_75BIT_MUL32, {q, q}, 2},
      {1, KERNEL_75BIT_MUL32, {other}, 2}, {2, KERNEL_71BIT_MUL24, {q}, 0},
  };
  for (const row& r : rows) {
    engine_test::reset_doubles();
    m_.stage.mode = static_cast<run_mode>(r.mode);
    doubles().on_class = [&](const tf_parts& run, const class_call&) {
      run.device->h_RES[0] = (uint32_t)r.reported.size();
      for (size_t i = 0; i < r.reported.size(); ++i) {
        // This kernel delivers 24-bit words, so its row needs a different split from put_factor.
        if (r.kernel == KERNEL_71BIT_MUL24) {
          run.device->h_RES[1 + 3 * i] = (uint32_t)mpz_class(r.reported[i] >> 48).get_ui();
          run.device->h_RES[2 + 3 * i] =
              (uint32_t)mpz_class((r.reported[i] >> 24) & 0xFFFFFF).get_ui();
          run.device->h_RES[3 + 3 * i] = (uint32_t)mpz_class(r.reported[i] & 0xFFFFFF).get_ui();
        } else {
          put_factor(run.device->h_RES, (int)i, r.reported[i]);
        }
      }
    };
    const int cls = (int)(k % NUM_CLASSES);
    // The hint is one full round above the class, so the run passes only if it is reduced to cls
    // before use.
    EXPECT_EQ(run(cls + 4620, k, r.kernel), r.result) << r.mode << " " << r.kernel;
    ASSERT_EQ(classes_run(), std::vector<int>{cls});
    const class_call& c = doubles().calls[0];
    EXPECT_LE(c.k_min, k);
    EXPECT_EQ(c.k_min % NUM_CLASSES, k % NUM_CLASSES);
    EXPECT_GE(c.k_max, k);
    // The stage holds about 5.8·10^12 values of k, so a span of at most 2·10^9 shows that the
    // search was narrowed around the hint.
    EXPECT_LE(c.k_max - c.k_min, 4 * 500000000ull);
    EXPECT_FALSE(dir_.exists("M100003.ckp"));
    EXPECT_FALSE(dir_.exists("results.txt"));
    if (r.result == 0) {
      // Mode 1 stays silent on success and mode 2 reports it. Failures are printed in both, as the
      // mode 1 row with the wrong factor checks.
      EXPECT_EQ(printed("self-test for M100003 passed!\n"), r.mode == 2) << out_;
    } else if (r.result == 1) {
      EXPECT_TRUE(printed("ERROR: self-test failed for M100003\n  no factor found\n"));
    } else {
      char expected[64];
      std::snprintf(expected, sizeof expected, "  expected result: %08X %08X %08X\n",
                    (unsigned)mpz_class(q >> 64).get_ui(),
                    (unsigned)mpz_class((q >> 32) & 0xFFFFFFFFu).get_ui(),
                    (unsigned)mpz_class(q & 0xFFFFFFFFu).get_ui());
      EXPECT_TRUE(printed("ERROR: self-test failed for M100003!\n" + std::string(expected)))
          << out_;
      size_t lines = 0;
      for (size_t at = out_.find("  reported result: "); at != std::string::npos;
           at = out_.find("  reported result: ", at + 1))
        ++lines;
      // Each reported factor gets its own line, so the row {q, q} must show two.
      EXPECT_EQ(lines, r.reported.size());
    }
    if (r.mode == 1) {
      EXPECT_EQ(out_.find("Starting trial factoring"), std::string::npos);
      EXPECT_EQ(out_.find("tf(): total time"), std::string::npos);
    } else {
      EXPECT_NE(out_.find("tf(): total time spent: "), std::string::npos);
    }
  }
}

TEST_F(SelfTestTf, KLinesByModeAndVerbosity) {
  const uint64_t k = k_known();
  doubles().on_class = [&](const tf_parts& run, const class_call&) {
    run.device->h_RES[0] = 1;
    put_factor(run.device->h_RES, 0, factor_of(k, 100003));
  };
  m_.stage.mode = run_mode::selftest;
  m_.settings.verbosity = 1;
  EXPECT_EQ(run((int)(k % NUM_CLASSES), k, KERNEL_75BIT_MUL32), 0);
  EXPECT_FALSE(printed(" k_min =  "));
  EXPECT_TRUE(printed("Using GPU kernel \"75bit_mul32\"\n"));

  m_.settings.verbosity = 2;
  m_.stage.selftest_kind = 2;
  EXPECT_EQ(run((int)(k % NUM_CLASSES), k, KERNEL_75BIT_MUL32), 0);
  EXPECT_TRUE(printed(" k_hint = " + std::to_string(k) + "\n")) << out_;
  // The double is not reset between these runs, so the latest call is the last element. The
  // reference must be used before the next run, which may move the vector's storage.
  const class_call& wide = doubles().calls.back();
  // The recorded k_min already includes the class number, while the printed one is the
  // class-independent start, so the class is subtracted again.
  EXPECT_TRUE(printed(" k_min =  " + std::to_string(wide.k_min - k % NUM_CLASSES) + "\n")) << out_;
  EXPECT_TRUE(printed(" k_max =  " + std::to_string(wide.k_max) + "\n")) << out_;

  m_.stage.mode = run_mode::quiet_selftest;
  EXPECT_EQ(run((int)(k % NUM_CLASSES), k, KERNEL_75BIT_MUL32), 0);
  // The quiet mode prints nothing at all even though verbosity is still 2 from the step before.
  EXPECT_EQ(out_, "");
}

}  // namespace

// A crash after the result record was written but before the assignment
// file was updated: before the stage would run again, its mark makes it
// count as done without a second record; once the line has moved on, the
// mark is stale and writes nothing, even into emptied results files.
TEST_F(TfTest, RecordedStageIsNotRunOrRecordedAgain) {
  const std::vector<int> cands = candidate_classes(71, kP);
  doubles().on_class = [&](const tf_parts& run, const class_call& c) {
    if (c.class_number == cands[5]) {
      run.device->h_RES[0] = 1;
      put_factor(run.device->h_RES, 0, factor_of(c.k_min, kP));
    }
  };
  // what the driver does before the stage would run again: its factor count, -1 to run it
  const auto settle = [&](bool from_workfile) {
    // An empty optional means that no mark settles the stage and it has to run; otherwise the
    // result carries the factor count restored from the mark.
    const std::optional<stage_result> r =
        settle_stage_mark(&m_.settings, &m_.stage, &m_.progress, from_workfile);
    return r ? r->factors : -1;
  };
  dir_.write(m_.settings.workfile, "Factor=66362159,70,71\n");
  EXPECT_EQ(run(), 1);
  const std::string factors = m_.stage.factors_string;
  // Kept as a snapshot: an unchanged file after each settle call proves that no second record was
  // appended.
  const std::string records = dir_.read("results.json.txt");
  ASSERT_TRUE(dir_.exists("M66362159.rec"));

  // Emptied so that the later comparison can succeed only if settling restores the list from the
  // mark.
  m_.stage.factors_string[0] = '\0';
  EXPECT_EQ(settle(false), 1) << "-tf work";
  EXPECT_EQ(dir_.read("results.json.txt"), records);
  EXPECT_EQ(m_.stage.factors_string, factors);
  // an assignment client appended work meanwhile: still the stage's line
  dir_.write(m_.settings.workfile, "Factor=66362159,70,71\nFactor=66362189,70,71\n");
  EXPECT_EQ(settle(true), 1) << "the workfile still holds the stage";
  EXPECT_EQ(dir_.read("results.json.txt"), records);
  // the line taken out and added again: new work
  dir_.write(m_.settings.workfile, "Factor=66362189,70,71\nFactor=66362159,70,71\n");
  // The stage's text is still in the workfile but now stands behind another line, so it counts as
  // a new assignment and the mark is dropped.
  EXPECT_EQ(settle(true), -1);
  EXPECT_FALSE(dir_.exists("M66362159.rec"));
  EXPECT_EQ(run(), 1);  // a new mark, as at the end of any stage

  // The line has moved on to 71 to 72 bits while m_ still describes 70 to 71, so the mark no
  // longer matches any pending work.
  dir_.write(m_.settings.workfile, "Factor=66362159,71,72\n");
  std::remove("results.json.txt");  // submitted and emptied
  std::remove("results.txt");
  EXPECT_EQ(settle(true), -1);
  EXPECT_FALSE(dir_.exists("M66362159.rec"));
  EXPECT_FALSE(dir_.exists("results.json.txt"));
  EXPECT_FALSE(dir_.exists("results.txt"));
}

// A crash between a class's factor lines and its checkpoint: the class's
// mark completes both at the next start, so the class does not run again
// and its lines stand once, however far the append had come.
TEST_F(TfTest, FactorClassInterruptedByACrashIsCompletedNotRunAgain) {
  const std::vector<int> cands = candidate_classes(71, kP);
  // Three moments of the crash: before anything was appended, in the middle of the line after 20
  // characters, and after the whole line, for which npos makes substr return all of it.
  for (const size_t cut : {size_t(0), size_t(20), std::string::npos}) {
    SCOPED_TRACE(cut);
    engine_test::reset_doubles();
    std::remove("results.txt");
    std::remove("M66362159.ckp");
    m_.stage.factors_string[0] = '\0';
    // the state the crash leaves: the class's mark, the lines cut at `cut`,
    // the checkpoint of the class before
    m_.settings.checkpoints = 1;
    // Four classes at 3 each give 12. The mark below describes the fifth, with time 15 and one
    // factor, so it is one class ahead of the checkpoint.
    checkpoint_write("", kP, 70, 71, cands[3], 0, 12);
    stage_mark mark;
    mark.kind = stage_mark_kind::finished_class;
    mark.exponent = kP, mark.bit_min = 70, mark.bit_max = 71, mark.last_class = cands[4];
    mark.factors = 1, mark.factors_list = "\"1180591620514060890449\"", mark.time = 15;
    const std::string line =
        "M66362159 has a factor: 1180591620514060890449 [TF:70:71:korvex 0.23.4 barrett76_mul32]\n";
    mark.pieces = {{"results.txt", 0, line}};
    ASSERT_EQ(stage_mark_write(mark), 0);
    // For a cut of 0 the file is not created at all, so completing the line must also work without
    // an existing file.
    if (cut != 0) dir_.write("results.txt", line.substr(0, cut));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(dir_.read("results.txt").substr(0, line.size()), line);
    // Searching behind the first line catches a duplicate, which would appear if the completed
    // line were appended to the whole or the cut one.
    EXPECT_EQ(dir_.read("results.txt").find("has a factor", line.size()), std::string::npos);
    EXPECT_EQ(classes_run().front(), cands[5]) << "resumed after the marked class";
    EXPECT_FALSE(dir_.exists("M66362159.rec.tmp"));
    stage_mark_remove(kP);
  }
}
