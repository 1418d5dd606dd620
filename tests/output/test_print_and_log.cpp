// print_and_log: console text and what reaches the log file.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/run_record.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "output/output.h"

namespace {

using korvex_test::scratch_cwd;
using korvex_test::stdout_capture;

// The tests send messages through print_and_log with stdout captured and the log in a scratch
// working directory, then compare both texts. A run_record carries the state: open_log_file stores
// a handle in its settings, print_and_log uses that handle with the logging and print_mode
// settings, and close_log_file clears it. Log content is mostly read back after closing; one test
// reads it while the file is still open, to see when a line arrives there.
struct log_case {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  int print_mode;
  // Of the values used here only 1 writes to the log; 0 and -1 both leave it empty.
  int logging;
  std::string message;
  std::string logged;
  // googletest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const log_case& c, std::ostream* os) { *os << c.name; }
};

class PrintAndLog : public ::testing::TestWithParam<log_case> {};

TEST_P(PrintAndLog, ConsoleGetsTheMessageLogGetsItsConvertedForm) {
  const log_case& c = GetParam();
  scratch_cwd cwd;
  run_record m;
  m = run_record{};
  // The log is opened with logging on for every case, and the case's own value is set afterwards.
  // So the cases with 0 and -1 show that print_and_log checks the setting itself even when a
  // handle is open.
  m.settings.logging = 1;
  ASSERT_EQ(open_log_file(&m.settings), 0);
  m.settings.logging = c.logging;
  m.settings.print_mode = c.print_mode;
  stdout_capture capture;
  print_and_log(&m.settings, "%s", c.message.c_str());
  EXPECT_EQ(capture.text(), c.message);
  close_log_file(&m.settings);
  EXPECT_EQ(cwd.dir().read("korvex.log"), c.logged);
}

// Long enough to show truncation in a smaller fixed buffer.
const std::string kLong = std::string(3000, 'x');

// With print_mode 1 a carriage return is converted only as the last character: "a\rb\r" is logged
// as "a\rb\n". With print_mode 0 it stays as it is. The empty message has no last character to
// look at.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintAndLog,
    ::testing::Values(log_case{"compact_final_cr_becomes_lf", 1, 1, "line\r", "line\n"},
                      log_case{"compact_final_lf_unchanged", 1, 1, "line\n", "line\n"},
                      log_case{"compact_only_the_last_character", 1, 1, "a\rb\r", "a\rb\n"},
                      log_case{"compact_inner_cr_kept", 1, 1, "a\rb\n", "a\rb\n"},
                      log_case{"compact_lone_cr", 1, 1, "\r", "\n"},
                      log_case{"compact_long_message", 1, 1, kLong + "\r", kLong + "\n"},
                      log_case{"full_cr_kept", 0, 1, "line\r", "line\r"},
                      log_case{"full_long_message", 0, 1, kLong, kLong},
                      log_case{"empty_message", 1, 1, "", ""},
                      log_case{"logging_off", 0, 0, "line\n", ""},
                      log_case{"logging_not_yet_read", 0, -1, "line\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintAndLogFormat, FormatsItsArguments) {
  scratch_cwd cwd;
  run_record m;
  m = run_record{};
  m.settings.logging = 1;
  m.settings.print_mode = 1;
  ASSERT_EQ(open_log_file(&m.settings), 0);
  stdout_capture capture;
  // %5.1f pads 10.4 to five places, which gives the two spaces after the exponent; %-4d pads 7 on
  // the right.
  print_and_log(&m.settings, "%s%u %5.1f|%-4d|\r", "M", 66362159u, 10.42, 7);
  EXPECT_EQ(capture.text(), "M66362159  10.4|7   |\r");
  close_log_file(&m.settings);
  EXPECT_EQ(cwd.dir().read("korvex.log"), "M66362159  10.4|7   |\n");
}

TEST(LogFile, AppendsToAnExistingLog) {
  scratch_cwd cwd;
  cwd.dir().write("korvex.log", "old\n");
  run_record m;
  m = run_record{};
  m.settings.logging = 1;
  ASSERT_EQ(open_log_file(&m.settings), 0);
  FILE* first = m.settings.logfile_handle;
  EXPECT_EQ(open_log_file(&m.settings), 0);  // already open: nothing to do
  // An unchanged pointer shows that the second call did not replace, and so leak, the open stream.
  EXPECT_EQ(m.settings.logfile_handle, first);
  stdout_capture capture;
  print_and_log(&m.settings, "new\n");
  close_log_file(&m.settings);
  EXPECT_EQ(m.settings.logfile_handle, nullptr);
  close_log_file(&m.settings);  // closing twice is harmless
  EXPECT_EQ(cwd.dir().read("korvex.log"), "old\nnew\n");
}

TEST(LogFile, EachLineIsInTheFileWhenPrinted) {
  // a process killed now loses nothing it printed: no buffer holds a whole line
  scratch_cwd cwd;
  run_record m;
  m = run_record{};
  m.settings.logging = 1;
  m.settings.print_mode = 1;
  ASSERT_EQ(open_log_file(&m.settings), 0);
  stdout_capture capture;
  print_and_log(&m.settings, "first line\n");
  // Read before close_log_file, since closing flushes the stream and would hide a line still held
  // in a buffer.
  EXPECT_EQ(cwd.dir().read("korvex.log"), "first line\n");
  print_and_log(&m.settings, "a progress line\r");  // a line of its own in the log
  EXPECT_EQ(cwd.dir().read("korvex.log"), "first line\na progress line\n");
  close_log_file(&m.settings);
}

TEST(LogFile, NotOpenedWithoutLogging) {
  scratch_cwd cwd;
  run_record m;
  m = run_record{};
  // Logging is first as run_record{} leaves it, then an explicit 0; neither counts as an error.
  EXPECT_EQ(open_log_file(&m.settings), 0);
  EXPECT_EQ(m.settings.logfile_handle, nullptr);
  m.settings.logging = 0;
  EXPECT_EQ(open_log_file(&m.settings), 0);
  EXPECT_EQ(m.settings.logfile_handle, nullptr);
  EXPECT_FALSE(cwd.dir().exists("korvex.log"));
}

TEST(LogFile, UnopenableLogLeavesConsoleOutput) {
  scratch_cwd cwd;
  run_record m;
  m = run_record{};
  m.settings.logging = 1;
  std::snprintf(m.settings.logfile, sizeof m.settings.logfile, "%s", "missing/korvex.log");
  // Opening a log can create the file but not its parent directory. The handle stays null, so the
  // next call makes a real attempt.
  EXPECT_EQ(open_log_file(&m.settings), ENOENT);
  EXPECT_EQ(m.settings.logfile_handle, nullptr);
  std::snprintf(m.settings.logfile, sizeof m.settings.logfile, "%s", ".");  // a directory
  EXPECT_EQ(open_log_file(&m.settings), EISDIR);
  stdout_capture capture;
  print_and_log(&m.settings, "still shown\n");
  EXPECT_EQ(capture.text(), "still shown\n");
  // Logging stays on after the failure, so print_and_log has to cope with logging 1 and no open
  // file.
  EXPECT_EQ(m.settings.logging, 1);
}

}  // namespace
