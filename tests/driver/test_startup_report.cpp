// The start-up report of the real binary, line for line, and the
// device-dependent paths reached through the CPU device's property override.
#include <gtest/gtest.h>

#include <regex>

#include "support/process.h"

using korvex_test::run_options;
using korvex_test::run_program;
using korvex_test::signal_action;
using korvex_test::temp_dir;

namespace {

// Written as korvex.ini so that no "Cannot read" warning mixes into the report. The GridSize test
// cuts "GridSize=3\n" out of this text by its exact length, so a change to that line has to be
// made there too.
const char* kDefaultIni =
    "SievePrimes=25000\nSievePrimesAdjust=1\nSievePrimesMin=2000\nSievePrimesMax=200000\n"
    "NumStreams=3\nCPUStreams=3\nGridSize=3\nSieveOnGPU=1\nGPUSievePrimes=82486\n"
    "GPUSieveSize=2047\nGPUSieveProcessSize=16\nCheckpoints=1\nCheckpointDelay=30\n"
    "WorkFileAddDelay=600\nStages=1\nStopAfterFactor=1\nPrintMode=0\nLogging=0\n"
    "AllowSleep=0\nTimeStampInResults=0\n"
    "ProgressHeader=Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait\n"
    "ProgressFormat=%d %T  %p %e | %M %l-%u |   %g  %s  %W%%\n";

// The expected stdout is this text, the runtime options, the CUDA versions and the device part
// joined in that order. Each later piece brings its own leading blank line, so this one ends right
// after its last option.
const char* kReportHead =
    "korvex v0.23.4 (64-bit build)\n\n"
    "Compile-time options\n"
    "  THREADS_PER_BLOCK         256\n"
    "  SIEVE_SIZE_LIMIT          32 kiB\n"
    "  SIEVE_SIZE                193154 bits\n"
    "  SIEVE_SPLIT               250\n"
    "  MORE_CLASSES              enabled\n";

// The same settings as in kDefaultIni, but as the report words them: SieveOnGPU=1 shows as "GPU
// Sieving enabled", StopAfterFactor=1 as "bit level" and PrintMode=0 as "full". V5UserID and
// ComputerID have no line in that ini and show as "(none)" without a warning.
const char* kDefaultRuntimeOptions =
    "\nRuntime options\n"
    "  SievePrimes               25000\n"
    "  SievePrimesAdjust         1\n"
    "  SievePrimesMin            2000\n"
    "  SievePrimesMax            200000\n"
    "  NumStreams                3\n"
    "  CPUStreams                3\n"
    "  GridSize                  3\n"
    "  GPU Sieving               enabled\n"
    "  GPUSievePrimes            82486\n"
    "  GPUSieveSize              2047 Mib\n"
    "  GPUSieveProcessSize       16 Kib\n"
    "  Checkpoints               enabled\n"
    "  CheckpointDelay           30 s\n"
    "  WorkFileAddDelay          600 s\n"
    "  Stages                    enabled\n"
    "  StopAfterFactor           bit level\n"
    "  PrintMode                 full\n"
    "  Logging                   disabled\n"
    "  V5UserID                  (none)\n"
    "  ComputerID                (none)\n"
    "  AllowSleep                no\n"
    "  TimeStampInResults        no\n";

// Holds as long as the device override names no other version. CUDA codes a version as 1000 times
// the major plus 10 times the minor number, so driver=8000 in an override prints as 8.0.
const char* kCudaVersions =
    "\nCUDA version info\n"
    "  binary compiled for CUDA  9.0\n"
    "  CUDA runtime version      9.0\n"
    "  CUDA driver version       9.0\n";

// The device name and clock rate are read from the machine: mask their values.
std::string mask_machine_values(const std::string& text) {
  // The blanks up to the value column belong to the captured group, so a shifted column still
  // fails the comparison. The dot stops at the line end, which the replacement puts back.
  static const std::regex name("(  name                      ).*\n");
  // Only digits are masked: a clock rate printed as anything but a plain number stays in the text
  // and fails the comparison. The "memory clock rate" line doesn't match and is compared as it is.
  static const std::regex clock("(  clock rate \\(CUDA cores\\)   )[0-9]+( MHz\n)");
  return std::regex_replace(std::regex_replace(text, name, "$1<name>\n"), clock, "$1<n>$2");
}

// Runs korvex on the CPU device with the given property override and returns what it printed. A
// run that gets as far as the self-test is killed there, which the device cases expect as exit
// code -1; a run that refuses the device ends by itself with its own exit code.
korvex_test::run_result start_up(const temp_dir& dir, std::vector<std::string> args,
                                 const std::string& device) {
  run_options o;
  o.args = std::move(args);
  o.cwd = dir.path();
  o.env["KORVEX_CPU_DEVICE"] = device;
  // the report ends where the self-test starts
  o.signals = {signal_action{"running a simple self-test...\n", SIGKILL}};
  o.timeout_seconds = 120;
  return run_program(o);
}

}  // namespace

TEST(StartUpReport, DefaultSettingsLineForLine) {
  temp_dir dir;
  dir.write("korvex.ini", kDefaultIni);
  const auto r = start_up(dir, {"-tf", "66362159", "64", "65"}, "mp=2");
  // Only the 2 multiprocessors come from the override "mp=2"; the other device properties are what
  // the CPU device reports when the override leaves them out.
  const std::string expected = std::string(kReportHead) + kDefaultRuntimeOptions + kCudaVersions +
                               "\nCUDA device info\n"
                               "  name                      <name>\n"
                               "  compute capability        7.5\n"
                               "  max threads per block     1024\n"
                               "  max shared memory per MP  65536 bytes\n"
                               "  number of multiprocessors 2\n"
                               "  clock rate (CUDA cores)   <n> MHz\n"
                               "  memory clock rate:        0 MHz\n"
                               "  memory bus width:         0 bits\n"
                               "\nAutomatic parameters\n"
                               "  threads per grid          1048576\n"
                               "  GPUSievePrimes (adjusted) 82486\n"
                               "  GPUsieve minimum exponent 1055144\n"
                               "\nrunning a simple self-test...\n";
  // The whole output is compared, not searched, so an extra, missing or reordered line fails as
  // well.
  EXPECT_EQ(mask_machine_values(r.out), expected);
  EXPECT_EQ(r.err, "");
}

TEST(StartUpReport, VerbosityZeroPrintsOnlyBannerAndWarnings) {
  temp_dir dir;  // no korvex.ini: every key warns
  const auto r = start_up(dir, {"-v", "0", "-tf", "66362159", "64", "65"}, "mp=2");
  const std::string out = r.out;
  // rfind with position 0 can match only at the very start, so this is a prefix test: the first
  // warning has to follow the banner directly, with no report section between them.
  EXPECT_EQ(out.rfind("korvex v0.23.4 (64-bit build)\n\nWARNING: Cannot read SievePrimes", 0), 0u)
      << out;
  EXPECT_EQ(out.find("Compile-time options"), std::string::npos);
  EXPECT_EQ(out.find("CUDA version info"), std::string::npos);
  EXPECT_EQ(out.find("CUDA device info"), std::string::npos);
  // This line has to appear even at verbosity 0, because start_up waits for it to end the run.
  EXPECT_NE(out.find("running a simple self-test...\n"), std::string::npos);
}

TEST(StartUpReport, ThreadsPerGridFollowsMultiprocessorsAndGridSize) {
  struct grid_case {
    int multiprocessors, grid_size, threads_per_grid;
  };
  // Each expected value is the multiprocessor count times 256, the THREADS_PER_BLOCK of the
  // report, times a power of two. For 20 at GridSize 3 that is 20 * 256 * 128 = 655360; one more
  // doubling would pass the 1048576 that 2 multiprocessors reach. For 600 at GridSize 0 a single
  // block each already gives 153600, more than the 131072 of one multiprocessor.
  const std::vector<grid_case> cases = {
      {20, 3, 655360}, {80, 0, 81920}, {600, 0, 153600}, {1, 0, 131072}};
  for (const auto& c : cases) {
    temp_dir dir;
    dir.write("korvex.ini",
              std::string(kDefaultIni) + "GridSize=" + std::to_string(c.grid_size) + "\n");
    // The file now holds two GridSize lines, the default and the appended one. The search finds
    // the earlier, and 11 is the length of "GridSize=3\n" with its line end, so the appended line
    // stays even when it also says 3.
    std::string ini = dir.read("korvex.ini");
    // the first GridSize line wins: drop the default one
    ini.erase(ini.find("GridSize=3\n"), 11);
    dir.write("korvex.ini", ini);
    const auto r =
        start_up(dir, {"-tf", "66362159", "64", "65"}, "mp=" + std::to_string(c.multiprocessors));
    EXPECT_NE(
        r.out.find("  threads per grid          " + std::to_string(c.threads_per_grid) + "\n"),
        std::string::npos)
        << "mp " << c.multiprocessors << " GridSize " << c.grid_size << "\n"
        << r.out;
  }
}

TEST(StartUpReport, DeviceRefusalsAndVersionChecks) {
  struct device_case {
    std::string device;
    std::vector<std::string> extra_args;
    std::string expected_tail;  // the end of stdout
    int exit_code;
  };
  // The tail shows how far start-up came. A bad device number stops it before the device section,
  // while compute capability 1.0 and 128 threads per block, fewer than the 256 needed, are refused
  // after that section. The runtime version has to equal 9.0, so 9010 fails; the driver only must
  // not be older, so 9010 passes.
  const std::vector<device_case> cases = {
      {"mp=2,cc=1.0",
       {},
       "  memory bus width:         0 bits\n"
       "Sorry, devices with compute capability 1.0 are not supported!\n",
       1},
      {"mp=2,threads=128",
       {},
       "  memory bus width:         0 bits\n"
       "\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n",
       1},
      {"mp=2",
       {"-d", "7"},
       "  CUDA driver version       9.0\ncudaSetDevice(7) failed\n"
       "  cudaGetLastError() returned 101: invalid device ordinal\n",
       1},
      {"mp=2,runtime=9010",
       {},
       "  CUDA driver version       9.0\n"
       "ERROR: CUDA runtime version must match the CUDA toolkit version "
       "used during compile!\n",
       1},
      {"mp=2,driver=8000",
       {},
       "  CUDA driver version       8.0\n"
       "ERROR: current CUDA driver version is lower than the CUDA toolkit "
       "version used during compile!\n"
       "       Please update your graphics driver.\n",
       1},
      {"mp=2,driver=9010", {}, "\nrunning a simple self-test...\n", -1},  // passes: killed there
      {"mp=2,cc=6.1", {}, "\nrunning a simple self-test...\n", -1},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    dir.write("korvex.ini", kDefaultIni);
    std::vector<std::string> args = c.extra_args;
    for (const char* a : {"-tf", "66362159", "64", "65"}) args.push_back(a);
    const auto r = start_up(dir, args, c.device);
    // Without this stop, an output shorter than the tail would make the unsigned subtraction below
    // wrap around, and substr would throw instead of showing the output.
    ASSERT_GE(r.out.size(), c.expected_tail.size()) << c.device << "\n" << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.expected_tail.size()), c.expected_tail)
        << c.device << "\n"
        << r.out;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.device;
  }
}

TEST(StartUpReport, CoresLinesOnlyForKnownComputeCapabilities) {
  temp_dir dir;
  dir.write("korvex.ini", kDefaultIni);
  const auto r = start_up(dir, {"-tf", "66362159", "64", "65"}, "mp=4,cc=2.1");
  // The total is cores per multiprocessor times multiprocessors: 48 * 4 = 192.
  EXPECT_NE(r.out.find("  CUDA cores per MP         48\n  CUDA cores - total        192\n"),
            std::string::npos)
      << r.out;
  // For these capabilities both cores lines are expected to be left out rather than printed with a
  // guessed number; the first of the two stands for both.
  for (const char* unknown : {"mp=4,cc=6.1", "mp=4,cc=7.5"})
    EXPECT_EQ(start_up(dir, {"-tf", "66362159", "64", "65"}, unknown).out.find("CUDA cores per MP"),
              std::string::npos)
        << unknown;
}
