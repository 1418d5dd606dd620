// Assignment line grammar, the search for the next assignment, the range
// check and the primality test of exponents.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "support/process.h"
#include "work/assignment.h"

namespace {

using korvex_test::temp_dir;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A stream over `text`, as the parser reads files.
struct text_stream {
  explicit text_stream(const std::string& text) : data(text) {
    // The stream reads straight from this struct's own copy of the text, so data must stay in
    // place and unchanged while f is open.
    f = fmemopen(data.empty() ? nullptr : data.data(), data.size(), "r");
    // fmemopen may refuse a size of zero, so an empty temporary file stands in and gives end of
    // file on the first read.
    if (data.empty()) f = std::tmpfile();
  }
  ~text_stream() { std::fclose(f); }
  std::string data;
  FILE* f;
};

struct parsed {
  int code;
  assignment_line a{};
  std::string rest, full;
};

// Reads one line and turns the offset the parser gives back into the text that follows the
// assignment. The offset starts at 0, so a parse that leaves it alone yields the whole line as
// rest.
parsed parse_next(FILE* f) {
  parsed p{};
  size_t rest = 0;
  p.code = parse_assignment_line(f, &p.full, &p.a, &rest);
  p.rest = p.full.substr(rest);
  return p;
}

// The defaults let a row for a rejected line name just its text and code, since the other fields
// are compared only after a successful parse.
struct line_case {
  const char* text;
  int code;
  unsigned exponent = 0, bit_min = 0, bit_max = 0;
  const char* key = "";
  const char* rest = nullptr;  // checked for code 0
};

TEST(ParseAssignmentLine, GrammarTable) {
  // Some rows fix less obvious rules. Four fields make the first one the key, so 66362159,70,71,72
  // expects exponent 70 and bits 71 to 72. Characters after a number are skipped up to the comma,
  // but those after the last number stay in rest, as the y of 71y does. The case of Factor is
  // ignored, while a lower-case m before the exponent is refused. A comment ends the fields, so a
  // comma behind // does not count. Bit levels reach 255 and exponents 4294967295; one more is
  // invalid data, not a format error.
  const line_case cases[] = {
      {"Factor=1234577,66,67\n", 0, 1234577, 66, 67, "", "\n"},
      {"factor= M1234577, 66, 67 // note\n", 0, 1234577, 66, 67, "", " // note\n"},
      {"Factor=0123456789ABCDEF0123456789ABCDEF,1234577,66,67\n", 0, 1234577, 66, 67,
       "0123456789ABCDEF0123456789ABCDEF", "\n"},
      {"Factor=N/A,66362159,70,71\n", 0, 66362159, 70, 71, "N/A", "\n"},
      {"Factor=my key ,66362159,70,71\n", 0, 66362159, 70, 71, "my key ", "\n"},
      {"Factor=,66362159,70,71\n", 0, 66362159, 70, 71, "", "\n"},
      {"Factor=66362159,70,71 // 2,3\n", 0, 66362159, 70, 71, "", " // 2,3\n"},
      {"Factor=66362159,70,71 \\\\ 2,3\n", 0, 66362159, 70, 71, "", " \\\\ 2,3\n"},
      {"FACTOR=M66362159,70,71", 0, 66362159, 70, 71, "", ""},
      {" \t Factor=66362159,70,71\r\n", 0, 66362159, 70, 71, "", "\r\n"},
      {"Factor=66362159abc,70x,71y\n", 0, 66362159, 70, 71, "", "y\n"},
      {"Factor= M 66362159 , +70 ,\t71\n", 0, 66362159, 70, 71, "", "\n"},
      {"Factor=66362159,70,71,72\n", 0, 70, 71, 72, "66362159", "\n"},
      {"Factor=4294967295,0,255\n", 0, 4294967295u, 0, 255, "", "\n"},
      {"Factor=66362159,-0,71\n", 0, 66362159, 0, 71, "", "\n"},
      {"", ASSIGNMENT_EOF},
      {"\n", ASSIGNMENT_BLANK},
      {"  \t\r\n", ASSIGNMENT_BLANK},
      {"   ", ASSIGNMENT_BLANK},
      {"// Factor=66362159,70,71\n", ASSIGNMENT_COMMENT},
      {"  \\\\ note\n", ASSIGNMENT_COMMENT},
      {"/ note\n", ASSIGNMENT_NOT_FACTOR},
      {"Test=1,2,3\n", ASSIGNMENT_NOT_FACTOR},
      {"Factor 66362159,70,71\n", ASSIGNMENT_NOT_FACTOR},
      {"Factor=\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=   \t\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=66362159,70\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=a,b,66362159,70,71\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=66362159,70 // ,71\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=,70,71\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=M,70,71\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=m66362159,70,71\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=66362159,,71\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=66362159,70,\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=66362159,70,x71\n", ASSIGNMENT_INVALID_FORMAT},
      {"Factor=4294967296,70,71\n", ASSIGNMENT_INVALID_DATA},
      {"Factor=99999999999999999999999,70,71\n", ASSIGNMENT_INVALID_DATA},
      {"Factor=66362159,256,257\n", ASSIGNMENT_INVALID_DATA},
      {"Factor=66362159,70,256\n", ASSIGNMENT_INVALID_DATA},
      {"Factor=66362159,70,70\n", ASSIGNMENT_INVALID_DATA},
      {"Factor=66362159,71,70\n", ASSIGNMENT_INVALID_DATA},
      {"Factor=66362159,70,300\n", ASSIGNMENT_INVALID_DATA},
      // a negative number would wrap around to an exponent nobody asked for
      {"Factor=-5,70,71\n", ASSIGNMENT_INVALID_DATA},
      {"Factor=66362159,-1,71\n", ASSIGNMENT_INVALID_DATA},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.text);
    text_stream s(c.text);
    const parsed p = parse_next(s.f);
    EXPECT_EQ(p.code, c.code);
    // At end of file there is no line, so the checks of its text and remainder do not apply.
    if (c.code == ASSIGNMENT_EOF) continue;
    EXPECT_EQ(p.full, c.text);
    if (c.code != ASSIGNMENT_OK) {
      EXPECT_EQ(p.rest, c.text) << "rest must point at the start after a failed parse";
      continue;
    }
    EXPECT_EQ(p.a.exponent, c.exponent);
    EXPECT_EQ(p.a.bit_min, c.bit_min);
    EXPECT_EQ(p.a.bit_max, c.bit_max);
    // Both sides are C strings, and EXPECT_EQ would compare their addresses. The long key test
    // below can use EXPECT_EQ because its expected key is a std::string.
    EXPECT_STREQ(p.a.key, c.key);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// The stream must move on by one line per call even when the caller takes neither the text nor the
// record: the assignment, then the blank line, then the end of the file.
TEST(ParseAssignmentLine, LineAndRecordAreOptional) {
  text_stream s("Factor=66362159,70,71\n\n");
  assignment_line a{};
  EXPECT_EQ(parse_assignment_line(s.f, nullptr, &a), ASSIGNMENT_OK);
  EXPECT_EQ(a.exponent, 66362159u);
  EXPECT_EQ(parse_assignment_line(s.f, nullptr, &a), ASSIGNMENT_BLANK);
  EXPECT_EQ(parse_assignment_line(s.f, nullptr, nullptr), ASSIGNMENT_EOF);
}

// Gives exactly length characters, the line end not included: padding the 10 characters of
// Test=1,2,3 to 150 adds 140. length must be at least the size of start, because the subtraction
// is unsigned.
std::string padded(const std::string& start, size_t length, char fill = ' ') {
  return start + std::string(length - start.size(), fill);
}

// A line is read whole up to its line feed, however long: a line that
// korvex rewrote one bit level up (9 -> 10 makes it a character longer) must
// be read back. Only a key that would not fit its 100 characters makes a
// line too long; the record is filled all the same.
TEST(ParseAssignmentLine, LongLinesAndLongKeys) {
  // Ends in a comment mark, so all the padding falls into the comment and the assignment stays
  // valid at any length. The text has 24 characters; a length of 99 adds 75 spaces.
  const std::string valid = "Factor=66362159,70,71 //";
  // Another exponent than in the lines under test, so a leftover piece of a long line cannot pass
  // for this one.
  const std::string next = "Factor=66362189,70,71\n";
  struct length_case {
    std::string line;  // without the following line
    int code;
    std::string key;
  };
  const std::string key100(100, 'k');
  // A key of 100 characters fits. With the x it has 101, and the row expects the too-long code
  // along with the first 100 characters as key. The same key before only two numbers expects a
  // format error, so the length of the key matters only in a line that is otherwise well formed.
  const length_case cases[] = {
      {padded(valid, 99) + "\n", ASSIGNMENT_OK, ""},
      {padded(valid, 100) + "\n", ASSIGNMENT_OK, ""},
      {padded(valid, 100) + "\r\n", ASSIGNMENT_OK, ""},
      {padded(valid, 500) + "\t more\r\r\n", ASSIGNMENT_OK, ""},
      {"Factor=" + key100 + ",66362159,70,71\n", ASSIGNMENT_OK, key100},
      {"Factor=" + key100 + "x,66362159,70,71\n", ASSIGNMENT_TOO_LONG, key100},
      {padded("Test=1,2,3", 150) + "\n", ASSIGNMENT_NOT_FACTOR, ""},
      {padded("Factor=1,2", 150) + "\n", ASSIGNMENT_INVALID_FORMAT, ""},
      {"Factor=" + key100 + "x,66362159,70\n", ASSIGNMENT_INVALID_FORMAT, ""},
      {padded("Factor=66362159,70,70", 150) + "\n", ASSIGNMENT_INVALID_DATA, ""},
      {padded("// comment", 300, 'x') + "\n", ASSIGNMENT_COMMENT, ""},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.line);
    text_stream s(c.line + next);
    parsed p = parse_next(s.f);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.full, c.line) << "the whole line";
    if (c.code == ASSIGNMENT_OK || c.code == ASSIGNMENT_TOO_LONG) {
      EXPECT_EQ(p.a.exponent, 66362159u);
      EXPECT_EQ(p.a.key, c.key);
      // The remainder begins behind the last bit level; + 3 steps over the three characters of
      // ",71", which occur nowhere earlier in these lines.
      EXPECT_EQ(p.rest, c.line.substr(c.line.find(",71") + 3));
    }
    p = parse_next(s.f);
    EXPECT_EQ(p.code, ASSIGNMENT_OK) << "the next line is read on its own";
    EXPECT_EQ(p.a.exponent, 66362189u);
    EXPECT_EQ(parse_next(s.f).code, ASSIGNMENT_EOF);
  }
}

// get_next_assignment on a file written into a scratch directory.
struct next_result {
  // The tests below expect 0 for an assignment found, 1 for a file that cannot be opened and 2 for
  // a file without a usable line.
  int status;
  unsigned exponent = 0;
  int bit_min = -1, bit_max = -1;
  std::string key, out;
};

// next writes the text as the work file and hands its path to next_in, which makes the call with
// stdout captured. next_in also takes a path directly, for a file that was never written. The
// warnings quote the full path, so the expected text is built from the same path().
class NextAssignment : public testing::Test {
 protected:
  next_result next(const std::string& content, int verbosity = 1) {
    dir_.write("worktodo.txt", content);
    return next_in(path(), verbosity);
  }
  next_result next_in(const std::string& file, int verbosity) {
    next_result r{};
    // Room for the 100 characters of the longest key and its terminator. The starting text shows
    // afterwards whether the call wrote a key at all.
    char key[101] = "unchanged";
    CaptureStdout();
    r.status =
        get_next_assignment(file.c_str(), &r.exponent, &r.bit_min, &r.bit_max, key, verbosity);
    r.out = GetCapturedStdout();
    r.key = key;
    return r;
  }
  std::string path() const { return dir_.file("worktodo.txt"); }
  // Builds the expected message; line numbers count from 1 and include blank lines and comments.
  std::string warning(int line, const std::string& reason) const {
    return "WARNING: ignoring line " + std::to_string(line) + " in \"" + path() +
           "\"! Reason: " + reason + "\n";
  }
  temp_dir dir_;
};

TEST_F(NextAssignment, SkipsAndReportsLinesBeforeTheFirstUsableOne) {
  const next_result r = next("// list\n\nTest=1,2,3\nFactor=66362159,70,71\nFactor=66362189,1,2\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.exponent, 66362159u);
  EXPECT_EQ(r.bit_min, 70);
  EXPECT_EQ(r.bit_max, 71);
  EXPECT_EQ(r.key, "");
  EXPECT_EQ(r.out, warning(3, "doesn't begin with Factor="));
}

TEST_F(NextAssignment, EveryReasonWithItsLineNumber) {
  const std::string file = "Factor=" + std::string(101, 'k') + ",66362159,70,71\n" +  // 1
                           "Factor=66362159,70\n" +                                   // 2
                           "\n" +                                                     // 3
                           "Factor=66362159,70,70\n" +                                // 4
                           "Factor=66362158,70,71\n" +                                // 5
                           "  // comment\n" +                                         // 6
                           "Factor=N/A,M66362159,70,71 // ok\n";                      // 7
  next_result r = next(file);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.exponent, 66362159u);
  EXPECT_EQ(r.key, "N/A");
  EXPECT_EQ(r.out, warning(1, "line is too long") + warning(2, "invalid format") +
                       warning(4, "invalid data") + "WARNING: exponent is not prime!\n" +
                       "         Ignoring TF M66362158 from 2^70 to 2^71!\n" +
                       warning(5, "invalid data"));

  r = next(file, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.key, "N/A");
  EXPECT_EQ(r.out, "") << "verbosity 0 skips rejected lines silently";
}

TEST_F(NextAssignment, FileEnds) {
  next_result r = next("");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.key, "unchanged");

  // 99991 is prime and the bit levels are in order, so the lower limit for exponents alone rejects
  // this line and the file ends without an assignment.
  r = next("\n// nothing\nFactor=99991,60,61\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "WARNING: exponents < 100000 are not supported!\n"
            "         Ignoring TF M99991 from 2^60 to 2^61!\n" +
                warning(3, "invalid data"));

  r = next("// last line has no line end\nFactor=ABC,66362159,70,71");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.exponent, 66362159u);
  EXPECT_EQ(r.key, "ABC");
}

TEST_F(NextAssignment, MissingFile) {
  const std::string missing = dir_.file("no/such/worktodo.txt");
  // Verbosity 0 silences rejected lines, but the message about a file that cannot be opened is
  // expected even then.
  const next_result r = next_in(missing, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Can't open workfile " + missing + "\n");
}

TEST_F(NextAssignment, KeyIsOptional) {
  dir_.write("worktodo.txt", "Factor=K,66362159,70,71\n");
  unsigned e = 0;
  int lo = 0, hi = 0;
  // The line has a key, so a null key pointer must make the call drop it rather than copy it.
  EXPECT_EQ(get_next_assignment(path().c_str(), &e, &lo, &hi, nullptr, 1), 0);
  EXPECT_EQ(e, 66362159u);
}

struct check_case {
  unsigned exponent;
  int bit_min, bit_max;
  const char* warning;  // nullptr: accepted
};

TEST(CheckAssignment, TestsInOrderWithTheirMessages) {
  // Rows that break several rules fix the order of the tests, since just the first failure is
  // reported: 99991 with bits 0 to 200 expects the exponent warning, and bits 95 to 96 expect the
  // one for bit_min. In the last row k reaches about 2^(95 - 1) / 100003, near 2^77.4, beyond the
  // limit; with bit_max 80 it is near 2^62.4 and accepted.
  const check_case cases[] = {
      {66362159, 70, 71, nullptr},
      {100003, 1, 80, nullptr},
      {4294967291u, 1, 95, nullptr},  // the largest 32-bit prime
      {99991, 60, 61, "WARNING: exponents < 100000 are not supported!\n"},
      {99991, 0, 200, "WARNING: exponents < 100000 are not supported!\n"},
      {66362158, 70, 71, "WARNING: exponent is not prime!\n"},
      {66362159, 0, 71, "WARNING: bit_min < 1 doesn't make sense!\n"},
      {66362159, 95, 96, "WARNING: bit_min > 94 is not supported!\n"},
      {66362159, 71, 71, "WARNING: bit_min >= bit_max doesn't make sense!\n"},
      {66362159, 72, 71, "WARNING: bit_min >= bit_max doesn't make sense!\n"},
      {66362159, 94, 96, "WARNING: bit_max > 95 is not supported!\n"},
      {100003, 1, 95, "WARNING: k_max > 2^63.9 is not supported!\n"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exponent << " " << c.bit_min << " " << c.bit_max);
    for (int verbosity : {0, 1}) {
      CaptureStdout();
      const int accepted = check_assignment(c.exponent, verbosity, c.bit_min, c.bit_max);
      const std::string out = GetCapturedStdout();
      EXPECT_EQ(accepted, c.warning == nullptr ? 1 : 0);
      std::string expected;
      // At verbosity 0 the verdict stays the same and the output must be empty.
      if (c.warning != nullptr && verbosity >= 1) {
        char ignoring[100];
        std::snprintf(ignoring, sizeof ignoring, "         Ignoring TF M%u from 2^%d to 2^%d!\n",
                      c.exponent, c.bit_min, c.bit_max);
        expected = std::string(c.warning) + ignoring;
      }
      EXPECT_EQ(out, expected);
    }
  }
}

// GMP returns 0 for a composite number and 1 or 2 for a probable or certain prime, so any nonzero
// answer counts as prime.
bool is_prime(unsigned long n) { return mpz_probab_prime_p(mpz_class(n).get_mpz_t(), 40) != 0; }

// The k_max limit is the single-precision 63.9 (63.900001525878906): a
// prime p with 63.9 < 94 - log2(p) < 63.9000015 is still accepted at
// bit_max 95; one just beyond it is not.
TEST(CheckAssignment, KMaxLimitIsSinglePrecision) {
  const long double limit_f = 63.900001525878906L;
  // About 1.15 * 10^9, where 94 - log2(p) lies between the two limits. That window is only some
  // 1200 numbers wide, so 2000 to either side cover it and the stretch just beyond the limit.
  const long double center = std::pow(2.0L, 94.0L - 63.9000007L);
  unsigned inside = 0, beyond = 0;
  for (unsigned p = (unsigned)center - 2000; p < (unsigned)center + 2000; ++p) {
    // log2 of the largest k at bit_max 95: q = 2kp + 1 < 2^95 gives k below 2^94 / p.
    const long double margin = 94.0L - std::log2((long double)p);
    if (!is_prime(p)) continue;
    // The margin falls as p grows. beyond therefore keeps the last prime before the limit is met
    // and inside the first one after it, which puts the two close together on either side. The
    // 1e-9 gaps keep rounding in log2 from deciding a case.
    if (margin > 63.9L + 1e-9L && margin < limit_f - 1e-9L && inside == 0) inside = p;
    if (margin > limit_f + 1e-9L && margin < limit_f + 1e-6L) beyond = p;
  }
  ASSERT_NE(inside, 0u);
  ASSERT_NE(beyond, 0u);
  EXPECT_EQ(check_assignment(inside, 0, 1, 95), 1);
  EXPECT_EQ(check_assignment(beyond, 0, 1, 95), 0);
}

TEST(ExponentIsPrime, AgreesWithGmp) {
  // The right side is a bool, so exponent_is_prime has to return exactly 0 or 1 to match. The
  // range starts with 0 and 1, which are not prime.
  for (unsigned n = 0; n < 200000; ++n) ASSERT_EQ(exponent_is_prime(n), is_prime(n)) << n;
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    const unsigned n = rng();
    ASSERT_EQ(exponent_is_prime(n), is_prime(n)) << n;
  }
  // Counts down through the top 3000 values of 32 bits; counting up to 4294967295 with <= would
  // never end, as n wraps to 0.
  for (unsigned n = 4294967295u; n > 4294967295u - 3000; --n)
    ASSERT_EQ(exponent_is_prime(n), is_prime(n)) << n;
  // squares and products of the largest 16-bit primes test the last divisors
  for (unsigned long a : {65519ul, 65521ul})
    for (unsigned long b : {65519ul, 65521ul, 65537ul}) {
      // The largest product, 65521 * 65537 = 4294049777, still fits in 32 bits. The smallest
      // divisor of each is 65519 or 65521, so a search for divisors that stops a little early
      // would call them prime.
      if (a * b > 4294967295ul) continue;
      EXPECT_EQ(exponent_is_prime((unsigned)(a * b)), 0) << a << "*" << b;
    }
}

// Random bytes, long lines, tabs, CRs and NULs: the lines the parser hands out
// are the file cut at its line feeds, nothing lost or read twice.
TEST(ParseAssignmentLine, RandomFilesAreCutIntoWholeLines) {
  std::mt19937 rng(99);
  // The parts rarely line up with lines: line feeds come only from this alphabet, so assignments
  // get glued to each other and to the noise around them.
  const std::string alphabet = "Factor=M,0123456789 /\\\t\r\n\v\f\x01\xff";
  for (int file = 0; file < 3000; ++file) {
    std::string text;
    const int parts = (int)(rng() % 12);
    for (int i = 0; i < parts; ++i) {
      if (rng() % 3 == 0) {
        text += "Factor=66362159,70,71";
        continue;
      }
      // One part in four has 90 to 209 characters, on both sides of the 100 that a key may have;
      // the others have at most 29.
      const size_t length = rng() % 4 == 0 ? 90 + rng() % 120 : rng() % 30;
      for (size_t j = 0; j < length; ++j) {
        const size_t pick = rng() % (alphabet.size() + 1);
        // The pick one past the end stands for NUL, which cannot sit in the alphabet because a
        // string built from a literal stops at the first NUL.
        text += pick == alphabet.size() ? '\0' : alphabet[pick];
      }
    }
    SCOPED_TRACE(testing::Message() << "file " << file);
    text_stream s(text);
    std::string joined;
    for (parsed p = parse_next(s.f); p.code != ASSIGNMENT_EOF; p = parse_next(s.f)) {
      // A call that does not report the end of the file must have consumed something, or this loop
      // might never end.
      ASSERT_FALSE(p.full.empty());
      const size_t feed = p.full.find('\n');
      ASSERT_TRUE(feed == std::string::npos || feed == p.full.size() - 1) << "one line";
      joined += p.full;
    }
    ASSERT_EQ(joined, text);
  }
}

}  // namespace
