// Rewriting the assignment file after a stage, and merging worktodo.add.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/durable_file.h"
#include "support/process.h"
#include "work/assignment.h"
#include "work/workfile.h"

// a rewrite's status as the number of its message
bool operator==(const workfile_result& r, int code) { return (int)r.status == code; }
// Lets a failed EXPECT or ASSERT print the status and the errno value. gtest finds this operator
// by argument type, so it stands outside the unnamed namespace below.
std::ostream& operator<<(std::ostream& out, const workfile_result& r) {
  return out << "status " << (int)r.status << ", error " << r.os_error;
}

namespace {

using korvex_test::temp_dir;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Fills `start` up to `length` characters: "// tab" padded to 120 with '.' is 6 characters and 114
// dots. `start` must not be longer than `length`, since the subtraction is unsigned and would wrap
// to a huge count.
std::string padded(const std::string& start, size_t length, char fill = ' ') {
  return start + std::string(length - start.size(), fill);
}

// One row of the table below: the file's content, the arguments of one modify_assignment() call,
// and the status and content expected afterwards.
struct rewrite_case {
  const char* what;
  std::string before;
  unsigned exponent;
  int bit_min, bit_max, new_bit_min;  // new_bit_min 0: remove the line
  int result;
  std::string after;  // for result 5: the unchanged file
};

// Every test gets a new fixture object and with it its own `dir_`, so files left by one test are
// not seen by the next.
class ModifyAssignment : public testing::Test {
 protected:
  // Replaces the whole workfile with `before`, runs one rewrite on it and returns the bare status,
  // so a table row can give it as a number.
  int modify(const std::string& before, unsigned exponent, int bit_min, int bit_max,
             int new_bit_min) {
    dir_.write("worktodo.txt", before);
    return (int)modify_assignment(work().c_str(), exponent, bit_min, bit_max, new_bit_min).status;
  }
  std::string work() const { return dir_.file("worktodo.txt"); }
  temp_dir dir_;
};

TEST_F(ModifyAssignment, FileBeforeAndAfter) {
  // The long lines here are well past 100 characters, so a rewrite that read lines into a short
  // fixed buffer would split or cut them.
  const std::string long_line = padded("Factor=66362159,70,72 long", 150, 'x') + "\n";
  const std::string long_comment = padded("// long", 150, 'x') + "\n";
  const std::string long_tab = padded("// tab", 120, '.') + "\tmore\n";
  // The key has 101 characters, one more than the 100 that fit beside the terminator in a key
  // buffer such as `found_key[101]` further down.
  const std::string long_key = "Factor=" + std::string(101, 'k') + ",66362159,70,72\n";
  // Result 0 means the file was rewritten, 5 that no line matched and the file stayed as it was. A
  // match needs exponent, bit_min and bit_max all equal: the second row asks for 71,72 where the
  // file has 70,72 and gets 5. In the long-line row, substr(21) is the tail, as
  // "Factor=66362159,70,72" takes 21 characters (7 + 8 + 3 + 3).
  const rewrite_case cases[] = {
      {"stage finished: raise bit_min", "Factor=66362159,70,72\n", 66362159, 70, 72, 71, 0,
       "Factor=66362159,71,72\n"},
      {"assignment finished: remove", "Factor=66362159,70,72\n", 66362159, 71, 72, 0, 5,
       "Factor=66362159,70,72\n"},
      {"remove the only line", "Factor=66362159,70,72\n", 66362159, 70, 72, 0, 0, ""},
      {"new level equal to bit_max removes", "Factor=66362159,70,72\n", 66362159, 70, 72, 72, 0,
       ""},
      {"heading and blank line stay, the comment goes with its assignment",
       "// list\n\n// for p1\nFactor=66362159,70,71\nFactor=66362189,70,71\n", 66362159, 70, 71, 0,
       0, "// list\n\nFactor=66362189,70,71\n"},
      {"lines between the previous assignment and the removed one go",
       "Factor=A,66362159,70,71\n// note\nFactor=B,66362189,70,71\n// x\nFactor=C,66362207,70,71\n",
       66362207, 70, 71, 0, 0, "Factor=A,66362159,70,71\n// note\nFactor=B,66362189,70,71\n"},
      {"only the first blank line counts",
       "// head\n\n// more\n\n// for it\nFactor=66362159,70,71\n", 66362159, 70, 71, 0, 0,
       "// head\n\n"},
      {"no assignment and no blank line before it",
       "// a\n// b\nFactor=66362159,70,71\n// after\n\nFactor=66362189,70,71\n", 66362159, 70, 71,
       0, 0, "// a\n// b\n// after\n\nFactor=66362189,70,71\n"},
      {"invalid lines before it go with it",
       "Factor=66362189,70,71\nTest=1\nFactor=1,2\nFactor=66362159,70,71\n", 66362159, 70, 71, 0, 0,
       "Factor=66362189,70,71\n"},
      {"a parsed line that the range check rejects still counts as an assignment",
       "Factor=66362158,70,71\n// c\nFactor=66362159,70,71\n", 66362159, 70, 71, 0, 0,
       "Factor=66362158,70,71\n"},
      {"modifying keeps every other line", "// head\n\n// for it\nFactor=66362159,70,72\nbad\n",
       66362159, 70, 72, 71, 0, "// head\n\n// for it\nFactor=66362159,71,72\nbad\n"},
      {"two identical lines: only the first is changed",
       "Factor=66362159,70,72\nFactor=66362159,70,72\n", 66362159, 70, 72, 71, 0,
       "Factor=66362159,71,72\nFactor=66362159,70,72\n"},
      {"two identical lines: only the first is removed",
       "Factor=66362159,70,72\n// c\nFactor=66362159,70,72\n", 66362159, 70, 72, 0, 0,
       "// c\nFactor=66362159,70,72\n"},
      {"the key is not compared, and it is kept",
       "Factor=0123456789ABCDEF0123456789ABCDEF,66362159,70,72\n", 66362159, 70, 72, 71, 0,
       "Factor=0123456789ABCDEF0123456789ABCDEF,66362159,71,72\n"},
      {"the prefix is rewritten, the tail kept",
       "  factor= N/A, M66362159 , 70, 72 // note, with commas\n", 66362159, 70, 72, 71, 0,
       "Factor=N/A,66362159,71,72 // note, with commas\n"},
      {"an empty key loses its comma", "Factor=,66362159,70,72\n", 66362159, 70, 72, 71, 0,
       "Factor=66362159,71,72\n"},
      {"CR LF line ends stay", "// c\r\n\r\nFactor=66362159,70,72\r\nFactor=66362189,70,71\r\n",
       66362159, 70, 72, 71, 0, "// c\r\n\r\nFactor=66362159,71,72\r\nFactor=66362189,70,71\r\n"},
      {"CR LF: removal", "// c\r\n\r\nFactor=66362159,70,72\r\nFactor=66362189,70,71\r\n", 66362159,
       70, 72, 0, 0, "// c\r\n\r\nFactor=66362189,70,71\r\n"},
      {"99 characters and CR LF", padded("Factor=66362159,70,72 //", 99) + "\r\n", 66362159, 70, 72,
       71, 0, padded("Factor=66362159,71,72 //", 99) + "\r\n"},
      {"no line end after the last line", "// a\nFactor=66362159,70,72", 66362159, 70, 72, 71, 0,
       "// a\nFactor=66362159,71,72"},
      {"no line end after the removed last line", "Factor=66362189,70,71\nFactor=66362159,70,72",
       66362159, 70, 72, 0, 0, "Factor=66362189,70,71\n"},
      {"a long line before the assignment stays whole", long_comment + "Factor=66362159,70,72\n",
       66362159, 70, 72, 71, 0, long_comment + "Factor=66362159,71,72\n"},
      {"a long line after the assignment stays whole", "Factor=66362159,70,72\n" + long_comment,
       66362159, 70, 72, 0, 0, long_comment},
      {"a long assignment line keeps its tail", long_line, 66362159, 70, 72, 71, 0,
       "Factor=66362159,71,72" + long_line.substr(21)},
      {"a long line with a tab stays whole", long_tab + "Factor=66362189,70,72\n" + long_tab,
       66362189, 70, 72, 71, 0, long_tab + "Factor=66362189,71,72\n" + long_tab},
      {"a long line between assignments goes whole with the removed one",
       "Factor=66362189,70,71\n" + long_comment + "Factor=66362159,70,72\n// after\n", 66362159, 70,
       72, 0, 0, "Factor=66362189,70,71\n// after\n"},
      {"a key too long to keep: never the assignment", long_key, 66362159, 70, 72, 71, 5, long_key},
      {"edited away meanwhile", "// gone\nFactor=66362189,70,71\n", 66362159, 70, 72, 71, 5,
       "// gone\nFactor=66362189,70,71\n"},
      {"empty file", "", 66362159, 70, 72, 0, 5, ""},
  };
  // All rows run in the same directory; modify() overwrites the workfile first, so no row depends
  // on the one before. The checks are EXPECTs, so a failing row does not hide the later ones.
  for (const rewrite_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(modify(c.before, c.exponent, c.bit_min, c.bit_max, c.new_bit_min), c.result);
    EXPECT_EQ(dir_.read("worktodo.txt"), c.after);
    // Holds for result 5 as well: a rewrite that changes nothing must not leave its temporary file
    // either.
    EXPECT_FALSE(dir_.exists("__worktodo__.tmp"));
  }
}

TEST_F(ModifyAssignment, WorkfileCannotBeRead) {
  const std::string missing = dir_.file("no/such/worktodo.txt");
  // The directories of this path do not exist, so opening the file already fails. Status 3 covers
  // this and the failed read below.
  EXPECT_EQ(modify_assignment(missing.c_str(), 66362159, 70, 72, 71), 3);
  // a directory opens, but cannot be read
  ASSERT_EQ(mkdir(work().c_str(), 0755), 0);
  EXPECT_EQ(modify_assignment(work().c_str(), 66362159, 70, 72, 71), 3);
  EXPECT_FALSE(dir_.exists("__worktodo__.tmp"));
}

TEST_F(ModifyAssignment, TemporaryFileCannotBeCreated) {
  // A directory under the temporary file's name cannot be opened for writing, not even by root, so
  // this failure does not depend on who runs the tests.
  ASSERT_EQ(mkdir(dir_.file("__worktodo__.tmp").c_str(), 0755), 0);
  EXPECT_EQ(modify("Factor=66362159,70,72\n", 66362159, 70, 72, 71), 4);
  // The temporary file comes first and the workfile is replaced last, so a failure at this step
  // must leave the old content in place.
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362159,70,72\n");
}

// rename() works only within one file system, so the temporary file has to be in the directory of
// the workfile, here "sub", and not in some fixed place.
TEST_F(ModifyAssignment, TemporaryFileBesideTheWorkfile) {
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
  dir_.write("sub/worktodo.txt", "Factor=66362159,70,72\n");
  const std::string path = dir_.file("sub/worktodo.txt");
  EXPECT_EQ(modify_assignment(path.c_str(), 66362159, 70, 72, 71), 0);
  EXPECT_EQ(dir_.read("sub/worktodo.txt"), "Factor=66362159,71,72\n");
}

// Runs `body` in a child process without privileges (as user nobody when the
// tests run as root, so that permissions hold); returns its exit code.
int run_unprivileged(const std::function<int()>& body) {
  // fork() copies unwritten stdio buffers. Without this flush, pending output would exist in
  // parent and child and could be printed twice, for instance when the child's freopen() or
  // fflush() writes it out.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once setuid() has given up root, setgid() to another group is refused.
    // Exit code 100 marks a failed switch, so it is not taken for a status of the code under test.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    // _exit() skips destructors and exit handlers, so the child does not clean up objects that
    // still belong to the parent. It also skips flushing stdio, so a body that prints has to flush
    // by itself.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code holds 8 bits, enough for the small status numbers. 101 stands for a child that
  // was ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(ModifyAssignment, RenameFailureLeavesTheWorkfileIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file the test user cannot replace";
  // In a sticky directory another user's file cannot be replaced, though
  // the directory is writable: the temporary file is written, the rename fails.
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  dir_.write("worktodo.txt", "Factor=66362159,70,72\n");
  ASSERT_EQ(chmod(work().c_str(), 0644), 0);
  const std::string path = work();
  // Status 6 is the failed rename. The lambda runs in the child, and its result comes back as the
  // exit code.
  EXPECT_EQ(run_unprivileged(
                [&] { return (int)modify_assignment(path.c_str(), 66362159, 70, 72, 71).status; }),
            6);
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362159,70,72\n");
  EXPECT_FALSE(dir_.exists("__worktodo__.tmp")) << "nothing is left behind";
}

// A line that a rewrite made longer must be found again: the 99-character
// line with a 78-character key becomes 100 characters at its first stage
// (bit level 9 -> 10), and the next stages must still find and update it.
TEST_F(ModifyAssignment, RewrittenLineIsReadBack) {
  // "Factor=" has 7 characters, the key 78 and ",45247207,9,20" 14, together 99. The ASSERT below
  // keeps this sum true if one of the parts is edited.
  const std::string key(78, 'A');
  const std::string line = "Factor=" + key + ",45247207,9,20";
  ASSERT_EQ(line.size(), 99u);
  dir_.write("worktodo.txt", line + "\n");
  // The pass for level 9 writes the 100-character line, and the passes from 10 on have to read it
  // back. The last pass, 18, leaves 19,20 in the file.
  for (int level = 9; level < 19; ++level) {
    SCOPED_TRACE(level);
    unsigned p = 0;
    int lo = 0, hi = 0;
    // Room for 100 characters and the terminator.
    char found_key[101] = "";
    ASSERT_EQ(get_next_assignment(work().c_str(), &p, &lo, &hi, found_key, 0), 0);
    EXPECT_EQ(p, 45247207u);
    EXPECT_EQ(lo, level);
    EXPECT_EQ(hi, 20);
    EXPECT_EQ(found_key, key);
    ASSERT_EQ(modify_assignment(work().c_str(), 45247207, level, 20, level + 1), 0);
  }
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=" + key + ",45247207,19,20\n");
  // At 19,20 no level is left strictly between the two, so the last stage ends with a removal,
  // asked for by a new bit_min of 0.
  EXPECT_EQ(modify_assignment(work().c_str(), 45247207, 19, 20, 0), 0);
  EXPECT_EQ(dir_.read("worktodo.txt"), "");
}

// ---- randomized: random files, random stage completions, a simple model ----

struct model_line {
  std::string text;  // as written to the file
  bool assignment = false;
  unsigned exponent = 0;
  int bit_min = 0, bit_max = 0;
  std::string key, tail, eol;

  // Rebuilds the text in the form the rewrite gives it: "  FACTOR=N/A, M66362159,70,72 // note"
  // raised to 71 becomes "Factor=N/A,66362159,71,72 // note". Leading blanks, letter case and the
  // M are lost, while key, tail and line end are kept.
  void rewrite(int new_bit_min) {
    bit_min = new_bit_min;
    text = "Factor=" + (key.empty() ? "" : key + ",") + std::to_string(exponent) + "," +
           std::to_string(bit_min) + "," + std::to_string(bit_max) + tail + eol;
  }
};

// No separators are added, as each text carries its own line end, or none on an unended last line.
std::string render(const std::vector<model_line>& lines) {
  std::string s;
  for (const model_line& l : lines) s += l.text;
  return s;
}

// The file after a finished stage, from the structure of the lines alone.
bool model_modify(std::vector<model_line>* lines, unsigned exponent, int bit_min, int bit_max,
                  int new_bit_min) {
  size_t at = 0;
  // The key is left out of the comparison. With several equal lines the search below stops at the
  // first.
  auto same = [&](const model_line& l) {
    return l.assignment && l.exponent == exponent && l.bit_min == bit_min && l.bit_max == bit_max;
  };
  while (at < lines->size() && !same((*lines)[at])) ++at;
  // No match: the lines are untouched, and the caller expects status 5 and an unchanged file.
  if (at == lines->size()) return false;
  // Both bounds are strict. For 70,72 a new bit_min of 71 rewrites the line, while 0, 70 and 72
  // all fall through to the removal.
  if (bit_min < new_bit_min && new_bit_min < bit_max) {
    (*lines)[at].rewrite(new_bit_min);
    return true;
  }
  // drop the assignment and the non-assignment lines right before it, back
  // to the previous assignment, or else back to the first blank line
  size_t keep = at;
  while (keep > 0 && !(*lines)[keep - 1].assignment) --keep;
  if (keep == 0) {
    size_t blank = 0;
    // A line counts as blank if it holds nothing but spaces, tabs and line end characters, so "
    // \r\n" does too.
    while (blank < at && (*lines)[blank].text.find_first_not_of(" \t\r\n") != std::string::npos)
      ++blank;
    keep = blank < at ? blank + 1 : at;
  }
  // The end of the range is exclusive, so the + 1 takes in the assignment itself.
  lines->erase(lines->begin() + (long)keep, lines->begin() + (long)at + 1);
  return true;
}

// Makes workfiles line by line and records for each line whether it is an assignment. The fixed
// seed makes a failing file come up again in the next run with the same library.
class random_workfile {
 public:
  explicit random_workfile(unsigned seed) : rng_(seed) {}

  std::vector<model_line> make() {
    std::vector<model_line> lines(pick(0, 14));
    for (model_line& l : lines) l = make_line();
    // About one file in four ends without a line end.
    if (!lines.empty() && pick(0, 3) == 0) {  // no line end after the last line
      model_line& last = lines.back();
      last.text.resize(last.text.size() - last.eol.size());
      // The field has to be cleared along with the text, or a later rewrite() of this line would
      // put the line end back.
      last.eol.clear();
      // An empty last line without its line end would add no bytes to the file, while the model
      // still counted it as a line. Such a line, or one of blanks, becomes a comment.
      if (last.text.find_first_not_of(" \t") == std::string::npos) last.text = "// end";
    }
    return lines;
  }
  // Both ends are included: pick(0, 4) == 0 holds about once in five calls.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::string eol() { return pick(0, 4) == 0 ? "\r\n" : "\n"; }
  model_line make_line() {
    model_line l;
    l.eol = eol();
    // Lines that the model treats as no assignment. Some come close to one: too few fields,
    // bit_min equal to bit_max, or one field too many. pick(0, 9) below has to match the ten
    // entries.
    static const char* const others[] = {"// comment",
                                         "  \\\\ note, with, commas",
                                         "Test=1,2,3",
                                         "Factor=66362159,70",
                                         "Factor=66362159,70,70",
                                         "Factor=a,b,66362159,70,71",
                                         "Factor=",
                                         "",
                                         "   ",
                                         "\t"};
    // Cases 0 to 2 give a short assignment in half of the draws, case 3 a long line in one of six,
    // and the default one of `others` in the remaining third.
    switch (pick(0, 5)) {
      case 0:
      case 1:
      case 2: {
        // 3321928097 is above the largest int but fits in 32 unsigned bits, so an exponent passed
        // through a signed type would show. 66362207 must stay out of this list, as the random
        // test uses it for an assignment that no file has.
        static const unsigned exponents[] = {66362159, 66362189, 100003, 3321928097u};
        l.assignment = true;
        l.exponent = exponents[pick(0, 3)];
        l.bit_min = pick(1, 80);
        // The gap is 1 to 4 levels. With a gap of 1 no value lies strictly between, so a finished
        // stage can then only remove the line.
        l.bit_max = l.bit_min + pick(1, 4);
        // The empty key stands twice, so about half of these assignments have none.
        static const char* const keys[] = {"", "", "N/A", "0123456789ABCDEF0123456789ABCDEF"};
        l.key = keys[pick(0, 3)];
        static const char* const tails[] = {"", "", " // note", " // 2,3", "  x"};
        l.tail = tails[pick(0, 4)];
        static const char* const prefixes[] = {"Factor=", "factor= ", "  FACTOR="};
        static const char* const before_exponent[] = {"", "M", " M", " "};
        // The spelling of the prefix and what stands before the exponent go into the text but into
        // no field: the first rewrite is expected to normalize them away.
        l.text = std::string(prefixes[pick(0, 2)]) + (l.key.empty() ? "" : l.key + ",") +
                 before_exponent[pick(0, 3)] + std::to_string(l.exponent) + "," +
                 std::to_string(l.bit_min) + "," + std::to_string(l.bit_max) + l.tail + l.eol;
        return l;
      }
      case 3: {  // a long line: an assignment with a long tail, or a long key, or a comment
        const int kind = pick(0, 2);
        // At least 100 characters; the "x" appended for a key below makes that 101 at the least,
        // too long to be kept.
        const std::string fill((size_t)pick(100, 240), (char)('a' + pick(0, 25)));
        if (kind == 0) {
          l.assignment = true;
          l.exponent = 66362159;
          l.bit_min = pick(1, 80);
          l.bit_max = l.bit_min + pick(1, 4);
          l.tail = " " + fill;
          l.text = "Factor=" + std::to_string(l.exponent) + "," + std::to_string(l.bit_min) + "," +
                   std::to_string(l.bit_max) + l.tail + l.eol;
        } else {
          // `assignment` stays false in both cases. A line with an oversized key is an ordinary
          // line to the model: never matched, and removed along with a following assignment.
          l.text = (kind == 1 ? "Factor=" + fill + "x,66362159,70,71" : "// long " + fill) + l.eol;
        }
        return l;
      }
      default:
        l.text = others[pick(0, 9)] + l.eol;
        return l;
    }
  }
  std::mt19937 rng_;
};

TEST_F(ModifyAssignment, RandomFilesAgainstAModel) {
  random_workfile gen(20240601);
  for (int file = 0; file < 300; ++file) {
    std::vector<model_line> lines = gen.make();
    dir_.write("worktodo.txt", render(lines));
    for (int step = 0; step < 8; ++step) {
      // The pointers lead into `lines`, and a removal in model_modify() invalidates them, so the
      // list is built anew in each step.
      std::vector<const model_line*> assignments;
      for (const model_line& l : lines)
        if (l.assignment) assignments.push_back(&l);
      // This exponent is in none of the generated lines. It is used when the file has no
      // assignments left and in about one of six other steps, which tests status 5.
      unsigned e = 66362207;
      int lo = 70, hi = 72;  // not in the file, unless picked below
      if (!assignments.empty() && gen.pick(0, 5) != 0) {
        const model_line& a = *assignments[(size_t)gen.pick(0, (int)assignments.size() - 1)];
        // The values are copied out here because model_modify() below changes or erases the line
        // that `a` refers to.
        e = a.exponent, lo = a.bit_min, hi = a.bit_max;
      }
      // Half of the steps ask for removal with 0. The others draw from lo to hi inclusive, so both
      // limits come up too, and the model removes the line for either.
      const int new_bit_min = gen.pick(0, 1) ? 0 : gen.pick(lo, hi);
      const std::string before = render(lines);
      const bool found = model_modify(&lines, e, lo, hi, new_bit_min);
      SCOPED_TRACE(testing::Message() << "file " << file << " step " << step << "\n" << before);
      // ASSERT and not EXPECT: once the file and the model differ, the remaining steps would only
      // report the same difference again.
      ASSERT_EQ(modify_assignment(work().c_str(), e, lo, hi, new_bit_min), found ? 0 : 5);
      ASSERT_EQ(dir_.read("worktodo.txt"), render(lines));
    }
  }
}

// While stages finish one after the other, another process looking at the
// assignment file must always find it, complete: the old or the new content.
TEST_F(ModifyAssignment, ReadersNeverSeeAMissingOrPartialFile) {
  random_workfile gen(777);
  // Guards `complete`, which the main thread extends while the reader looks things up in it.
  std::mutex mutex;
  std::set<std::string> complete;  // every content the file may have had
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, missing{0}, partial{0};
  std::string seen_partial;

  std::vector<model_line> lines;
  while (lines.empty()) lines = gen.make();
  complete.insert(render(lines));
  dir_.write("worktodo.txt", render(lines));

  const std::string path = work();
  // Reads the file over and over from a second thread. Each pass reads through one open file, so
  // if a rename happens meanwhile, it goes on reading the old content to its end.
  std::thread reader([&] {
    while (!done) {
      FILE* f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) {
        ++missing;
        continue;
      }
      std::string content;
      char block[4096];
      size_t n;
      while ((n = std::fread(block, 1, sizeof block, f)) > 0) content.append(block, n);
      std::fclose(f);
      ++reads;
      // Taken after the reading is done. Since the main thread adds a content to `complete` before
      // that content can appear in the file, whatever was read must already be in the set.
      std::lock_guard<std::mutex> lock(mutex);
      // Only the first unexpected content is kept, as an example for the failure message.
      if (complete.count(content) == 0 && partial++ == 0) seen_partial = content;
    }
  });

  // A failed ASSERT returns from the test at once, and destroying a std::thread that was not
  // joined ends the whole program. The destructor stops and joins the reader on that way out as
  // well.
  struct stop_reader {
    std::atomic<bool>& done;
    std::thread& reader;
    ~stop_reader() {
      done = true;
      reader.join();
    }
  };
  {
    // The inner block ends before the counters are checked, so by then the reader has finished and
    // `seen_partial` is no longer written.
    stop_reader stop{done, reader};
    for (int step = 0; step < 1500; ++step) {
      std::vector<const model_line*> assignments;
      for (const model_line& l : lines)
        if (l.assignment) assignments.push_back(&l);
      if (assignments.empty()) {  // start over with a new file, written the same way
        do lines = gen.make();
        while (lines.empty());
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Entered before the rename below. In the other order the reader could see the new
          // content first and count it as partial.
          complete.insert(render(lines));
        }
        // dir_.write() on the workfile itself could show the reader a half-written file, so the
        // new content is written under another name and moved over.
        dir_.write("__new__", render(lines));
        ASSERT_EQ(std::rename(dir_.file("__new__").c_str(), path.c_str()), 0);
        continue;
      }
      // A copy, not a reference: model_modify() changes or erases the line before
      // modify_assignment() gets its values.
      const model_line a = *assignments[(size_t)gen.pick(0, (int)assignments.size() - 1)];
      const int new_bit_min = gen.pick(0, 1) ? 0 : gen.pick(a.bit_min, a.bit_max);
      ASSERT_TRUE(model_modify(&lines, a.exponent, a.bit_min, a.bit_max, new_bit_min));
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The next content is entered before the rewrite starts. The old one stays in the set,
        // since the reader may still hold it.
        complete.insert(render(lines));
      }
      ASSERT_EQ(modify_assignment(path.c_str(), a.exponent, a.bit_min, a.bit_max, new_bit_min), 0);
      ASSERT_EQ(dir_.read("worktodo.txt"), render(lines));
    }
  }
  // Without enough reads the two zeros below would prove nothing.
  EXPECT_GT(reads, 100) << "the reader must have looked at the file while it changed";
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(partial, 0) << seen_partial;
}

// ---- other programs writing the workfile ----

// An assignment client's append: under "<file>.lck" (created with O_EXCL,
// removed afterwards) when take_lock, else as `echo ... >> file` does it.
void append_line(const std::string& path, const std::string& line, bool take_lock) {
  const std::string lock = path + ".lck";
  if (take_lock) {
    int fd;
    while ((fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0) usleep(20);
    // The lock is the existence of the file, not the open descriptor, so closing it here does not
    // release anything.
    close(fd);
  }
  // With O_APPEND the system puts each write at the current end of the file, and the line goes out
  // in a single write(), so lines of two appenders do not mix.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    // A short write would later look like a line lost by the rewrite, so it ends the test program
    // instead.
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) std::abort();
    close(fd);
  }
  if (take_lock) unlink(lock.c_str());
}

// How often each appended line "// <tag> <i>" stands in the file.
struct append_count {
  // Both count line numbers, not copies: a line that stands three times adds 1 to `duplicated`.
  int lost = 0, duplicated = 0;
};
append_count count_appended(const std::string& content, const std::string& tag, int n) {
  std::vector<int> seen(n, 0);
  size_t at = 0;
  const std::string start = "// " + tag + " ";
  while ((at = content.find(start, at)) != std::string::npos) {
    at += start.size();
    // atoi() stops at the line end behind the number.
    const int i = std::atoi(content.c_str() + at);
    if (i >= 0 && i < n) ++seen[i];
  }
  append_count c;
  for (int v : seen) {
    if (v == 0) ++c.lost;
    if (v > 1) ++c.duplicated;
  }
  return c;
}

// Rewrites back to back while two programs append: one that takes the lock
// (nothing may be lost or doubled) and one that does not (its lines are
// carried over from the old file, so the loss is at most a few lines
// appended in the microseconds around a rename; reported).
TEST_F(ModifyAssignment, AppendsBesideRewritesAreKept) {
  constexpr int kAppends = 10000, kRewrites = 150;
  dir_.write("worktodo.txt", "// my work\nFactor=66362159,1,95\n");
  const std::string path = work();
  // `running` counts the appenders still at work and ends the rewriting loop. `rewrites` goes the
  // other way and tells the appenders when they may stop.
  std::atomic<int> running{2}, rewrites{0};
  // each appends at least kAppends lines and goes on until the rewrites
  // number kRewrites, so that however the threads are scheduled the two
  // overlap
  const auto appender = [&](const char* tag, bool take_lock, int& appended) {
    // `tag` and `take_lock` are copied, as the call they belong to has returned while the thread
    // still runs. `appended` refers to the caller's counter, which is read after join().
    return std::thread([&, tag, take_lock] {
      int i = 0;
      for (; i < kAppends || rewrites < kRewrites; ++i) {
        append_line(path, "// " + std::string(tag) + " " + std::to_string(i) + "\n", take_lock);
        if (i % 4 == 0) usleep(50);  // spread over many rewrites
      }
      appended = i;
      --running;
    });
  };
  int locked_appends = 0, free_appends = 0;
  std::thread locked = appender("locked", true, locked_appends),
              free = appender("free", false, free_appends);
  int level = 1;
  // Raising the level from 1 to 94 takes 93 rewrites, fewer than kRewrites, so the rest go through
  // workfile_check_replaceable(). Level 95 must not be asked for: it equals bit_max and would
  // remove the line.
  while (running > 0) {
    // raise the assignment's level step by step, copy the file in between
    const workfile_result r = level < 94
                                  ? modify_assignment(path.c_str(), 66362159, level, 95, level + 1)
                                  : workfile_check_replaceable(path.c_str());
    ASSERT_TRUE(r.ok()) << r;
    if (level < 94) ++level;
    ++rewrites;
  }
  locked.join();
  free.join();
  const std::string content = dir_.read("worktodo.txt");
  const append_count with_lock = count_appended(content, "locked", locked_appends);
  const append_count without = count_appended(content, "free", free_appends);
  std::printf(
      "%d rewrites; locking appender lost %d, doubled %d of %d; lock-free appender lost %d, "
      "doubled %d of %d\n",
      rewrites.load(), with_lock.lost, with_lock.duplicated, locked_appends, without.lost,
      without.duplicated, free_appends);
  EXPECT_EQ(with_lock.lost, 0);
  EXPECT_EQ(with_lock.duplicated, 0);
  EXPECT_EQ(without.duplicated, 0);
  // Allows one line in a thousand, for example 10 of 10000.
  EXPECT_LE(without.lost, free_appends / 1000) << "carried over, nearly all";
  // rfind() with position 0 can match at the very start only, so this tests a prefix: the comment
  // and the raised assignment must still head the file, with the appended lines behind them.
  EXPECT_EQ(content.rfind("// my work\nFactor=66362159,94,95\n", 0), 0u) << content.substr(0, 80);
  EXPECT_FALSE(dir_.exists("worktodo.txt.lck"));
  EXPECT_FALSE(dir_.exists("__worktodo__.tmp"));
}

// Another program's lock is waited for, then the rewrite goes on; a lock
// held for longer than the wait does not stop korvex for good.
TEST_F(ModifyAssignment, WaitsForAnotherProgramsLock) {
  dir_.write("worktodo.txt", "Factor=66362159,70,72\n");
  dir_.write("worktodo.txt.lck", "");
  // Plays the other program: it lets go of the lock after 1.5 s.
  std::thread holder([&] {
    usleep(1500 * 1000);
    std::remove(dir_.file("worktodo.txt.lck").c_str());
  });
  CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const workfile_result r = modify_assignment(work().c_str(), 66362159, 70, 72, 71);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string out = GetCapturedStdout();
  holder.join();
  EXPECT_TRUE(r.ok()) << r;
  // Slightly less than the 1.5 s, because the holder's sleep may begin before `start` is taken.
  EXPECT_GE(waited, 1.4);
  // The comparison is exact, so the message must come once and not at every new attempt.
  EXPECT_EQ(out,
            "waiting for \"" + work() + ".lck\": another program is using \"" + work() + "\"\n");
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362159,71,72\n");
  EXPECT_FALSE(dir_.exists("worktodo.txt.lck"));

  file_lock stuck;
  dir_.write("worktodo.txt.lck", "");
  CaptureStdout();
  // take() reports that it did not get the lock. The wait given here is shorter than a second, and
  // the message counts whole seconds, hence its "0 s".
  EXPECT_FALSE(stuck.take(work(), 200));
  EXPECT_EQ(GetCapturedStdout(),
            "WARNING: \"" + work() + ".lck\" is still held after 0 s, going on without it\n");
  EXPECT_TRUE(dir_.exists("worktodo.txt.lck")) << "another program's lock is never removed";
  // The lock file is empty here and so bears no mark of korvex: it is not cleared. The one written
  // next starts with "korvex" and a number and is, together with the numbered file beside it.
  EXPECT_FALSE(file_lock_clear_stale(work()));
  dir_.write("worktodo.txt.lck", "korvex 99999\n");
  dir_.write("worktodo.txt.lck.99998", "korvex 99998\n");  // killed before its link
  EXPECT_TRUE(file_lock_clear_stale(work())) << "one a killed korvex left";
  EXPECT_FALSE(dir_.exists("worktodo.txt.lck"));
  EXPECT_FALSE(dir_.exists("worktodo.txt.lck.99998"));
}

// An editor that replaces the file (new inode) between korvex's read and
// rename: the rewrite starts over from the new content.
TEST_F(ModifyAssignment, EditBetweenReadAndRenameIsMergedAgain) {
  dir_.write("worktodo.txt", "Factor=66362159,70,72\n");
  std::atomic<bool> stop{false};
  std::atomic<int> edits{0};
  std::thread editor([&] {
    while (!stop) {
      const std::string content = dir_.read("worktodo.txt");
      // The edit is written to a file of its own and then renamed over the workfile, so korvex
      // never reads half an edit. The number goes up only after a successful rename, so the
      // numbers in the file have no gaps unless an edit was lost.
      dir_.write("__editor__", content + "// edit " + std::to_string(edits) + "\n");
      if (std::rename(dir_.file("__editor__").c_str(), work().c_str()) == 0) ++edits;
      usleep(300);
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(workfile_check_replaceable(work().c_str()).ok());
  stop = true;
  editor.join();
  // The editor builds every edit on the file it reads, so an edit is lost
  // only when korvex's rename lands between the check and the rename, a
  // window of microseconds (without the check, every rewrite that overlaps
  // an edit would lose it).
  const std::string content = dir_.read("worktodo.txt");
  const append_count c = count_appended(content, "edit", edits);
  std::printf("%d edits beside 200 rewrites, %d lost\n", (int)edits, c.lost);
  // Makes sure that enough edits ran beside the rewrites for the loss to mean something.
  EXPECT_GT(edits, 50);
  // At most one edit in twenty, for example 10 of 200.
  EXPECT_LE(c.lost, edits / 20);
  EXPECT_EQ(content.rfind("Factor=66362159,70,72\n", 0), 0u);
}

// ---- worktodo.add ----

class AddFile : public testing::Test {
 protected:
  // What one check returned and everything it printed, so that a test can compare both.
  struct outcome {
    int result;
    std::string out;
  };
  outcome check(int verbosity = 2) { return check_files(add(), work(), verbosity); }
  // Runs one check with stdout captured. `state_` and `delay_` are the fixture's, so calls in the
  // same test follow each other like the periodic checks of one running program.
  outcome check_files(const std::string& addfile, const std::string& workfile, int verbosity) {
    CaptureStdout();
    const int r =
        (int)process_add_file(verbosity, addfile.c_str(), workfile.c_str(), &state_, delay_);
    return {r, GetCapturedStdout()};
  }
  std::string add() const { return dir_.file("worktodo.add"); }
  std::string work() const { return dir_.file("worktodo.txt"); }
  // The three helpers from here on build the exact output at verbosity 2; waiting() and adding()
  // start with this line because the answer is printed right behind it.
  std::string checking() const { return "checking for \"" + add() + "\"... "; }
  std::string waiting() const {
    return checking() + "found!\n  -> will wait until next check of \"" + add() + "\"\n";
  }
  std::string adding() const {
    return checking() + "found!\n  -> adding \"" + add() + "\" to \"" + work() + "\" now\n";
  }
  // The end of the output for the statuses that switch the feature off. The tests that use it run
  // at verbosity 0, so these warnings are printed even then.
  static std::string disabled(const std::string& warning) {
    return warning + "         Disabled worktodo.add feature until restart of korvex!\n";
  }
  temp_dir dir_;
  // Carried from check to check: 0 while no add file is pending, 1 after a first sighting that
  // left the file alone.
  int state_ = 0;
  int delay_ = 0;  // WorkFileAddDelay: 0, no file counts as complete by its age
};

TEST_F(AddFile, MergedAtTheSecondSighting) {
  dir_.write("worktodo.txt", "Factor=66362159,70,71\n");
  dir_.write("worktodo.add", "Factor=66362189,70,71\n// new\n");

  outcome o = check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, waiting());
  // The first sighting changes nothing but this state: the add file stays and the workfile keeps
  // its content.
  EXPECT_EQ(state_, 1);
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362159,70,71\n");
  EXPECT_TRUE(dir_.exists("worktodo.add"));

  o = check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, adding());
  EXPECT_EQ(state_, 0);
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362159,70,71\nFactor=66362189,70,71\n// new\n");
  // Deleted after the merge, or a later check would add the same work again.
  EXPECT_FALSE(dir_.exists("worktodo.add"));

  o = check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, checking() + "not found\n");
  EXPECT_EQ(state_, 0);
}

// A file whose last change is at least a delay old cannot be half-written:
// merged at its first sighting. One changed more recently waits for the
// second, as before.
TEST_F(AddFile, CompleteByItsAgeIsMergedAtOnce) {
  delay_ = 600;
  dir_.write("worktodo.txt", "Factor=66362159,70,71\n");
  dir_.write("worktodo.add", "Factor=66362189,70,71\n");
  // utimes() takes the access time first and the change time second. 601 s is just past the delay
  // of 600.
  timeval old[2] = {{time(nullptr) - 601, 0}, {time(nullptr) - 601, 0}};
  ASSERT_EQ(utimes(add().c_str(), old), 0);
  outcome o = check();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.out, adding());
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362159,70,71\nFactor=66362189,70,71\n");
  EXPECT_FALSE(dir_.exists("worktodo.add"));

  dir_.write("worktodo.add", "Factor=66362207,70,71\n");  // just written
  // One second short of the delay, so the age does not count yet and the file has to be seen
  // twice.
  timeval recent[2] = {{time(nullptr) - 599, 0}, {time(nullptr) - 599, 0}};
  ASSERT_EQ(utimes(add().c_str(), recent), 0);
  EXPECT_EQ(check().out, waiting());
  EXPECT_EQ(check().out, adding());
  EXPECT_EQ(dir_.read("worktodo.txt"),
            "Factor=66362159,70,71\nFactor=66362189,70,71\nFactor=66362207,70,71\n");
}

TEST_F(AddFile, DisappearanceStartsOver) {
  dir_.write("worktodo.txt", "");
  dir_.write("worktodo.add", "Factor=66362189,70,71\n");
  EXPECT_EQ(check().out, waiting());
  ASSERT_EQ(std::remove(add().c_str()), 0);
  EXPECT_EQ(check().out, checking() + "not found\n");
  EXPECT_EQ(state_, 0);
  dir_.write("worktodo.add", "Factor=66362189,70,71\n");
  // The file that came back may be a new one still being written, so the earlier sighting does not
  // count for it. If the state were kept over the disappearance, this check would merge at once.
  EXPECT_EQ(check().out, waiting());
  EXPECT_TRUE(dir_.exists("worktodo.add"));
  EXPECT_EQ(check().out, adding());
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362189,70,71\n");
}

TEST_F(AddFile, QuietBelowVerbosityTwo) {
  dir_.write("worktodo.txt", "");
  dir_.write("worktodo.add", "x\n");
  // Two checks per verbosity: the round with 0 sees the file and merges it, the round with 1 finds
  // none. None of these outcomes may print anything, and "x" is added once.
  for (int verbosity : {0, 1}) {
    EXPECT_EQ(check(verbosity).out, "");
    EXPECT_EQ(check(verbosity).out, "");
  }
  EXPECT_EQ(dir_.read("worktodo.txt"), "x\n");
}

// The added content is copied byte for byte; a workfile whose last line has
// no line end gets one first, so that line does not swallow the first added
// assignment.
TEST_F(AddFile, CopiedAsItIsAfterTheLastLineIsEnded) {
  std::string added = "Factor=66362189,70,71\n";
  std::mt19937 rng(5);
  // The bytes may include NUL and line ends, so a copy that treats the content as text or as C
  // strings would damage it. With the 22 bytes of the first line the file has 5022.
  for (int i = 0; i < 5000; ++i) added += (char)(rng() % 256);  // several 512-byte blocks
  struct line_end_case {
    std::string before, merged;
  };
  // A line end is put in only in the first case. The second file already has one, and in an empty
  // file there is no line to end, so a line end there would add a blank line.
  const line_end_case cases[] = {
      {"Factor=66362159,70,71", "Factor=66362159,70,71\n" + added},
      {"Factor=66362159,70,71\n", "Factor=66362159,70,71\n" + added},
      {"", added},
  };
  for (const auto& c : cases) {
    dir_.write("worktodo.txt", c.before);
    dir_.write("worktodo.add", added);
    // The first check merely sights the file; the second one merges it.
    check();
    EXPECT_EQ(check().result, 0);
    EXPECT_EQ(dir_.read("worktodo.txt"), c.merged);
    EXPECT_FALSE(dir_.exists("worktodo.add"));
  }
  // both assignments are found in the merged file
  dir_.write("worktodo.txt", "Factor=66362159,70,71");
  dir_.write("worktodo.add", "Factor=66362189,70,71\n");
  check();
  check();
  // Removing the first assignment and then finding the second shows that they stand on separate
  // lines. Joined together they would not read as two assignments.
  EXPECT_EQ(modify_assignment(work().c_str(), 66362159, 70, 71, 0), 0);
  unsigned p;
  int lo, hi;
  EXPECT_EQ(get_next_assignment(work().c_str(), &p, &lo, &hi, nullptr, 0), 0);
  EXPECT_EQ(p, 66362189u);
}

TEST_F(AddFile, WorkfileCannotBeOpened) {
  dir_.write("worktodo.add", "Factor=66362189,70,71\n");
  ASSERT_EQ(mkdir(work().c_str(), 0755), 0);
  // The sighting does not need the workfile, so the failure shows in the second check, where the
  // merge is tried.
  check();
  const outcome o = check(0);
  EXPECT_EQ(o.result, 3);
  EXPECT_EQ(o.out, disabled("WARNING: process_add_file() could not open \"" + work() +
                            "\" (Is a directory)"));
  EXPECT_EQ(state_, 0);
  // Nothing was merged, so the add file must still be there with its work.
  EXPECT_TRUE(dir_.exists("worktodo.add"));
}

TEST_F(AddFile, WorkfileCannotBeWritten) {
  dir_.write("worktodo.add", "Factor=66362189,70,71\n");
  // readable, but nothing can be created beside it, not even by root
  check_files(add(), "/proc/version", 0);
  // Status 8: the workfile can be read but the new content cannot be written. The errno in the
  // message is ENOENT, which /proc gives when a file is to be created in it.
  const outcome o = check_files(add(), "/proc/version", 0);
  EXPECT_EQ(o.result, 8);
  EXPECT_EQ(o.out, disabled("WARNING: process_add_file() could not write to \"/proc/version\" (" +
                            std::string(std::strerror(ENOENT)) + ")"));
  EXPECT_EQ(dir_.read("worktodo.add"), "Factor=66362189,70,71\n") << "the work is kept";
}

TEST_F(AddFile, AddFileCannotBeRead) {
  dir_.write("worktodo.txt", "Factor=66362159,70,71\n");
  ASSERT_EQ(mkdir(add().c_str(), 0755), 0);  // opens, but cannot be read
  // The first sighting does not read the file, so a directory in its place goes unnoticed until
  // the merge.
  EXPECT_EQ(check(0).result, 0);
  const outcome o = check(0);
  EXPECT_EQ(o.result, 7);
  EXPECT_EQ(o.out, disabled("WARNING: process_add_file() could not read from \"" + add() +
                            "\" (Is a directory)"));
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362159,70,71\n");
}

TEST_F(AddFile, AddFileCannotBeDeleted) {
  // the add file lies in a directory the (unprivileged) program cannot change
  ASSERT_EQ(mkdir(dir_.file("drop").c_str(), 0755), 0);
  dir_.write("drop/worktodo.add", "Factor=66362189,70,71\n");
  dir_.write("worktodo.txt", "Factor=66362159,70,71\n");
  ASSERT_EQ(chmod(work().c_str(), 0666), 0);
  // Deleting a file needs write permission on its directory, not on the file. The add file is
  // written before this, as afterwards an unprivileged test run could not create it.
  ASSERT_EQ(chmod(dir_.file("drop").c_str(), 0555), 0);
  const std::string addfile = dir_.file("drop/worktodo.add"), out = dir_.file("out.txt");
  // The child runs as another user when the tests run as root, and it has to create out.txt and
  // the files of the merge in this directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const int result = run_unprivileged([&] {
    // The parent's stdout capture is not used for the child; its output goes to a file that the
    // parent reads afterwards. 99 marks a failed redirection, apart from the statuses and from 100
    // and 101.
    if (!std::freopen(out.c_str(), "w", stdout)) return 99;
    // Set as if the file had been sighted before, so that this single call merges. A state changed
    // in the child would not reach the parent anyway.
    int state = 1;
    const int r = (int)process_add_file(0, addfile.c_str(), work().c_str(), &state, 0);
    // run_unprivileged() ends the child with _exit(), which would drop the buffered warning.
    std::fflush(stdout);
    return r;
  });
  // Makes the directory writable again, so that the file in it can be deleted when the test is
  // over.
  chmod(dir_.file("drop").c_str(), 0755);
  EXPECT_EQ(result, 6);
  EXPECT_EQ(dir_.read("out.txt"), disabled("WARNING: process_add_file() could delete \"" + addfile +
                                           "\" (Permission denied)"));
  // The merge comes before the deletion, so the added work is now in both files. Adding it again
  // at a later check is what the disabled feature prevents.
  EXPECT_EQ(dir_.read("worktodo.txt"), "Factor=66362159,70,71\nFactor=66362189,70,71\n");
  EXPECT_TRUE(dir_.exists("drop/worktodo.add"));
}

}  // namespace
