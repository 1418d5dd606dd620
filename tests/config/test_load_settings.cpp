// load_settings on whole korvex.ini files, output compared with the exact texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/settings.h"
#include "core/run_record.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "output/output.h"

namespace {

using korvex_test::scratch_cwd;
using korvex_test::stdout_capture;

// Header text the loader must store when korvex.ini has no ProgressHeader line, or has one with
// nothing after the equals sign. Both situations are compared against this constant, so a change
// to the default header in the loader has to be repeated here.
const char* const kHeader =
    "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait";
// Default for ProgressFormat. The doubled percent sign at the end is part of the stored text: the
// loader keeps the format unexpanded, so the comparison is against the raw characters and not
// against a printed progress line.
const char* const kFormat = "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%";

// Gives each test a new directory as working directory and a new record, so the relative names
// korvex.ini and korvex.log refer to files of that test alone. A test normally calls load once,
// then checks the returned text and the fields left in m.
class LoadSettings : public ::testing::Test {
 protected:
  // Value-initializes the record, because a plain member without an initializer would otherwise
  // hold an indeterminate value, and several tests check fields the loader may leave untouched.
  void SetUp() override { m = run_record{}; }
  // Runs before the members are destroyed, so a log still open is closed while its directory
  // exists. It also runs after a test that closed the log itself or never opened one, so
  // close_log_file has to accept a record without an open log.
  void TearDown() override { close_log_file(&m.settings); }

  // Loads `ini` (nullptr: no settings file) at `verbosity`; returns the output.
  std::string load(const char* ini, int verbosity = 1) {
    // With nullptr nothing is written and nothing is removed: a file left by an earlier load in
    // the same test would be read again. A non-null text replaces the previous file, which the
    // tests that load twice depend on.
    if (ini != nullptr) cwd.dir().write("korvex.ini", ini);
    // Set on each call because verbosity is part of the record, and tests that load twice reset
    // the whole record in between.
    m.settings.verbosity = verbosity;
    // Capturing starts after the file is written and ends with this scope, so the returned text
    // holds just what the loader printed.
    stdout_capture capture;
    // Zero is expected for a missing file, for rejected values and for a log that cannot be
    // opened: none of these makes loading fail. EXPECT is used since a fatal ASSERT cannot appear
    // in a function that returns a value.
    EXPECT_EQ(load_settings(&m.settings, &m.progress, open_log_file), 0);
    return capture.text();
  }

  // Declared before m, so the directory is set up first and taken down last.
  scratch_cwd cwd;
  run_record m;
};

// Full report at verbosity 1 when no key can be read, in the order in which the loader handles the
// keys. The two ID keys give "(none)" without a warning, while the two progress texts give a
// warning without a value line. It is compared as a whole, so spacing, order and the differing
// "WARNING:" and "WARNING," forms all count.
const char* const kMissingFileOutput =
    "\nRuntime options\n"
    "WARNING: Cannot read SievePrimes from korvex.ini, using default value (25000)\n"
    "  SievePrimes               25000\n"
    "WARNING: Cannot read SievePrimesAdjust from korvex.ini, using default value (1)\n"
    "  SievePrimesAdjust         1\n"
    "WARNING: Cannot read SievePrimesMin from korvex.ini, using min value (2000)\n"
    "  SievePrimesMin            2000\n"
    "WARNING: Cannot read SievePrimesMax from korvex.ini, using max value (200000)\n"
    "  SievePrimesMax            200000\n"
    "WARNING: Cannot read NumStreams from korvex.ini, using default value (3)\n"
    "  NumStreams                3\n"
    "WARNING: Cannot read CPUStreams from korvex.ini, using default value (3)\n"
    "  CPUStreams                3\n"
    "WARNING: Cannot read GridSize from korvex.ini, using default value (3)\n"
    "  GridSize                  3\n"
    "WARNING: Cannot read SieveOnGPU from korvex.ini, enabled by default\n"
    "  GPU Sieving               enabled\n"
    "WARNING: Cannot read GPUSievePrimes from korvex.ini, using default value (82486)\n"
    "  GPUSievePrimes            82486\n"
    "WARNING: Cannot read GPUSieveSize from korvex.ini, using default value (2047)\n"
    "  GPUSieveSize              2047 Mib\n"
    "WARNING: Cannot read GPUSieveProcessSize from korvex.ini, using default value (16)\n"
    "  GPUSieveProcessSize       16 Kib\n"
    "WARNING: Cannot read Checkpoints from korvex.ini, enabled by default\n"
    "  Checkpoints               enabled\n"
    "WARNING: Cannot read CheckpointDelay from korvex.ini, set to 30 s by default\n"
    "  CheckpointDelay           30 s\n"
    "WARNING: Cannot read WorkFileAddDelay from korvex.ini, set to 600 s by default\n"
    "  WorkFileAddDelay          600 s\n"
    "WARNING: Cannot read Stages from korvex.ini, enabled by default\n"
    "  Stages                    enabled\n"
    "WARNING: Cannot read StopAfterFactor from korvex.ini, set to 1 by default\n"
    "  StopAfterFactor           bit level\n"
    "WARNING: Cannot read PrintMode from korvex.ini, set to 0 by default\n"
    "  PrintMode                 full\n"
    "WARNING: Cannot read Logging from korvex.ini, set to 0 by default\n"
    "  Logging                   disabled\n"
    "  V5UserID                  (none)\n"
    "  ComputerID                (none)\n"
    "WARNING, no ProgressHeader specified in korvex.ini, using default\n"
    "WARNING, no ProgressFormat specified in korvex.ini, using default\n"
    "WARNING: Cannot read AllowSleep from korvex.ini, set to 0 by default\n"
    "  AllowSleep                no\n"
    "WARNING: Cannot read TimeStampInResults from korvex.ini, set to 0 by default\n"
    "  TimeStampInResults        no\n";

// Checks the stored fields as well as the text, since a default could be reported correctly and
// still not reach the record.
TEST_F(LoadSettings, MissingFileGivesEveryWarningAndDefault) {
  EXPECT_EQ(load(nullptr), kMissingFileOutput);
  // The working value of SievePrimes is kept in progress, while its limits and the adjust switch
  // are kept in settings.
  EXPECT_EQ(m.progress.sieve_primes, 25000);
  EXPECT_EQ(m.settings.sieve_primes_adjust, 1u);
  EXPECT_EQ(m.settings.sieve_primes_min, 2000);
  EXPECT_EQ(m.settings.sieve_primes_max, 200000);
  EXPECT_EQ(m.settings.num_streams, 3);
  EXPECT_EQ(m.settings.cpu_streams, 3);
  // Derived from GridSize as 131072 shifted left by the setting: 0 gives 131072, 2 gives 524288
  // and the default 3 gives 1048576. The other tests check the first two of these.
  EXPECT_EQ(m.settings.threads_per_grid_max, 1048576);
  EXPECT_EQ(m.settings.gpu_sieving, 1);
  EXPECT_EQ(m.settings.gpu_sieve_primes, 82486);
  // Read and reported in Mib but stored in bytes. The upper limit of 2047 gives 2146435072, which
  // still fits a signed 32-bit integer; 2048 would give 2147483648, one more than such an integer
  // can hold.
  EXPECT_EQ(m.settings.gpu_sieve_size, 2047 * 1048576);
  // Reported as 16 Kib and stored as 16 * 1024 bytes.
  EXPECT_EQ(m.settings.gpu_sieve_process_size, 16384);
  EXPECT_EQ(m.settings.checkpoints, 1);
  EXPECT_EQ(m.settings.checkpoint_delay, 30);
  EXPECT_EQ(m.settings.add_file_delay, 600);
  EXPECT_EQ(m.settings.stages, 1);
  EXPECT_EQ(m.settings.stop_after_factor, 1);
  EXPECT_EQ(m.settings.print_mode, 0);
  EXPECT_EQ(m.settings.logging, 0);
  EXPECT_EQ(m.settings.logfile_handle, nullptr);
  EXPECT_STREQ(m.settings.v5_user_id, "");
  EXPECT_STREQ(m.settings.computer_id, "");
  EXPECT_STREQ(m.progress.progress_header, kHeader);
  EXPECT_STREQ(m.progress.progress_format, kFormat);
  EXPECT_EQ(m.settings.allow_sleep, 0);
  EXPECT_EQ(m.settings.timestamp_in_results, 0);
  // With logging off, loading must not even create an empty log file.
  EXPECT_FALSE(cwd.dir().exists("korvex.log"));
}

// Here the file exists and opens, but no key is found in it. The warnings do not tell this apart
// from a file that is absent.
TEST_F(LoadSettings, EmptyFileBehavesAsMissing) { EXPECT_EQ(load(""), kMissingFileOutput); }

// Gives nearly every key a value outside its range, often by one step, and checks what replaces
// it. The replacement differs by key: numeric ranges mostly go to the nearest limit, switches go
// to their default, and a SievePrimesMin or SievePrimesMax out of range goes to 2000 or 200000
// respectively, whichever side it missed.
TEST_F(LoadSettings, RejectedValuesAreReplaced) {
  // SievePrimesMax=2000 is refused although SievePrimes and SievePrimesMin both end at 2000,
  // because the lowest accepted maximum is 2001. The ComputerID of 60 characters tests truncation,
  // the empty header tests that an empty text counts as absent, and the carriage return after
  // ProgressFormat must not become part of the value.
  const std::string ini =
      "SievePrimes=1000\n"
      "SievePrimesAdjust=2\n"
      "SievePrimesMin=1999\n"
      "SievePrimesMax=2000\n"
      "NumStreams=0\n"
      "CPUStreams=6\n"
      "GridSize=-1\n"
      "SieveOnGPU=2\n"
      "GPUSievePrimes=-5\n"
      "GPUSieveSize=2048\n"
      "GPUSieveProcessSize=24\n"
      "Checkpoints=5\n"
      "CheckpointDelay=901\n"
      "WorkFileAddDelay=-5\n"
      "Stages=-1\n"
      "StopAfterFactor=3\n"
      "PrintMode=2\n"
      "Logging=7\n"
      "V5UserID=\n"
      "ComputerID=" +
      std::string(60, 'c') +
      "\n"
      "ProgressHeader=\n"
      "ProgressFormat=%M %%\r\n"
      "AllowSleep=9\n"
      "TimeStampInResults=2\n";
  const std::string out = load(ini.c_str());
  // GPUSieveProcessSize=24 is a multiple of 8 and within 8 to 32, but it fails against the already
  // corrected sieve size: 2047 Mib is 2096128 Kib, which leaves a remainder of 16 when divided by
  // 24. It therefore falls back to 16, not to a limit.
  EXPECT_EQ(out,
            "\nRuntime options\n"
            "WARNING: Read SievePrimes=1000 from korvex.ini, using min value (2000)\n"
            "  SievePrimes               2000\n"
            "WARNING: SievePrimesAdjust must be 0 or 1, using default value (1)\n"
            "  SievePrimesAdjust         1\n"
            "WARNING: Read SievePrimesMin=1999 from korvex.ini, using min value (2000)\n"
            "  SievePrimesMin            2000\n"
            "WARNING: Read SievePrimesMax=2000 from korvex.ini, using max value (200000)\n"
            "  SievePrimesMax            200000\n"
            "WARNING: Read NumStreams=0 from korvex.ini, using min value (1)\n"
            "  NumStreams                1\n"
            "WARNING: Read CPUStreams=6 from korvex.ini, using max value (5)\n"
            "  CPUStreams                5\n"
            "WARNING: Read GridSize=-1 from korvex.ini, using min value (0)\n"
            "  GridSize                  0\n"
            "WARNING: Read SieveOnGPU=2 from korvex.ini, enabled by default\n"
            "  GPU Sieving               enabled\n"
            "WARNING: Read GPUSievePrimes=-5 from korvex.ini, using min value (0)\n"
            "  GPUSievePrimes            0\n"
            "WARNING: Read GPUSieveSize=2048 from korvex.ini, using max value (2047)\n"
            "  GPUSieveSize              2047 Mib\n"
            "WARNING: GPUSieveSize must be a multiple of GPUSieveProcessSize, using default "
            "value (16)!\n"
            "  GPUSieveProcessSize       16 Kib\n"
            "WARNING: Checkpoints must be 0 or 1, enabled by default\n"
            "  Checkpoints               enabled\n"
            "WARNING: CheckpointDelay cannot exceed 900 s\n"
            "  CheckpointDelay           900 s\n"
            "WARNING: WorkFileAddDelay must be at least 30 s\n"
            "  WorkFileAddDelay          30 s\n"
            "WARNING: Stages must be 0 or 1, enabled by default\n"
            "  Stages                    enabled\n"
            "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n"
            "  StopAfterFactor           bit level\n"
            "WARNING: PrintMode must be 0 or 1, set to 0 by default\n"
            "  PrintMode                 full\n"
            "WARNING: Logging must be 0 or 1, set to 0 by default\n"
            "  Logging                   disabled\n"
            "  V5UserID                  (none)\n"
            "  ComputerID                ccccccccccccccccccccccccccccccccccccccccccccccccc\n"
            "WARNING, no ProgressHeader specified in korvex.ini, using default\n"
            "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n"
            "  AllowSleep                no\n"
            "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n"
            "  TimeStampInResults        no\n");
  // Computed from the corrected GridSize of 0, not from the -1 in the file.
  EXPECT_EQ(m.settings.threads_per_grid_max, 131072);
  EXPECT_EQ(m.settings.gpu_sieve_primes, 0);
  EXPECT_EQ(m.settings.gpu_sieve_process_size, 16384);
  // The first 49 characters are kept and the rest is dropped without a warning.
  EXPECT_EQ(std::string(m.settings.computer_id), std::string(49, 'c'));
  EXPECT_STREQ(m.progress.progress_header, kHeader);
  // No default and no warning here: the given format is stored with its doubled percent sign and
  // without the line's carriage return.
  EXPECT_STREQ(m.progress.progress_format, "%M %%");
}

// Many of these values sit exactly on a limit, such as NumStreams=10, CPUStreams=1 and
// GPUSievePrimes=1075000, which shows that the limits are inclusive. The three SievePrimes values
// are equal on purpose: the minimum may equal the working value, and so may the maximum. The
// leading comment line must not disturb the keys after it.
TEST_F(LoadSettings, AcceptedValuesAreReportedAndStored) {
  const std::string out = load(
      "; a comment line\n"
      "SievePrimes=150000\n"
      "SievePrimesAdjust=0\n"
      "SievePrimesMin=150000\n"
      "SievePrimesMax=150000\n"
      "NumStreams=10\n"
      "CPUStreams=1\n"
      "GridSize=2\n"
      "SieveOnGPU=1\n"
      "GPUSievePrimes=1075000\n"
      "GPUSieveSize=2046\n"
      "GPUSieveProcessSize=24\n"
      "Checkpoints=0\n"
      "CheckpointDelay=0\n"
      "WorkFileAddDelay=0\n"
      "Stages=0\n"
      "StopAfterFactor=2\n"
      "PrintMode=1\n"
      "Logging=0\n"
      "V5UserID=alice\n"
      "ComputerID=box 1\n"
      "ProgressHeader=head\n"
      "ProgressFormat=%M\n"
      "AllowSleep=1\n"
      "TimeStampInResults=1\n");
  // No warning may appear. A zero WorkFileAddDelay is reported as disabled, but a zero
  // CheckpointDelay as "0 s". The given header and format are not echoed at verbosity 1, so their
  // effect shows only in the stored fields.
  EXPECT_EQ(out,
            "\nRuntime options\n"
            "  SievePrimes               150000\n"
            "  SievePrimesAdjust         0\n"
            "  SievePrimesMin            150000\n"
            "  SievePrimesMax            150000\n"
            "  NumStreams                10\n"
            "  CPUStreams                1\n"
            "  GridSize                  2\n"
            "  GPU Sieving               enabled\n"
            "  GPUSievePrimes            1075000\n"
            "  GPUSieveSize              2046 Mib\n"
            "  GPUSieveProcessSize       24 Kib\n"
            "  Checkpoints               disabled\n"
            "  CheckpointDelay           0 s\n"
            "  WorkFileAddDelay          disabled\n"
            "  Stages                    disabled\n"
            "  StopAfterFactor           class\n"
            "  PrintMode                 compact\n"
            "  Logging                   disabled\n"
            "  V5UserID                  alice\n"
            "  ComputerID                box 1\n"
            "  AllowSleep                yes\n"
            "  TimeStampInResults        yes\n");
  EXPECT_EQ(m.progress.sieve_primes, 150000);
  EXPECT_EQ(m.settings.sieve_primes_adjust, 0u);
  EXPECT_EQ(m.settings.sieve_primes_min, 150000);
  EXPECT_EQ(m.settings.sieve_primes_max, 150000);
  EXPECT_EQ(m.settings.num_streams, 10);
  EXPECT_EQ(m.settings.cpu_streams, 1);
  EXPECT_EQ(m.settings.threads_per_grid_max, 524288);
  EXPECT_EQ(m.settings.gpu_sieve_primes, 1075000);
  // 2046 is divisible by 3 and 2047 is not, which is why 24 Kib is accepted with this size: 2046 *
  // 1024 / 24 is exactly 87296. The check works on converted units, since the plain number 2046 is
  // no multiple of 24.
  EXPECT_EQ(m.settings.gpu_sieve_size, 2046 * 1048576);
  EXPECT_EQ(m.settings.gpu_sieve_process_size, 24 * 1024);
  EXPECT_EQ(m.settings.checkpoints, 0);
  EXPECT_EQ(m.settings.checkpoint_delay, 0);
  EXPECT_EQ(m.settings.add_file_delay, 0);
  EXPECT_EQ(m.settings.stages, 0);
  EXPECT_EQ(m.settings.stop_after_factor, 2);
  EXPECT_EQ(m.settings.print_mode, 1);
  EXPECT_STREQ(m.settings.v5_user_id, "alice");
  EXPECT_STREQ(m.settings.computer_id, "box 1");
  EXPECT_STREQ(m.progress.progress_header, "head");
  EXPECT_STREQ(m.progress.progress_format, "%M");
  EXPECT_EQ(m.settings.allow_sleep, 1);
  EXPECT_EQ(m.settings.timestamp_in_results, 1);
}

// One key's lines of the report for an otherwise complete file.
struct rule_case {
  // Becomes part of the generated test name, so it may hold letters, digits and underscores and
  // must be unique among the cases.
  const char* name;
  // Passed to load as the entire file text. Keys not named here are therefore missing and print
  // their own warnings, which is why some expected runs contain lines about SievePrimesAdjust.
  std::string ini;       // lines added to the file
  // Begin the run with the preceding key's value line to prove that no extra warning comes
  // between. The case with 40 does so: its run starts at GPUSieveSize, which rules out a message
  // about multiples of 8.
  std::string expected;  // a run of consecutive output lines
  // Found by GoogleTest through argument-dependent lookup. It makes a failing case show its name
  // instead of a dump of the object's bytes.
  friend void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }
};

// Takes load and the record from the base fixture and adds GetParam, so a case runs under the same
// set-up and tear-down as the plain tests.
class LoadSettingsRule : public LoadSettings, public ::testing::WithParamInterface<rule_case> {};

TEST_P(LoadSettingsRule, PrintsTheExpectedLines) {
  const std::string out = load(GetParam().ini.c_str());
  // A substring search, so output before and after the run is not judged. The full report is
  // printed on failure because the missing run alone would not show what came instead.
  EXPECT_NE(out.find(GetParam().expected), std::string::npos) << out;
}

// The process size is first rounded down to a multiple of 8, then limited to 8 through 32: 50
// becomes 48 and then 32, while 12 becomes 8 with one warning. Rounding goes toward minus
// infinity, so -12 becomes -16, not -8, before the minimum replaces it. Limits that depend on
// another key use its corrected value: SievePrimes=300000 is cut to 200000 first, and
// SievePrimesMax=150000 is then too low. A blank before the equals sign makes a key unreadable,
// but blanks at the end of a user ID are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSettingsRule,
    ::testing::Values(
        rule_case{
            "min_checked_against_final_sieve_primes", "SievePrimes=150000\nSievePrimesMin=160000\n",
            "  SievePrimes               150000\n"
            "WARNING: Cannot read SievePrimesAdjust from korvex.ini, using default value (1)\n"
            "  SievePrimesAdjust         1\n"
            "WARNING: Read SievePrimesMin=160000 from korvex.ini, using min value (2000)\n"
            "  SievePrimesMin            2000\n"},
        rule_case{"min_199999_is_the_top", "SievePrimes=200000\nSievePrimesMin=199999\n",
                  "  SievePrimesMin            199999\n"},
        rule_case{"min_200000_rejected", "SievePrimes=200000\nSievePrimesMin=200000\n",
                  "WARNING: Read SievePrimesMin=200000 from korvex.ini, using min value (2000)\n"},
        rule_case{
            "max_checked_against_final_sieve_primes", "SievePrimes=300000\nSievePrimesMax=150000\n",
            "WARNING: Read SievePrimes=300000 from korvex.ini, using max value (200000)\n"
            "  SievePrimes               200000\n"
            "WARNING: Cannot read SievePrimesAdjust from korvex.ini, using default value (1)\n"
            "  SievePrimesAdjust         1\n"
            "WARNING: Cannot read SievePrimesMin from korvex.ini, using min value (2000)\n"
            "  SievePrimesMin            2000\n"
            "WARNING: Read SievePrimesMax=150000 from korvex.ini, using max value (200000)\n"},
        rule_case{"max_2001_accepted", "SievePrimes=2000\nSievePrimesMax=2001\n",
                  "  SievePrimesMax            2001\n"},
        rule_case{"num_streams_blank_before_equals", "NumStreams =5\n",
                  "WARNING: Cannot read NumStreams from korvex.ini, using default value (3)\n"
                  "  NumStreams                3\n"},
        rule_case{"num_streams_negative", "NumStreams=-4\n",
                  "WARNING: Read NumStreams=-4 from korvex.ini, using min value (1)\n"},
        rule_case{"num_streams_above", "NumStreams=11\n",
                  "WARNING: Read NumStreams=11 from korvex.ini, using max value (10)\n"
                  "  NumStreams                10\n"},
        rule_case{"cpu_streams_zero", "CPUStreams=0\n",
                  "WARNING: Read CPUStreams=0 from korvex.ini, using min value (1)\n"
                  "  CPUStreams                1\n"},
        rule_case{"grid_size_above", "GridSize=4\n",
                  "WARNING: Read GridSize=4 from korvex.ini, using max value (3)\n"
                  "  GridSize                  3\n"},
        rule_case{"sieve_on_gpu_unparsable", "SieveOnGPU=yes\n",
                  "WARNING: Cannot read SieveOnGPU from korvex.ini, enabled by default\n"
                  "  GPU Sieving               enabled\n"},
        rule_case{"gpu_sieve_primes_above", "GPUSievePrimes=1075001\n",
                  "WARNING: Read GPUSievePrimes=1075001 from korvex.ini, using max value "
                  "(1075000)\n"
                  "  GPUSievePrimes            1075000\n"},
        rule_case{"gpu_sieve_size_below", "GPUSieveSize=3\n",
                  "WARNING: Read GPUSieveSize=3 from korvex.ini, using min value (4)\n"
                  "  GPUSieveSize              4 Mib\n"},
        rule_case{"process_size_12", "GPUSieveProcessSize=12\n",
                  "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
                  "         --> changed GPUSieveProcessSize to 8\n"
                  "  GPUSieveProcessSize       8 Kib\n"},
        rule_case{"process_size_20", "GPUSieveProcessSize=20\n",
                  "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
                  "         --> changed GPUSieveProcessSize to 16\n"
                  "  GPUSieveProcessSize       16 Kib\n"},
        rule_case{"process_size_50", "GPUSieveProcessSize=50\n",
                  "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
                  "         --> changed GPUSieveProcessSize to 48\n"
                  "WARNING: Read GPUSieveProcessSize=48 from korvex.ini, using max value (32)\n"
                  "  GPUSieveProcessSize       32 Kib\n"},
        rule_case{"process_size_40", "GPUSieveProcessSize=40\n",
                  "  GPUSieveSize              2047 Mib\n"
                  "WARNING: Read GPUSieveProcessSize=40 from korvex.ini, using max value (32)\n"
                  "  GPUSieveProcessSize       32 Kib\n"},
        rule_case{"process_size_0", "GPUSieveProcessSize=0\n",
                  "  GPUSieveSize              2047 Mib\n"
                  "WARNING: Read GPUSieveProcessSize=0 from korvex.ini, using min value (8)\n"
                  "  GPUSieveProcessSize       8 Kib\n"},
        rule_case{"process_size_minus_12", "GPUSieveProcessSize=-12\n",
                  "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
                  "         --> changed GPUSieveProcessSize to -16\n"
                  "WARNING: Read GPUSieveProcessSize=-16 from korvex.ini, using min value (8)\n"
                  "  GPUSieveProcessSize       8 Kib\n"},
        rule_case{"process_size_24_with_size_2046", "GPUSieveSize=2046\nGPUSieveProcessSize=24\n",
                  "  GPUSieveSize              2046 Mib\n"
                  "  GPUSieveProcessSize       24 Kib\n"},
        rule_case{"process_size_32", "GPUSieveSize=5\nGPUSieveProcessSize=32\n",
                  "  GPUSieveSize              5 Mib\n"
                  "  GPUSieveProcessSize       32 Kib\n"},
        rule_case{"checkpoint_delay_negative", "CheckpointDelay=-1\n",
                  "WARNING: CheckpointDelay must be at least 0 s\n"
                  "  CheckpointDelay           0 s\n"},
        rule_case{"add_delay_10", "WorkFileAddDelay=10\n",
                  "WARNING: WorkFileAddDelay must be at least 30 s\n"
                  "  WorkFileAddDelay          30 s\n"},
        rule_case{"add_delay_above", "WorkFileAddDelay=3601\n",
                  "WARNING: WorkFileAddDelay cannot exceed 3600 s\n"
                  "  WorkFileAddDelay          3600 s\n"},
        rule_case{"add_delay_30", "WorkFileAddDelay=30\n", "  WorkFileAddDelay          30 s\n"},
        rule_case{"stop_after_factor_0", "StopAfterFactor=0\n",
                  "  StopAfterFactor           disabled\n"},
        rule_case{"logging_enabled", "Logging=1\n",
                  "  Logging                   enabled\n  V5UserID"},
        rule_case{"user_id_kept", "V5UserID=user with blanks \r\n",
                  "  V5UserID                  user with blanks \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadSettings, TrailingWordAfterNumberIsIgnored) {
  const std::string out = load("NumStreams=3 fast\n");
  // The stored 3 is also the default, so the number alone could not show that the line was parsed.
  // The absence of the "Cannot read NumStreams from" warning does.
  EXPECT_EQ(out.find("NumStreams from"), std::string::npos);
  EXPECT_EQ(m.settings.num_streams, 3);
}

// The three GPU values would each cause a warning if they were checked. With SieveOnGPU=0 they are
// passed over, neither reported nor stored.
TEST_F(LoadSettings, GpuSieveKeysAreIgnoredWithoutGpuSieving) {
  const std::string out =
      load("SieveOnGPU=0\nGPUSievePrimes=-1\nGPUSieveSize=1\nGPUSieveProcessSize=13\n");
  // Searching for the bare letters covers the value lines, the warnings and the SieveOnGPU key
  // itself, so a switched-off sieve leaves no trace at verbosity 1.
  EXPECT_EQ(out.find("GPU"), std::string::npos) << out;
  // Shows that the report goes straight from GridSize to Checkpoints, with nothing printed between
  // them.
  EXPECT_NE(out.find("  GridSize                  3\n"
                     "WARNING: Cannot read Checkpoints from korvex.ini, enabled by default\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(m.settings.gpu_sieving, 0);
  // The record ends with the ordinary defaults, not with the -1, 1 and 13 from the file.
  EXPECT_EQ(m.settings.gpu_sieve_primes, 82486);
  EXPECT_EQ(m.settings.gpu_sieve_size, 2047 * 1048576);
  EXPECT_EQ(m.settings.gpu_sieve_process_size, 16384);
}

// The complete file of valid values used at the other verbosity levels.
const char* const kQuietFile =
    "SievePrimes=25000\nSievePrimesAdjust=1\nSievePrimesMin=2000\nSievePrimesMax=200000\n"
    "NumStreams=3\nCPUStreams=3\nGridSize=3\nSieveOnGPU=1\nGPUSievePrimes=82486\n"
    "GPUSieveSize=64\nGPUSieveProcessSize=16\nCheckpoints=1\nCheckpointDelay=30\n"
    "WorkFileAddDelay=600\nStages=1\nStopAfterFactor=1\nPrintMode=0\nLogging=0\n"
    "V5UserID=u\nComputerID=c\nProgressHeader=H \"quoted\"\nProgressFormat=%M%%\n"
    "AllowSleep=0\nTimeStampInResults=0\n";

// A printf format, not finished text: the first %s takes the GPU Sieving line and the second the
// two progress lines, each replaced by an empty string when it should be absent. A literal percent
// sign added here would have to be doubled.
const char* const kQuietReport =
    "\nRuntime options\n"
    "  SievePrimes               25000\n"
    "  SievePrimesAdjust         1\n"
    "  SievePrimesMin            2000\n"
    "  SievePrimesMax            200000\n"
    "  NumStreams                3\n"
    "  CPUStreams                3\n"
    "  GridSize                  3\n"
    "%s"
    "  GPUSievePrimes            82486\n"
    "  GPUSieveSize              64 Mib\n"
    "  GPUSieveProcessSize       16 Kib\n"
    "  Checkpoints               enabled\n"
    "  CheckpointDelay           30 s\n"
    "  WorkFileAddDelay          600 s\n"
    "  Stages                    enabled\n"
    "  StopAfterFactor           bit level\n"
    "  PrintMode                 full\n"
    "  Logging                   disabled\n"
    "  V5UserID                  u\n"
    "  ComputerID                c\n"
    "%s"
    "  AllowSleep                no\n"
    "  TimeStampInResults        no\n";

// Builds the report expected for kQuietFile. The flags choose the parts that depend on verbosity,
// and the remaining lines are the same for levels 1 to 3.
std::string quiet_report(bool gpu_sieving_line, bool progress_lines) {
  char text[4096];
  // The progress texts are arguments, not part of the format, so their "%M%%" comes out unchanged
  // with both percent signs. The quotes inside the header are likewise expected without escaping,
  // within the outer pair the loader adds.
  std::snprintf(text, sizeof text, kQuietReport,
                gpu_sieving_line ? "  GPU Sieving               enabled\n" : "",
                progress_lines ? "  ProgressHeader            \"H \"quoted\"\"\n"
                                 "  ProgressFormat            \"%M%%\"\n"
                               : "");
  return text;
}

TEST_F(LoadSettings, VerbosityOnePrintsGpuSievingButNoProgressTexts) {
  EXPECT_EQ(load(kQuietFile, 1), quiet_report(true, false));
}

// Levels 2 and 3 must print the same report. Compared with level 1, the GPU Sieving line goes away
// and the two progress texts appear.
TEST_F(LoadSettings, VerbosityTwoAndThreeDropGpuSievingAndShowProgressTexts) {
  EXPECT_EQ(load(kQuietFile, 2), quiet_report(false, true));
  // Starts the second load from a fresh record, so that no value left by the first can hide a
  // missing store. No log handle is lost by this, since the file has Logging=0.
  m = run_record{};
  EXPECT_EQ(load(kQuietFile, 3), quiet_report(false, true));
}

// At level 0 even the "Runtime options" heading is dropped, so a file of valid values prints
// nothing at all. Warnings do not depend on the level.
TEST_F(LoadSettings, VerbosityZeroPrintsWarningsOnly) {
  EXPECT_EQ(load(kQuietFile, 0), "");
  m = run_record{};
  // V5UserID is given and ComputerID is missing, yet neither shows up: their lines are report
  // lines, and a missing ID has no warning.
  EXPECT_EQ(load("NumStreams=0\nV5UserID=u\n", 0),
            "WARNING: Cannot read SievePrimes from korvex.ini, using default value (25000)\n"
            "WARNING: Cannot read SievePrimesAdjust from korvex.ini, using default value (1)\n"
            "WARNING: Cannot read SievePrimesMin from korvex.ini, using min value (2000)\n"
            "WARNING: Cannot read SievePrimesMax from korvex.ini, using max value (200000)\n"
            "WARNING: Read NumStreams=0 from korvex.ini, using min value (1)\n"
            "WARNING: Cannot read CPUStreams from korvex.ini, using default value (3)\n"
            "WARNING: Cannot read GridSize from korvex.ini, using default value (3)\n"
            "WARNING: Cannot read SieveOnGPU from korvex.ini, enabled by default\n"
            "WARNING: Cannot read GPUSievePrimes from korvex.ini, using default value (82486)\n"
            "WARNING: Cannot read GPUSieveSize from korvex.ini, using default value (2047)\n"
            "WARNING: Cannot read GPUSieveProcessSize from korvex.ini, using default value (16)\n"
            "WARNING: Cannot read Checkpoints from korvex.ini, enabled by default\n"
            "WARNING: Cannot read CheckpointDelay from korvex.ini, set to 30 s by default\n"
            "WARNING: Cannot read WorkFileAddDelay from korvex.ini, set to 600 s by default\n"
            "WARNING: Cannot read Stages from korvex.ini, enabled by default\n"
            "WARNING: Cannot read StopAfterFactor from korvex.ini, set to 1 by default\n"
            "WARNING: Cannot read PrintMode from korvex.ini, set to 0 by default\n"
            "WARNING: Cannot read Logging from korvex.ini, set to 0 by default\n"
            "WARNING, no ProgressHeader specified in korvex.ini, using default\n"
            "WARNING, no ProgressFormat specified in korvex.ini, using default\n"
            "WARNING: Cannot read AllowSleep from korvex.ini, set to 0 by default\n"
            "WARNING: Cannot read TimeStampInResults from korvex.ini, set to 0 by default\n");
  // Silence in the output must not mean that the value was skipped.
  EXPECT_STREQ(m.settings.v5_user_id, "u");
}

// The log is opened in the middle of loading, right after the Logging line is printed. Lines from
// V5UserID onward go to both stdout and the file; earlier ones reach stdout alone.
TEST_F(LoadSettings, LoggingOpensTheLogAfterItsReportLine) {
  const std::string out = load("Logging=1\nV5UserID=u\n");
  // Fatal, because the log comparisons below mean nothing if the file was never opened.
  ASSERT_NE(m.settings.logfile_handle, nullptr);
  EXPECT_EQ(m.settings.logging, 1);
  // Closing flushes buffered text, so the read below sees the complete log.
  close_log_file(&m.settings);
  const std::string log = cwd.dir().read("korvex.log");
  // rfind with position 0 can match just at the start, so this tests that the log begins with the
  // V5UserID line.
  EXPECT_EQ(log.rfind("  V5UserID                  u\n", 0), 0u) << log;
  EXPECT_EQ(log.find("Logging"), std::string::npos) << log;
  // The log must equal the tail of the captured output character for character, warnings included.
  EXPECT_EQ(out.substr(out.size() - log.size()), log);
}

// Opening for append can create a file but not its directory, so it fails with error 2, no such
// file or directory. The message has no line end, which is why the V5UserID line follows on the
// same line.
TEST_F(LoadSettings, UnopenableLogGivesWarningWithoutLineEnd) {
  // Set before load, which also shows that the loader keeps a log name already in the record.
  std::snprintf(m.settings.logfile, sizeof m.settings.logfile, "%s", "no-such-dir/korvex.log");
  const std::string out = load("Logging=1\n");
  EXPECT_NE(out.find("  Logging                   enabled\n"
                     "WARNING: Cannot open no-such-dir/korvex.log for appending, error: 2"
                     "  V5UserID                  (none)\n"),
            std::string::npos)
      << out;
  // The setting stays on although no file is open, so logging == 1 does not imply a usable handle.
  // Code that writes to the log has to look at the handle.
  EXPECT_EQ(m.settings.logging, 1);
  EXPECT_EQ(m.settings.logfile_handle, nullptr);
}

// When the log is already open, the loader must go on using it. Opening it again would lose the
// first handle.
TEST_F(LoadSettings, LogOpenedEarlierIsKept) {
  m.settings.logging = 1;
  ASSERT_EQ(open_log_file(&m.settings), 0);
  FILE* early = m.settings.logfile_handle;
  const std::string out = load("Logging=1\n");
  // Compares the pointer itself: the same stream, not merely another one on the same file.
  EXPECT_EQ(m.settings.logfile_handle, early);
  close_log_file(&m.settings);
  // Here the log holds the whole output, heading and Logging line included, because it was open
  // before the first line was printed.
  EXPECT_EQ(cwd.dir().read("korvex.log"), out);
}

// Before the loader, the driver asks for Logging alone, without a message:
// only a value the loader keeps counts.
TEST_F(LoadSettings, QuietReadGivesOnlyAcceptedValues) {
  struct quiet_case {
    const char* ini;  // nullptr: no settings file
    // Expected return value of the quiet read. When it is false, value below is not used, and the
    // caller's variable must stay unchanged.
    bool read;
    int value;
  };
  // Unlike the loader, the quiet read puts no default in place of a refused value: 2 and -1 return
  // false. The last case shows that a line whose value is not a number does not end the search, as
  // the later Logging=1 is still found.
  const quiet_case cases[] = {{nullptr, false, 0},
                              {"Logging=1\n", true, 1},
                              {"Logging=0\n", true, 0},
                              {"Logging=2\n", false, 0},
                              {"Logging=-1\n", false, 0},
                              {"Logging =1\n", false, 0},
                              {"Logging=x\nLogging=1\n", true, 1}};
  for (const quiet_case& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "no file");
    // Removes the file of the previous round, so the case without a file holds wherever it stands
    // in the table. On the first round there is nothing to remove, and the result is ignored.
    std::remove("korvex.ini");
    if (c.ini != nullptr) cwd.dir().write("korvex.ini", c.ini);
    // Lies outside the accepted values 0 and 1, so a variable that was left alone can be told from
    // one that was written.
    int value = -7;
    // Created anew in each round, so output from one case cannot be counted against the next.
    stdout_capture capture;
    EXPECT_EQ(read_setting_quietly("Logging", &value), c.read);
    EXPECT_EQ(value, c.read ? c.value : -7);
    EXPECT_EQ(capture.text(), "");
  }
  // 3000 would pass in a normal load with the default SievePrimes of 25000, but that limit depends
  // on another key, which a read of one key does not settle. It is refused, as is a key the loader
  // does not know, even though the file gives it a number.
  cwd.dir().write("korvex.ini", "SievePrimesMin=3000\nNoSuchKey=1\n");
  int value = -7;
  EXPECT_FALSE(read_setting_quietly("SievePrimesMin", &value)) << "checked against another key";
  EXPECT_FALSE(read_setting_quietly("NoSuchKey", &value));
  // Checked once after both calls: neither refused read may have written to the variable.
  EXPECT_EQ(value, -7);
}

}  // namespace
