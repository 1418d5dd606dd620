// The command line as a user meets it: exact output and exit code of the
// real binary for options that end the program during start-up.
#include <gtest/gtest.h>

#include <csignal>

#include "support/process.h"

using korvex_test::run_options;
using korvex_test::run_program;
using korvex_test::temp_dir;

namespace {

// The whole output is compared, so spacing and blank lines count. The program name is the path of
// the binary under test, which is why this text is built at run time and cannot stand in the table
// of cases.
std::string usage_text() {
  const std::string program = korvex_test::korvex_binary();
  return "korvex v0.23.4 Copyright (C) 2026 the korvex developers\n"
         "This program comes with ABSOLUTELY NO WARRANTY; for details see COPYING.\n"
         "This is free software, and you are welcome to redistribute it\n"
         "under certain conditions; see COPYING for details.\n\n\n"
         "Usage: " +
         program +
         " [options]\n"
         "  -h                     display this help and exit\n"
         "  -d <device number>     specify the device number used by this program\n"
         "  -tf <exp> <min> <max>  trial factor M<exp> from 2^<min> to 2^<max> and exit\n"
         "                         instead of parsing the worktodo file\n"
         "  -st                    run built-in self-test and exit\n"
         "  -st2                   same as -st but extended range for k_min and k_max\n"
         "  -bench [quick]         measure the speed of sieve settings at the -tf range\n"
         "                         (default M66362159 70 71) and exit; quick: fewer, shorter\n"
         "  -v <number>            set verbosity (min = 0, default = 1, more = 2, max = 3)\n"
         "  --help                 same as -h\n"
         "  --version              print the version and the build and exit\n"
         "\n"
         "options for debugging purposes\n"
         "  --timertest            run test of timer functions and exit\n"
         "  --sleeptest            run test of sleep functions and exit\n";
}

// One run of the binary: its arguments, the complete standard output and the exit code.
struct command_case {
  std::vector<std::string> args;
  std::string expected_out;  // "USAGE" stands for the usage text
  int exit_code;
};

}  // namespace

TEST(CommandLine, EndsStartUpWithExactOutputAndCode) {
  // The nine spaces put this line under the text that follows "WARNING: " in the line before it.
  const std::string ignoring = "         Ignoring TF M1000 from 2^64 to 2^65!\n";
  // Arguments take effect from left to right, so "--version" ends the run before the incomplete
  // "-tf" behind it is noticed, and a warning printed before "-h" stays above the usage text. "-2"
  // after "-v" is read as its value, not as an option. Verbosity 0 silences the refusal of an
  // exponent but leaves its exit code at 1. For M100003 up to 2^95, k = q / (2p) reaches about
  // 2^77, far over the limit of 2^63.9.
  const std::vector<command_case> cases = {
      {{"-h"}, "USAGE", 0},
      {{"--help"}, "USAGE", 0},
      {{"--version"}, "korvex 0.23.4, CPU-device build (no GPU needed)\n", 0},
      {{"-v", "0", "--version", "-tf"}, "korvex 0.23.4, CPU-device build (no GPU needed)\n", 0},
      // unknown arguments are ignored with a warning; nothing after -h is looked at
      {{"-x", "-h", "-d"}, "WARNING: ignoring unknown argument \"-x\"\nUSAGE", 0},
      {{"--bogus", "quick", "-v"},
       "WARNING: ignoring unknown argument \"--bogus\"\n"
       "WARNING: ignoring unknown argument \"quick\"\n"
       "ERROR: no verbosity level specified for option \"-v\"\n",
       1},
      {{"-v", "9", "-h"}, "WARNING: maximum verbosity level is 3\nUSAGE", 0},
      {{"-v", "-2", "-h"}, "WARNING: minimum verbosity level is 0\nUSAGE", 0},
      {{"-d"}, "ERROR: no device number specified for option \"-d\"\n", 1},
      {{"-d", "1x"}, "ERROR: can't parse <device number> for option \"-d\"\n", 1},
      {{"-d", "99999999999"}, "ERROR: can't parse <device number> for option \"-d\"\n", 1},
      {{"-tf", "66362159", "64"}, "ERROR: missing parameters for option \"-tf\"\n", 1},
      {{"-tf", "x", "64", "65"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", 1},
      {{"-tf", "66362159", "6x", "65"},
       "ERROR: can't parse parameter <min> for option \"-tf\"\n",
       1},
      {{"-tf", "66362159", "64", ""}, "ERROR: can't parse parameter <max> for option \"-tf\"\n", 1},
      {{"-tf", "1000", "64", "65"},
       "WARNING: exponents < 100000 are not supported!\n" + ignoring,
       1},
      {{"-v", "0", "-tf", "1000", "64", "65"}, "", 1},
      {{"-tf", "66362158", "70", "71"},
       "WARNING: exponent is not prime!\n         Ignoring TF M66362158 from 2^70 to 2^71!\n",
       1},
      {{"-tf", "100003", "1", "95"},
       "WARNING: k_max > 2^63.9 is not supported!\n         Ignoring TF M100003 from 2^1 to "
       "2^95!\n",
       1},
      {{"-v"}, "ERROR: no verbosity level specified for option \"-v\"\n", 1},
      {{"-v", "2x"}, "ERROR: can't parse verbosity level for option \"-v\"\n", 1},
  };
  // All cases share one folder that starts empty, and the checks for stray files follow each run,
  // so the first failure names the arguments that created the file.
  temp_dir dir;
  for (const auto& c : cases) {
    run_options o;
    o.args = c.args;
    o.cwd = dir.path();
    const auto r = run_program(o);
    std::string expected = c.expected_out;
    // Puts the usage text in place of the 5 characters of "USAGE" and keeps any warning lines in
    // front of it. Only the first occurrence is replaced, so a case may hold the word once.
    if (auto at = expected.find("USAGE"); at != std::string::npos)
      expected.replace(at, 5, usage_text());
    // The joined arguments identify the case in a failure message; an empty argument shows up only
    // as an extra space.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // These are EXPECT checks, so one wrong case does not hide the results of those after it.
    EXPECT_EQ(r.out, expected) << "args: " << joined;
    EXPECT_EQ(r.exit_code, c.exit_code) << "args: " << joined;
    EXPECT_FALSE(dir.exists("worktodo.txt")) << "args: " << joined;
    // an option that only prints, or a mistyped command line, leaves the folder as it was
    EXPECT_FALSE(dir.exists("korvex.lock")) << "args: " << joined;
  }
}

// --version in a folder with work prints its line and ends: the work is not started.
TEST(CommandLine, VersionInAFolderWithWorkTouchesNothing) {
  temp_dir dir;
  // A valid assignment, so an unchanged workfile and a missing results.txt mean that the work was
  // left alone, not that there was nothing to do.
  const std::string work = "Factor=66362159,70,71\n";
  dir.write("worktodo.txt", work);
  run_options o;
  o.args = {"--version"};
  o.cwd = dir.path();
  const auto r = run_program(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "korvex 0.23.4, CPU-device build (no GPU needed)\n");
  EXPECT_EQ(dir.read("worktodo.txt"), work);
  EXPECT_FALSE(dir.exists("results.txt"));
  EXPECT_FALSE(dir.exists("korvex.lock"));
}

// "-st" with "-tf": the triple is still checked, then the full self-test runs
// instead of the assignment (and without the short start-up self-test).
TEST(CommandLine, SelfTestWithTfChecksTheTripleThenRunsTheSelfTest) {
  temp_dir dir;
  run_options refused;
  // The exponent 1000 is below the supported 100000. The exact comparison of the output also shows
  // that no self-test case was started before the refusal.
  refused.args = {"-st", "-tf", "1000", "64", "65"};
  refused.cwd = dir.path();
  const auto r = run_program(refused);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "WARNING: exponents < 100000 are not supported!\n"
            "         Ignoring TF M1000 from 2^64 to 2^65!\n");

  run_options accepted;
  accepted.args = {"-st", "-tf", "66362159", "64", "65"};
  accepted.cwd = dir.path();
  accepted.env["KORVEX_CPU_DEVICE"] = "mp=2";
  // The kill is triggered by the header of the second case, so the first of the 2867 has run by
  // then and the test need not wait for the rest. A killed run has no exit code of its own, so
  // none is checked.
  accepted.signals = {
      korvex_test::signal_action{"########## testcase 2/2867 ##########\n", SIGKILL}};
  const auto s = run_program(accepted);
  // The two lines are searched for as one text, so the first case must start right after its
  // header. Its exponent, M50804297, is not the one given to "-tf", which tells the self-test's
  // work from the assignment's.
  EXPECT_NE(s.out.find("########## testcase 1/2867 ##########\n"
                       "Starting trial factoring M50804297 from 2^67 to 2^68"),
            std::string::npos)
      << s.out;
  // Neither the short start-up self-test nor the assignment may have been announced by the time of
  // the kill.
  EXPECT_EQ(s.out.find("running a simple self-test"), std::string::npos);
  EXPECT_EQ(s.out.find("got assignment"), std::string::npos);
  // The self-test case that ran must not leave a record among the user's results.
  EXPECT_FALSE(dir.exists("results.txt"));
}
