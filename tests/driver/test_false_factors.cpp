// A device that reports numbers that are not factors (the CPU device's
// fail_result fault): the host's check keeps them out of every file, the
// class runs again, three of them end the run, and the self-test fails.
#include <gtest/gtest.h>

#include <regex>

#include "support/process.h"

using korvex_test::run_options;
using korvex_test::run_program;
using korvex_test::temp_dir;

namespace {

// M45247207 has one factor below 2^45: 24374851399729 (k = 269352). The
// corrupted report is the q of the next k of its class.
const char* kAssignment = "Factor=45247207,1,45\n";
const char* kFalseQ = "23956767207049";
const char* kFalseLine =
    "ERROR: the device reported a number that is not a factor: M45247207, q = 23956767207049, "
    "kernel 75bit_mul32_gs, device 0 (";

korvex_test::run_result run_in(const temp_dir& dir, const std::string& device_faults,
                               const std::string& ini_extra = "") {
  dir.write("worktodo.txt", kAssignment);
  dir.write("korvex.ini", "StopAfterFactor=1\nCheckpoints=1\n" + ini_extra);
  run_options o;
  o.cwd = dir.path();
  o.env["KORVEX_CPU_DEVICE"] = "mp=2" + device_faults;
  o.timeout_seconds = 240;
  return run_program(o);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A run without faults; its self-test's factor reports come first, so the
// first report of the work has the number of self-test cases the CPU fast
// kernels passed as its index.
struct baseline {
  int selftest_reports = -1;
  std::string results, json;
};

baseline run_baseline() {
  temp_dir dir;
  const auto r = run_in(dir, "");
  baseline b;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::smatch m;
  // the fault is injected into the CPU fast kernels' reports only; these runs
  // name flavour=fast, so every successful self-test case is one such report
  if (std::regex_search(r.out, m,
                        std::regex("  CPU fast kernels +([0-9]+) of [0-9]+ successful\n")) ||
      std::regex_search(r.out, m, std::regex("  successful tests +([0-9]+)\n")))
    b.selftest_reports = std::stoi(m[1]);
  b.results = dir.read("results.txt");
  b.json = dir.read("results.json.txt");
  EXPECT_NE(b.results.find("M45247207 has a factor: 24374851399729"), std::string::npos)
      << b.results;
  return b;
}

// JSON records carry the time of writing
std::string without_timestamps(const std::string& json) {
  return std::regex_replace(json, std::regex("\"timestamp\":\"[^\"]*\""), "\"timestamp\":\"\"");
}

}  // namespace

TEST(FalseFactors, ACorruptedReportIsNeverWrittenAndTheClassRunsAgain) {
  const baseline b = run_baseline();
  ASSERT_GT(b.selftest_reports, 0);
  temp_dir dir;
  const auto r = run_in(dir, ",fail_result=" + std::to_string(b.selftest_reports));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("self-test PASSED!"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, kFalseLine), 1) << r.out;
  EXPECT_NE(r.out.find("this points to a hardware or driver fault\nrunning class 1392 of "
                       "M45247207 again\n"),
            std::string::npos)
      << r.out;
  // the true factor is found when the class runs again; the stage is recorded
  // exactly as without the fault, and StopAfterFactor saw one factor, not two
  EXPECT_EQ(dir.read("results.txt"), b.results);
  EXPECT_EQ(without_timestamps(dir.read("results.json.txt")), without_timestamps(b.json));
  EXPECT_EQ(count(r.out, "M45247207 has a factor: "), 1) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_FALSE(dir.exists("M45247207.ckp"));
}

TEST(FalseFactors, ThreeFalseReportsEndTheRunWithCodeOne) {
  const baseline b = run_baseline();
  ASSERT_GT(b.selftest_reports, 0);
  temp_dir dir;
  const auto r =
      run_in(dir, ",fail_result=" + std::to_string(b.selftest_reports) + ",fail_result_count=3");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(count(r.out, kFalseLine), 3) << r.out;
  EXPECT_EQ(count(r.out, "running class 1392 of M45247207 again\n"), 2) << r.out;
  EXPECT_NE(r.out.find("ERROR: the device reported 3 numbers that are not factors, stopping"),
            std::string::npos)
      << r.out;
  // nothing recorded, the assignment stays
  EXPECT_EQ(dir.read("results.txt").find(kFalseQ), std::string::npos);
  EXPECT_EQ(dir.read("results.txt").find("M45247207"), std::string::npos)
      << dir.read("results.txt");
  EXPECT_EQ(dir.read("results.json.txt"), "");
  EXPECT_EQ(dir.read("worktodo.txt"), kAssignment);
}

TEST(FalseFactors, TheSelfTestFailsOnACorruptedReport) {
  const baseline b = run_baseline();
  ASSERT_GT(b.selftest_reports, 0);
  // the last report of the start-up self-test
  temp_dir dir;
  const auto r = run_in(dir, ",fail_result=" + std::to_string(b.selftest_reports - 1));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: the device reported a number that is not a factor: "),
            std::string::npos)
      << r.out;
  // the self-test shows what the device reported
  EXPECT_NE(r.out.find("  wrong factor reported     1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("self-test FAILED!"), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("results.txt"), "");
  EXPECT_EQ(dir.read("worktodo.txt"), kAssignment);
}
