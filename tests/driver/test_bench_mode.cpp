// korvex -bench on the CPU device: the quick grid with the GPU sieve and with
// the CPU sieve, a stop by SIGINT, and nothing left in the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/source_files.h"

using korvex_test::run_options;
using korvex_test::run_program;
using korvex_test::signal_action;
using korvex_test::temp_dir;

namespace {

std::vector<std::string> folder_entries(const temp_dir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct bench_output {
  korvex_test::run_result run;
  double seconds = 0;
  std::vector<std::string> progress;        // "bench  N: <setting>: ..." lines
  std::vector<std::string> table;           // rows after the table header
  std::vector<double> figures;              // GHz-d/day per measured row
  std::string suggested;                    // the lines after "fastest ..."
};

bench_output run_bench(const temp_dir& dir, const std::vector<std::string>& args,
                       std::vector<signal_action> signals = {}) {
  run_options o;
  o.args = args;
  o.cwd = dir.path();
  o.env["KORVEX_CPU_DEVICE"] = "mp=2";
  o.signals = std::move(signals);
  o.timeout_seconds = 200;
  bench_output b;
  const auto start = std::chrono::steady_clock::now();
  b.run = run_program(o);
  b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::istringstream lines(b.run.out);
  std::string line;
  enum { before, table, after_table, suggestion } part = before;
  while (std::getline(lines, line)) {
    if (line.rfind("bench ", 0) == 0) b.progress.push_back(line);
    if (line.find("GHz-d/day") != std::string::npos && line.rfind("  ", 0) == 0) {
      part = table;
      continue;
    }
    if (part == table) {
      if (line.empty()) {
        part = after_table;
        continue;
      }
      b.table.push_back(line);
      std::smatch m;
      if (std::regex_search(line, m, std::regex("([0-9]+\\.[0-9]{2})$")))
        b.figures.push_back(std::stod(m[1]));
    } else if (part == after_table && line.rfind("fastest (", 0) == 0) {
      part = suggestion;
    } else if (part == suggestion) {
      b.suggested += line + "\n";
    }
  }
  return b;
}

// the figure of the fastest row, as the "fastest (...)" line states it
double stated_best(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("fastest \\(([0-9.]+) GHz-d/day\\)"))) return -1;
  return std::stod(m[1]);
}

}  // namespace

TEST(BenchMode, QuickWithTheGpuSieveUnderTwentySecondsLeavingNothing) {
  temp_dir dir;
  dir.write("korvex.ini", korvex_test::source_file("korvex.ini"));
  const std::string work = "Factor=66362159,70,71\n";
  dir.write("worktodo.txt", work);
  const auto b = run_bench(dir, {"-bench", "quick"});
  const std::string& out = b.run.out;
  EXPECT_EQ(b.run.exit_code, 0) << out;
  EXPECT_LT(b.seconds, 20.0);
  EXPECT_NE(out.find("benchmark of kernel \"barrett76_mul32_gs\" at M66362159 from 2^70 to 2^71"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_EQ(out.find("self-test"), std::string::npos) << out;  // no start-up self-test
  // the settings in use first, then one line per setting and a row for each
  ASSERT_GE(b.progress.size(), 5u) << out;
  EXPECT_EQ(b.progress[0].rfind(
                "bench  1: GPUSievePrimes=82486 GPUSieveSize=2047 GPUSieveProcessSize=16: ", 0),
            0u)
      << out;
  EXPECT_EQ(b.table.size(), b.progress.size()) << out;
  ASSERT_FALSE(b.figures.empty());
  const double best = *std::max_element(b.figures.begin(), b.figures.end());
  EXPECT_GT(best, 0);
  EXPECT_NEAR(stated_best(out), best, 0.006) << out;
  // the suggested lines are those of the fastest row
  std::smatch m;
  ASSERT_TRUE(std::regex_match(b.suggested, m,
                               std::regex("SieveOnGPU=1\nGPUSievePrimes=([0-9]+)\nGPUSieveSize=([0-"
                                          "9]+)\nGPUSieveProcessSize=([0-9]+)\n")))
      << b.suggested;
  const std::string row_start = std::string(16 - m[1].length(), ' ') + m[1].str();
  bool found = false;
  for (size_t i = 0; i < b.table.size(); ++i)
    if (b.figures.size() == b.table.size() && b.figures[i] == best)
      found = b.table[i].rfind(row_start, 0) == 0 &&
              b.table[i].find(" " + m[2].str() + " Mib") != std::string::npos &&
              b.table[i].find(" " + m[3].str() + " Kib") != std::string::npos;
  EXPECT_TRUE(found) << out;
  // the work file is neither worked on nor rewritten
  EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"korvex.ini", "worktodo.txt"}));
  EXPECT_EQ(dir.read("worktodo.txt"), work);
}

TEST(BenchMode, CpuSieveGridAndItsLinesAreAcceptedSettings) {
  temp_dir dir;
  dir.write("korvex.ini", "SieveOnGPU=0\n" + korvex_test::source_file("korvex.ini"));
  const auto b = run_bench(dir, {"-bench", "quick", "-tf", "66362159", "64", "65"});
  const std::string& out = b.run.out;
  EXPECT_EQ(b.run.exit_code, 0) << out;
  EXPECT_NE(out.find("at M66362159 from 2^64 to 2^65"), std::string::npos) << out;
  ASSERT_GE(b.progress.size(), 4u) << out;
  EXPECT_EQ(b.progress[0].rfind("bench  1: SievePrimes=25000 NumStreams=3 GridSize=3: ", 0), 0u)
      << out;
  EXPECT_EQ(b.table.size(), b.progress.size());
  ASSERT_EQ(b.suggested.rfind("SieveOnGPU=0\nSievePrimes=", 0), 0u) << out;
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"korvex.ini"});

  // korvex accepts the suggested lines without a warning
  temp_dir next;
  next.write("korvex.ini", b.suggested + korvex_test::source_file("korvex.ini"));
  run_options o;
  o.args = {"-tf", "66362159", "64", "65"};
  o.cwd = next.path();
  o.env["KORVEX_CPU_DEVICE"] = "mp=2";
  o.signals = {signal_action{"running a simple self-test...\n", SIGKILL}};
  const auto started = run_program(o);
  EXPECT_EQ(started.out.find("WARNING"), std::string::npos) << started.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(b.suggested, m, std::regex("NumStreams=([0-9]+)\n")));
  EXPECT_NE(started.out.find("  NumStreams                " + m[1].str() + "\n"),
            std::string::npos)
      << started.out;
}

TEST(BenchMode, SigintEndsItWithWhatItMeasured) {
  temp_dir dir;
  dir.write("korvex.ini", korvex_test::source_file("korvex.ini"));
  const auto b = run_bench(dir, {"-bench"}, {signal_action{"bench  2: ", SIGINT}});
  const std::string& out = b.run.out;
  EXPECT_EQ(b.run.exit_code, 0) << out;
  EXPECT_NE(out.find("received signal \"SIGINT\""), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\nstopped: ([0-9]+) setting\\(s\\) measured\n")))
      << out;
  const size_t measured = std::stoul(m[1]);
  EXPECT_GE(measured, 2u);
  EXPECT_LE(measured, 3u);  // the stop comes within a setting
  EXPECT_EQ(b.progress.size(), measured);
  EXPECT_EQ(b.table.size(), measured);
  EXPECT_NE(b.suggested.find("GPUSievePrimes="), std::string::npos) << out;
  EXPECT_LT(b.seconds, 40.0);
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"korvex.ini"});
}
