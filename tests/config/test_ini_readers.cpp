// The settings readers on hand-made files.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>

#include "config/settings.h"
#include "support/process.h"

namespace {

using korvex_test::temp_dir;

// One settings file and what the reader must make of it. PrintTo lets a failing case show its name
// instead of a dump of its bytes.
struct int_case {
  const char* name;
  std::string content;
  int status;
  int value;  // when status is 0
  friend void PrintTo(const int_case& c, std::ostream* os) { *os << c.name; }
};

class IniReadInt : public ::testing::TestWithParam<int_case> {};

// The cases run under "Cases/IniReadInt", while the plain TEST further down belongs to
// "IniReadInt", so a test filter has to name both.
TEST_P(IniReadInt, ReadsTheFirstUsableLine) {
  const int_case& c = GetParam();
  temp_dir dir;
  dir.write("korvex.ini", c.content);
  // No case expects this number, so a reader that returns 0 without storing a value fails the
  // comparison.
  int value = -12345;
  EXPECT_EQ(ini_read_int("NumStreams", dir.file("korvex.ini").c_str(), &value), c.status);
  if (c.status == 0) {
    EXPECT_EQ(value, c.value);
  }
}

// The piece cases depend on exact lengths. "NumStreams=" has 11 characters: with 87 blanks the
// digit is the 99th and still belongs to the first piece, with 88 it opens the second and the
// key's piece holds no number. Likewise 99 filler characters put the whole key at the start of the
// second piece, while 98 leave its "N" behind in the first. A change to the key or the piece size
// means working these counts out again.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadInt,
    ::testing::Values(
        int_case{"plain", "NumStreams=3\n", 0, 3},
        int_case{"blank_before_equals", "NumStreams =3\n", 1, 0},
        int_case{"blank_after_equals", "NumStreams=   7\n", 0, 7},
        int_case{"trailing_text", "NumStreams=3 streams\n", 0, 3},
        int_case{"digits_then_letters", "NumStreams=12abc\n", 0, 12},
        int_case{"negative", "NumStreams=-7\n", 0, -7},
        int_case{"plus_sign", "NumStreams=+5\n", 0, 5},
        int_case{"sign_only", "NumStreams=-\n", 1, 0},
        int_case{"hex_reads_leading_zero", "NumStreams=0x10\n", 0, 0},
        int_case{"unparsable_then_parsable", "NumStreams=abc\nNumStreams=4\n", 0, 4},
        int_case{"first_usable_wins", "NumStreams=2\nNumStreams=9\n", 0, 2},
        int_case{"empty_then_last_line_without_end", "NumStreams=\nNumStreams=6", 0, 6},
        int_case{"comment_indent_case", "#NumStreams=2\n NumStreams=2\nnumstreams=2\n", 1, 0},
        int_case{"longer_key", "NumStreamsX=2\nXNumStreams=3\n", 1, 0},
        int_case{"crlf", "NumStreams=4\r\n", 0, 4}, int_case{"empty_file", "", 1, 0},
        // lines are read in pieces of 99 characters, each tested on its own
        int_case{"key_starts_second_piece", std::string(99, 'x') + "NumStreams=8\n", 0, 8},
        int_case{"key_split_over_pieces", std::string(98, 'x') + "NumStreams=8\n", 1, 0},
        int_case{"value_in_next_piece", "NumStreams=" + std::string(88, ' ') + "5\n", 1, 0},
        int_case{"value_at_piece_end", "NumStreams=" + std::string(87, ' ') + "5\n", 0, 5},
        // beyond the int range the value saturates instead of wrapping
        int_case{"too_big", "NumStreams=4294967299\n", 0, INT_MAX},
        int_case{"too_small", "NumStreams=-99999999999\n", 0, INT_MIN},
        int_case{"int_min", "NumStreams=-2147483648\n", 0, INT_MIN}),
    [](const auto& info) { return std::string(info.param.name); });

// The directory is fresh and nothing is written to it. The status is the same 1 as for a key that
// is absent, so callers cannot tell the two apart by it.
TEST(IniReadInt, MissingFileFails) {
  temp_dir dir;
  int value = 0;
  EXPECT_EQ(ini_read_int("NumStreams", dir.file("korvex.ini").c_str(), &value), 1);
}

// limit is the buffer size handed to the reader and includes the terminating null, so 50 leaves
// room for 49 characters. It must stay below the 300 bytes of the test's buffer, because the byte
// at that index is inspected too.
struct string_case {
  const char* name;
  std::string content;
  int limit;
  int status;
  std::string value;  // when status is 0
  friend void PrintTo(const string_case& c, std::ostream* os) { *os << c.name; }
};

class IniReadString : public ::testing::TestWithParam<string_case> {};

TEST_P(IniReadString, ReadsTheFirstNonEmptyValue) {
  const string_case& c = GetParam();
  temp_dir dir;
  dir.write("korvex.ini", c.content);
  char buffer[300];
  // The filler makes a write beyond the limit visible: buffer[limit] must still be '#' after the
  // call.
  std::fill(std::begin(buffer), std::end(buffer), '#');
  EXPECT_EQ(ini_read_string(dir.file("korvex.ini").c_str(), "ComputerID", buffer, c.limit),
            c.status);
  if (c.status == 0) {
    EXPECT_EQ(std::string(buffer), c.value);
    EXPECT_EQ(buffer[c.limit], '#') << "wrote past the limit";
  }
}

// An empty value counts as absent (status 1), but a value cut down to nothing by a limit of 1 is
// still a success. In long_value_ends_with_piece the limit of 250 would allow 249 characters; the
// result is shorter because "ComputerID=" takes 11 of the piece's 249, which leaves 238. The last
// two cases move the key across the piece border: after 249 filler characters it starts a piece
// and is found, after 248 its "C" is cut off and it is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadString,
    ::testing::Values(
        string_case{"plain", "ComputerID=box\n", 50, 0, "box"},
        string_case{"crlf", "ComputerID=box\r\n", 50, 0, "box"},
        string_case{"blanks_kept", "ComputerID= a b  \n", 50, 0, " a b  "},
        string_case{"equals_in_value", "ComputerID=a=b\n", 50, 0, "a=b"},
        string_case{"blank_before_equals", "ComputerID =box\n", 50, 1, ""},
        string_case{"empty_is_absent", "ComputerID=\n", 50, 1, ""},
        string_case{"cr_only_is_absent", "ComputerID=\r\n", 50, 1, ""},
        string_case{"empty_then_value", "ComputerID=\nComputerID=second\n", 50, 0, "second"},
        string_case{"first_wins", "ComputerID=one\nComputerID=two\n", 50, 0, "one"},
        string_case{"last_line_without_end", "x=1\nComputerID=last", 50, 0, "last"},
        string_case{"sixty_cut_to_49", "ComputerID=" + std::string(60, 'c') + "\n", 50, 0,
                    std::string(49, 'c')},
        string_case{"exactly_49", "ComputerID=" + std::string(49, 'c') + "\n", 50, 0,
                    std::string(49, 'c')},
        string_case{"limit_one_keeps_nothing", "ComputerID=box\n", 1, 0, ""},
        // pieces of 249 characters: the value ends with its piece
        string_case{"long_value_ends_with_piece", "ComputerID=" + std::string(300, 'v') + "\n", 250,
                    0, std::string(238, 'v')},
        string_case{"key_starts_second_piece", std::string(249, 'x') + "ComputerID=late\n", 50, 0,
                    "late"},
        string_case{"key_split_over_pieces", std::string(248, 'x') + "ComputerID=late\n", 50, 1,
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniReadString, LastLineWithoutLineEndKeepsAllCharacters) {
  temp_dir dir;
  // The format has 30 + 200 = 230 characters, and 245 with "ProgressFormat=", so it fits both one
  // piece of 249 and the limit of 250. Neither may shorten it, and the final 'z' must not be taken
  // off in place of the missing line feed. The line before it shares the prefix "Progress" and
  // must not match.
  const std::string format = "%d %T | %M %l-%u | %g %s %W%% " + std::string(200, 'z');
  dir.write("korvex.ini", "ProgressHeader=h\nProgressFormat=" + format);
  char buffer[256] = {};
  // ASSERT ends the test here on failure, since the buffer would then hold nothing worth
  // comparing.
  ASSERT_EQ(ini_read_string(dir.file("korvex.ini").c_str(), "ProgressFormat", buffer, 250), 0);
  EXPECT_EQ(std::string(buffer), format);
}

TEST(IniReadString, MissingFileFails) {
  temp_dir dir;
  char buffer[50];
  EXPECT_EQ(ini_read_string(dir.file("korvex.ini").c_str(), "ComputerID", buffer, 50), 1);
}

}  // namespace
