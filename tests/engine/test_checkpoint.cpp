// Checkpoint files: checksum, exact-line validation, atomic replacement and
// a randomized search for corrupted files that would be accepted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "engine/checkpoint.h"
#include "engine/stage_mark.h"
#include "support/process.h"

namespace {

// Bit by bit, as the checksum is defined: top bit against data bit, shift,
// conditional XOR with the generator.
uint32_t reference_crc(const std::string& s) {
  // The register starts at zero and is not inverted at the end, so an empty text and a text of NUL
  // bytes both give 0.
  uint32_t reg = 0;
  for (unsigned char byte : s)
    for (int bit = 7; bit >= 0; --bit) {
      // For the single byte 0x80 the first bit differs and leaves 0x04C11DB7. Five plain shifts
      // make it 0x9823B6E0, the next moves out a set top bit and gives 0x34867077, and the last
      // gives 0x690CE0EE, the value the known vectors expect.
      const bool differ = ((reg >> 31) & 1) != ((byte >> bit) & 1u);
      reg <<= 1;
      if (differ) reg ^= 0x04C11DB7u;
    }
  return reg;
}

// The parts of one checkpoint line, by default a valid one for M66362159 from 70 to 71. The parts
// after the bit levels are text, so that a test can also write what no integer holds, such as
// "0137" or a time of 2^64.
struct fields {
  uint32_t p = 66362159;
  int bit_min = 70, bit_max = 71;
  std::string classes = "4620", version = "0.23.4";
  std::string cls = "137", factors = "1", list = "\"2535046373737491809639\"", time = "5000";
};

// The part of the line the checksum covers, from the "M" to the last digit of the time.
std::string body_of(const fields& f) {
  return "M" + std::to_string(f.p) + " " + std::to_string(f.bit_min) + " " +
         std::to_string(f.bit_max) + " " + f.classes + " " + f.version + ": " + f.cls + " " +
         f.factors + " " + f.list + " " + f.time;
}

// Appends the checksum as a blank and eight upper-case hex digits, with no line end. It is
// computed from whatever the fields hold, so a line with a wrong field still has a matching
// checksum and can be refused only for that field.
std::string line_of(const fields& f) {
  const std::string body = body_of(f);
  char crc[16];
  std::snprintf(crc, sizeof crc, " %08X", reference_crc(body));
  return body + crc;
}

// Runs each test in a scratch directory, where the checkpoint files go.
class CheckpointTest : public ::testing::Test {
 protected:
  // The checkpoint functions get an exponent and no folder, so they work in the current directory,
  // which belongs to the whole process. If an assertion fails here, gtest skips the test body, and
  // no test writes its files into the folder it was started from.
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // gtest calls this before it destroys the fixture, so the process has left the scratch directory
  // by the time dir_ goes away.
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_), 0); }

  void put(uint32_t p, const std::string& content) { dir_.write(name(p), content); }
  static std::string name(uint32_t p) { return "M" + std::to_string(p) + ".ckp"; }

  struct read_result {
    int ok;
    std::string list;
    uint64_t time;
    int cls, factors;
  };
  // Outputs start as sentinels so that a rejection can be seen to leave them alone.
  read_result read(uint32_t p, int bit_min, int bit_max) {
    // The reader may fill 501 bytes, 500 characters and the terminating NUL. The 64 bytes behind
    // them are a guard zone that has to keep its 'S'.
    char list[501 + 64];
    std::memset(list, 'S', sizeof list);
    // Makes the list an empty string from the start, so a rejection that leaves it alone reads
    // back as "".
    list[0] = '\0';
    // Neither -5 nor -6 can come from an accepted line, as negative classes and factor counts are
    // refused.
    read_result r{0, "", 77, -5, -6};
    r.ok = checkpoint_read(p, bit_min, bit_max, list, &r.time, &r.cls, &r.factors);
    for (size_t i = 501; i < sizeof list; ++i) EXPECT_EQ(list[i], 'S') << "list overrun";
    r.list = list;
    if (!r.ok) {
      EXPECT_EQ(r.list, "");
      EXPECT_EQ(r.time, 77u);
      EXPECT_EQ(r.cls, -5);
      EXPECT_EQ(r.factors, -6);
    }
    return r;
  }

  korvex_test::temp_dir dir_;
  char old_cwd_[4096];
};

// Fixed values tie the checksum to known results; the random texts then compare it with the
// bitwise definition, which would catch a fast implementation that goes wrong only at certain
// lengths or byte values.
TEST(CheckpointChecksum, KnownVectorsAndBitwiseDefinition) {
  EXPECT_EQ(checkpoint_checksum("abc", 3), 0x2C17398Cu);
  // CRC-32/POSIX of the same text before its final inversion
  EXPECT_EQ(checkpoint_checksum("123456789", 9), 0x89A1897Fu);
  EXPECT_EQ(checkpoint_checksum("", 0), 0u);
  EXPECT_EQ(checkpoint_checksum("\0\0\0", 3), 0u);
  EXPECT_EQ(checkpoint_checksum("\x80", 1), 0x690CE0EEu);  // x^39 mod the generator

  std::mt19937 rng(3);
  // Lengths run from 0 to 699 and the texts may contain NULs, hence the explicit size in the call.
  // The fixed seed makes a failure repeatable.
  for (int i = 0; i < 500; ++i) {
    std::string s(rng() % 700, '\0');
    for (char& c : s) c = (char)rng();
    ASSERT_EQ(checkpoint_checksum(s.data(), s.size()), reference_crc(s)) << s.size();
  }
}

TEST_F(CheckpointTest, ListedLineRoundTrips) {
  const char* list = "\"2535046373737491809639\"";
  checkpoint_write(list, 66362159, 70, 71, 137, 1, 5000);
  const std::string content = dir_.read("M66362159.ckp");
  EXPECT_EQ(content, line_of(fields{}));
  // Spells the line out as a literal as well, so that a change to the format in both the writer
  // and body_of would still be noticed.
  EXPECT_EQ(content.rfind("M66362159 70 71 4620 0.23.4: 137 1 \"2535046373737491809639\" 5000 ", 0),
            0u);
  EXPECT_FALSE(dir_.exists("M66362159.ckp.tmp"));

  const read_result r = read(66362159, 70, 71);
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.cls, 137);
  EXPECT_EQ(r.factors, 1);
  EXPECT_EQ(r.list, list);
  EXPECT_EQ(r.time, 5000u);

  // an empty list is stored as "0" and comes back empty
  checkpoint_write("", 66362159, 70, 71, 4619, 0, 18446744073709551615ull);
  // Both numbers are the largest the format takes: 4619 is the last of 4620 classes, and the time
  // is 2^64 - 1.
  fields f;
  f.cls = "4619", f.factors = "0", f.list = "0", f.time = "18446744073709551615";
  EXPECT_EQ(dir_.read("M66362159.ckp"), line_of(f));
  const read_result e = read(66362159, 70, 71);
  ASSERT_EQ(e.ok, 1);
  EXPECT_EQ(e.list, "");
  EXPECT_EQ(e.cls, 4619);
  EXPECT_EQ(e.factors, 0);
  EXPECT_EQ(e.time, 18446744073709551615ull);
}

TEST_F(CheckpointTest, OnlyTheExactLineOfThisStageIsAccepted) {
  // 498 digits and two quotes make 500 characters, the longest list that fits the reader's buffer
  // with its NUL; the next string is one longer.
  const std::string list500 = "\"" + std::string(498, '7') + "\"";
  const std::string list501 = "\"" + std::string(499, '7') + "\"";
  struct row {
    const char* what;
    fields f;
    std::string suffix;
    bool accepted;
  };
  // Builds a line that differs from the valid one only in what the lambda changes.
  auto with = [](auto change) {
    fields f;
    change(f);
    return f;
  };
  // Some rows aim at number parsing: 4294967433 is 2^32 + 137 and would turn into the valid class
  // 137 if cut to 32 bits, and 18446744073709551616 is 2^64, one more than the largest time. The
  // NUL row needs the counted string constructor, since a plain "\0" literal would give an empty
  // suffix.
  const row rows[] = {
      {"the listed line", fields{}, "", true},
      {"line end appended", fields{}, "\n", false},
      {"CR LF appended", fields{}, "\r\n", false},
      {"blank appended", fields{}, " ", false},
      {"NUL appended", fields{}, std::string(1, '\0'), false},
      {"no factors, list 0", with([](fields& f) { f.factors = "0", f.list = "0"; }), "", true},
      {"two factors, list 0", with([](fields& f) { f.factors = "2", f.list = "0"; }), "", false},
      {"no factors, longer list", with([](fields& f) { f.factors = "0", f.list = "\"3\""; }), "",
       false},
      {"no factors, list of two", with([](fields& f) { f.factors = "0", f.list = "00"; }), "",
       false},
      {"negative factors", with([](fields& f) { f.factors = "-1"; }), "", false},
      {"class 0", with([](fields& f) { f.cls = "0"; }), "", true},
      {"class 4619", with([](fields& f) { f.cls = "4619"; }), "", true},
      {"class 4620", with([](fields& f) { f.cls = "4620"; }), "", false},
      {"class -1", with([](fields& f) { f.cls = "-1"; }), "", false},
      {"class with a leading zero", with([](fields& f) { f.cls = "0137"; }), "", false},
      {"class with a plus sign", with([](fields& f) { f.cls = "+137"; }), "", false},
      {"class beyond 32 bits", with([](fields& f) { f.cls = "4294967433"; }), "", false},
      {"other class count", with([](fields& f) { f.classes = "420"; }), "", false},
      {"other version", with([](fields& f) { f.version = "0.23.5"; }), "", false},
      {"largest time", with([](fields& f) { f.time = "18446744073709551615"; }), "", true},
      {"time beyond 64 bits", with([](fields& f) { f.time = "18446744073709551616"; }), "", false},
      {"empty list", with([](fields& f) { f.list = ""; }), "", false},
      {"list of 500 characters", with([&](fields& f) { f.list = list500; }), "", true},
      {"list of 501 characters", with([&](fields& f) { f.list = list501; }), "", false},
  };
  for (const row& r : rows) {
    // The suffix comes after the checksum, so it is not covered by it and has to be refused by the
    // exact length of the line.
    put(66362159, line_of(r.f) + r.suffix);
    const read_result got = read(66362159, 70, 71);
    EXPECT_EQ(got.ok, r.accepted ? 1 : 0) << r.what;
    // Checked only for an accepted line: for a refused row the values may not even be numbers that
    // stoi can take.
    if (got.ok && r.accepted) {
      EXPECT_EQ(got.cls, std::stoi(r.f.cls)) << r.what;
      EXPECT_EQ(got.factors, std::stoi(r.f.factors)) << r.what;
      EXPECT_EQ(got.list, r.f.list == "0" ? "" : r.f.list) << r.what;
      EXPECT_EQ(got.time, std::stoull(r.f.time)) << r.what;
    }
  }

  const std::string good = line_of(fields{});
  std::string changed_time = good;
  // The + 1 steps over the blank, so 5000 becomes 6000: a well-formed line that only the checksum
  // can refuse.
  changed_time[good.find(" 5000 ") + 1] = '6';  // checksum left as it was
  put(66362159, changed_time);
  EXPECT_EQ(read(66362159, 70, 71).ok, 0) << "changed digit";

  std::string lower_case = good;
  for (size_t i = good.size() - 8; i < good.size(); ++i)
    lower_case[i] = (char)tolower(lower_case[i]);
  put(66362159, lower_case);
  // If the eight digits held no letter, lowering them would change nothing and the line would
  // still be the valid one, so the expectation depends on the comparison.
  EXPECT_EQ(read(66362159, 70, 71).ok, lower_case == good ? 1 : 0) << "lower-case checksum";

  put(66362159, good);
  EXPECT_EQ(read(66362159, 70, 71).ok, 1);
  EXPECT_EQ(read(66362159, 70, 72).ok, 0) << "other upper level";
  EXPECT_EQ(read(66362159, 69, 71).ok, 0) << "other lower level";
  EXPECT_EQ(read(66362189, 70, 71).ok, 0) << "no file for that exponent";

  // The file name contains only the exponent, so a later stage finds the file of an earlier one
  // under its own name. The bit levels in the line are what tells them apart.
  fields earlier;
  earlier.bit_min = 64, earlier.bit_max = 67;
  put(66362159, line_of(earlier));
  EXPECT_EQ(read(66362159, 64, 67).ok, 1);
  EXPECT_EQ(read(66362159, 67, 68).ok, 0) << "file of an earlier stage";

  put(66362159, "");
  EXPECT_EQ(read(66362159, 70, 71).ok, 0) << "empty file";
}

// A file that is there but rejected says why, and is kept aside in one
// line's report instead of being overwritten by the stage's first checkpoint.
TEST_F(CheckpointTest, RejectionSaysWhyAndKeepsTheFile) {
  const std::string good = line_of(fields{});
  fields other_stage;
  other_stage.bit_max = 72;
  fields other_version;
  other_version.version = "0.23.3";
  // The new last character is again a hex digit, so the line keeps its shape and the verdict has
  // to be about the checksum, not the format.
  std::string flipped = good;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct verdict_case {
    const char* what;
    std::string content;
    checkpoint_verdict verdict;
  };
  // Another range is told apart from damage, while another version counts as an unknown format.
  // The truncated line loses its checksum and the last three digits of the time, 12 characters in
  // all.
  const verdict_case cases[] = {
      {"valid", good, checkpoint_verdict::valid},
      {"of another range", line_of(other_stage), checkpoint_verdict::other_stage},
      {"checksum digit changed", flipped, checkpoint_verdict::bad_checksum},
      {"another version", line_of(other_version), checkpoint_verdict::unknown_format},
      {"truncated", good.substr(0, good.size() - 12), checkpoint_verdict::unknown_format},
      {"NUL bytes", std::string(40, '\0'), checkpoint_verdict::unknown_format},
      {"line end appended", good + "\n", checkpoint_verdict::unknown_format},
  };
  for (const verdict_case& c : cases) {
    SCOPED_TRACE(c.what);
    put(66362159, c.content);
    char list[501];
    uint64_t time;
    int cls, factors;
    // Starts at a value that no row expects, so a verdict that was never set can't pass.
    checkpoint_verdict verdict = checkpoint_verdict::none;
    checkpoint_read(66362159, 70, 71, list, &time, &cls, &factors, &verdict);
    EXPECT_EQ(verdict, c.verdict);
  }
  std::remove("M66362159.ckp");
  char list[501];
  uint64_t time;
  int cls, factors;
  // The other way round here: a missing file has to overwrite this with none, so that the caller
  // doesn't set aside a file that isn't there.
  checkpoint_verdict verdict = checkpoint_verdict::valid;
  EXPECT_EQ(checkpoint_read(66362159, 70, 71, list, &time, &cls, &factors, &verdict), 0);
  EXPECT_EQ(verdict, checkpoint_verdict::none);

  put(66362159, flipped);
  testing::internal::CaptureStdout();
  checkpoint_set_aside(66362159, checkpoint_verdict::bad_checksum);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: checkpoint file \"M66362159.ckp\" rejected (bad checksum), kept as "
            "\"M66362159.ckp.bad\"; the stage starts from the beginning\n");
  EXPECT_FALSE(dir_.exists("M66362159.ckp"));
  // The rejected file keeps its exact bytes under the new name; only the name the stage will write
  // to becomes free.
  EXPECT_EQ(dir_.read("M66362159.ckp.bad"), flipped);
}

TEST_F(CheckpointTest, ReplacementNeverDestroysTheLastGoodCheckpoint) {
  // The second write replaces the first one's file, so class 20 is the checkpoint that has to
  // survive the failure below.
  checkpoint_write("", 100003, 60, 61, 10, 0, 1);
  checkpoint_write("\"123\"", 100003, 60, 61, 20, 1, 2);
  EXPECT_EQ(read(100003, 60, 61).cls, 20);

  // the temporary file cannot be created: warning, old checkpoint untouched
  ASSERT_EQ(mkdir("M100003.ckp.tmp", 0755), 0);
  // A directory under the temporary name makes opening it for writing fail for every user, root
  // included, which a read-only file would not.
  testing::internal::CaptureStdout();
  checkpoint_write("\"123\"", 100003, 60, 61, 30, 1, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING, could not write checkpoint file \"M100003.ckp\" (Is a directory)\n");
  EXPECT_EQ(read(100003, 60, 61).cls, 20);
  ASSERT_EQ(rmdir("M100003.ckp.tmp"), 0);

  // the rename cannot replace the target: warning, no temporary file left
  ASSERT_EQ(mkdir("M100019.ckp", 0755), 0);
  // The file inside keeps the directory from being empty. The temporary file can be written this
  // time and only the last step fails, so the writer has to clean up after itself.
  dir_.write("M100019.ckp/keep", "x");
  testing::internal::CaptureStdout();
  checkpoint_write("", 100019, 60, 61, 5, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING, could not write checkpoint file \"M100019.ckp\" (Is a directory)\n");
  EXPECT_FALSE(dir_.exists("M100019.ckp.tmp"));
}

TEST_F(CheckpointTest, DeleteWarnsOnlyWhenAnExistingFileStays) {
  checkpoint_write("", 100003, 60, 61, 10, 0, 1);
  // A temporary file left by an interrupted write has to go together with the checkpoint.
  dir_.write("M100003.ckp.tmp", "half");
  testing::internal::CaptureStdout();
  checkpoint_delete(100003);
  checkpoint_delete(100043);  // never existed
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(dir_.exists("M100003.ckp"));
  EXPECT_FALSE(dir_.exists("M100003.ckp.tmp"));

  ASSERT_EQ(mkdir("M100019.ckp", 0755), 0);
  // A directory with something in it can be removed neither as a file nor as an empty directory,
  // so the name stays and the warning is due.
  dir_.write("M100019.ckp/keep", "x");
  testing::internal::CaptureStdout();
  checkpoint_delete(100019);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: can't delete the checkpoint file \"M100019.ckp\" (Directory not empty)\n");
}

// Random lines of random stages, and random damage to them: a file is
// accepted exactly when it is byte for byte a line the writer produces.
TEST_F(CheckpointTest, RandomLinesAndRandomDamage) {
  std::mt19937_64 rng(12345);
  // Gives 1 to max_length digits without a leading zero, except for the single digit "0".
  auto digits = [&](int max_length) {
    std::string s(1 + rng() % max_length, '0');
    for (char& c : s) c = (char)('0' + rng() % 10);
    if (s.size() > 1 && s[0] == '0') s[0] = '1';
    return s;
  };
  // Half of the bytes come from a short list of characters that have a meaning in the line or
  // often upset parsers, as purely random bytes would seldom hit them. The array has no
  // terminating NUL of its own, so sizeof is the exact number of entries.
  auto random_byte = [&]() {
    const char interesting[] = {'\0', ' ', '\n', '\r', '0', '9', '-', '"', ',', 'M', 'F', '\xff'};
    return rng() % 2 ? interesting[rng() % sizeof interesting] : (char)rng();
  };

  for (int round = 0; round < 3000; ++round) {
    fields f;
    // At most 4294099999, which still fits 32 bits.
    f.p = (uint32_t)(100000 + rng() % 4294000000u);
    f.bit_min = (int)(rng() % 95), f.bit_max = f.bit_min + 1 + (int)(rng() % 3);
    f.cls = std::to_string(rng() % 4620);
    const int count = (int)(rng() % 4);
    f.factors = std::to_string(count);
    f.list = count == 0 ? "0" : "";
    // Factors are quoted and separated by commas. Three of 29 digits make 95 characters, far below
    // the limit of 500, so each line built here has to be accepted.
    for (int i = 0; i < count; ++i) f.list += (i ? ",\"" : "\"") + digits(29) + "\"";
    // A random shift by 0 to 63 bits spreads the times over all lengths, from one digit to twenty.
    f.time = std::to_string(rng() >> (rng() % 64));
    const std::string good = line_of(f);

    put(f.p, good);
    read_result r = read(f.p, f.bit_min, f.bit_max);
    ASSERT_EQ(r.ok, 1) << good;
    ASSERT_EQ(std::to_string(r.cls), f.cls);
    ASSERT_EQ(std::to_string(r.factors), f.factors);
    ASSERT_EQ(r.list, count == 0 ? "" : f.list);
    ASSERT_EQ(std::to_string(r.time), f.time);

    std::string bad = good;
    const int damages = 1 + (int)(rng() % 3);
    for (int d = 0; d < damages; ++d) {
      // An earlier round may have cut the line down to nothing, and a remainder by zero is
      // undefined; position 0 is then right for the cases that insert, cut or append.
      const size_t at = bad.empty() ? 0 : rng() % bad.size();
      switch (rng() % 6) {
        case 0:
          if (!bad.empty()) bad[at] = random_byte();
          break;
        case 1:
          bad.insert(bad.begin() + (long)at, random_byte());
          break;
        case 2:
          if (!bad.empty()) bad.erase(at, 1 + rng() % 4);
          break;
        case 3:
          bad.resize(at);
          break;
        case 4:
          // Appends 1 to 2000 copies of one byte, so the file can become much longer than a valid
          // line.
          bad += std::string(1 + rng() % 2000, random_byte());
          break;
        case 5:
          if (!bad.empty()) bad[at] ^= (char)(1 << (rng() % 8));
          break;
      }
    }
    put(f.p, bad);
    r = read(f.p, f.bit_min, f.bit_max);
    // Damage can cancel out, for instance when a byte is replaced by itself or a bit is flipped
    // twice. The file is then the good line again and has to be accepted.
    ASSERT_EQ(r.ok, bad == good ? 1 : 0) << "damaged line accepted:\n" << bad << "\nfrom\n" << good;
  }

  // garbage, with and without the expected beginning, long, binary, with NULs
  for (int round = 0; round < 2000; ++round) {
    std::string junk(rng() % 5000, '\0');
    for (char& c : junk) c = rng() % 3 ? (char)rng() : random_byte();
    // Half of the files start like a valid line for this stage, which takes the reader past its
    // check of the beginning and into the fields.
    if (rng() % 2) junk = "M66362159 70 71 4620 0.23.4: " + junk;
    put(66362159, junk);
    ASSERT_EQ(read(66362159, 70, 71).ok, 0);
  }
  put(66362159, std::string(1 << 20, '\0'));
  EXPECT_EQ(read(66362159, 70, 71).ok, 0);
  // The file starts with a complete valid line, so a reader that looked only at the first part of
  // an overlong file would accept it.
  put(66362159, line_of(fields{}) + std::string(100000, 'x'));
  EXPECT_EQ(read(66362159, 70, 71).ok, 0);
}

}  // namespace

// ---- the mark of a recorded stage ----

namespace {

TEST_F(CheckpointTest, StageMarkRoundTripAndDamage) {
  stage_mark mark;
  mark.exponent = 66362159, mark.bit_min = 40, mark.bit_max = 48, mark.last_class = 4619;
  mark.factors = 2, mark.factors_list = "\"12\",\"34\"", mark.time = 98765;
  mark.kind = stage_mark_kind::finished_class;
  // The second piece has quotes, line ends, a NUL and a 0xff byte, so the mark has to store bytes
  // by their count and not as lines or C strings. The 16 is the exact length of that literal;
  // without it the string would end at the NUL.
  mark.pieces = {{"results.txt", 123, "[Mon Dec 22 10:00:00 2026]\nfound 2 factors\n"},
                 {"results.json.txt", 0, std::string("{\"a\":1}\n\0\xff end \n", 16)}};
  ASSERT_EQ(stage_mark_write(mark), 0);
  EXPECT_FALSE(dir_.exists("M66362159.rec.tmp"));
  stage_mark back;
  ASSERT_TRUE(stage_mark_read(66362159, &back));
  EXPECT_EQ(back.kind, stage_mark_kind::finished_class);
  EXPECT_EQ(back.bit_min, 40);
  EXPECT_EQ(back.bit_max, 48);
  EXPECT_EQ(back.last_class, 4619);
  EXPECT_EQ(back.factors, 2);
  EXPECT_EQ(back.factors_list, mark.factors_list);
  EXPECT_EQ(back.time, 98765u);
  ASSERT_EQ(back.pieces.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.pieces[i].file, mark.pieces[i].file);
    EXPECT_EQ(back.pieces[i].offset, mark.pieces[i].offset);
    EXPECT_EQ(back.pieces[i].bytes, mark.pieces[i].bytes);
  }
  EXPECT_FALSE(stage_mark_read(66362189, &back)) << "another exponent's name";
  // Finds the exponent from the folder alone, the way a start without knowledge of the earlier run
  // has to.
  EXPECT_EQ(stage_marks_in_folder(), std::vector<uint32_t>{66362159});

  // any changed, missing or added byte makes it unreadable
  const std::string good = dir_.read("M66362159.rec");
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    std::string bad = good;
    const size_t at = rng() % bad.size();
    // The three kinds of damage take turns, 100 rounds each. XOR with 1 to 255 always changes the
    // byte, and the other two change the length, so the result never equals the good file and no
    // exception is needed as for the checkpoints.
    switch (i % 3) {
      case 0:
        bad[at] = (char)(bad[at] ^ (1 + rng() % 255));
        break;
      case 1:
        bad.erase(at, 1);
        break;
      default:
        bad.insert(at, 1, (char)rng());
        break;
    }
    dir_.write("M66362159.rec", bad);
    // Reset for each round, so the flag has to be set by this very read; it tells a damaged mark
    // from one that isn't there.
    bool damaged = false;
    EXPECT_FALSE(stage_mark_read(66362159, &back, &damaged)) << at;
    EXPECT_TRUE(damaged);
  }
  // The file on disk is still the last damaged one, so removal must not depend on the mark being
  // readable.
  stage_mark_remove(66362159);
  EXPECT_FALSE(dir_.exists("M66362159.rec"));
}

}  // namespace
