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

struct bench_row {
  double figure, low, high;
};

struct bench_output {
  korvex_test::run_result run;
  double seconds = 0;
  std::vector<std::string> progress;  // "bench  N: <setting>: ..." lines
  std::vector<std::string> table;     // rows after the table header
  std::vector<bench_row> figures;     // GHz-d/day, low, high per measured row
  bool in_use_line = false;           // "settings in use: ..."
  bench_row in_use{};                 // its figure and spread
  bool keep = false;                  // "no setting is faster ..."
  bench_row recommended{};            // "faster beyond the spread: ..."
  std::string suggested;              // the lines after it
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
  const std::regex figures(" ([0-9]+\\.[0-9]{2}) +([0-9]+\\.[0-9]{2}) +([0-9]+\\.[0-9]{2})$");
  const std::regex spread("([0-9.]+) GHz-d/day \\(([0-9.]+)-([0-9.]+)");
  std::smatch m;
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
      if (std::regex_search(line, m, figures))
        b.figures.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3])});
    } else if (part == after_table && line.rfind("settings in use: ", 0) == 0 &&
               std::regex_search(line, m, spread)) {
      b.in_use_line = true;
      b.in_use = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
    } else if (part == after_table && line.rfind("no setting is faster", 0) == 0) {
      b.keep = true;
    } else if (part == after_table && line.rfind("faster beyond the spread: ", 0) == 0 &&
               std::regex_search(line, m, spread)) {
      b.recommended = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3])};
      part = suggestion;
    } else if (part == suggestion) {
      b.suggested += line + "\n";
    }
  }
  return b;
}

// What every finished benchmark states: the settings in use measured first
// and last, and a recommendation only of a row whose spread lies above theirs.
void expect_conclusion(const bench_output& b) {
  const std::string& out = b.run.out;
  ASSERT_TRUE(b.in_use_line) << out;
  EXPECT_LE(b.in_use.low, b.in_use.figure);
  EXPECT_GE(b.in_use.high, b.in_use.figure);
  EXPECT_NE(b.keep, !b.suggested.empty()) << out;  // one conclusion or the other
  if (b.keep) return;
  EXPECT_GT(b.recommended.low, b.in_use.high) << out;
  bool listed = false;
  for (const bench_row& r : b.figures)
    listed |= r.figure == b.recommended.figure && r.low == b.recommended.low;
  EXPECT_TRUE(listed) << out;
}

}  // namespace

TEST(BenchMode, QuickWithTheGpuSieveWithinTwoMinutesLeavingNothing) {
  temp_dir dir;
  dir.write("korvex.ini", korvex_test::source_file("korvex.ini"));
  const std::string work = "Factor=66362159,70,71\n";
  dir.write("worktodo.txt", work);
  const auto b = run_bench(dir, {"-bench", "quick"});
  const std::string& out = b.run.out;
  EXPECT_EQ(b.run.exit_code, 0) << out;
  // about 35 s alone on 2 cores (parts of 0.5 s whatever the device's speed);
  // 63 s beside a parallel test run
  EXPECT_LT(b.seconds, 120.0);
  EXPECT_NE(out.find("benchmark of kernel \"barrett76_mul32_gs\" at M66362159 from 2^70 to 2^71"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_EQ(out.find("self-test"), std::string::npos) << out;  // no start-up self-test
  // the settings in use first and last, one line per setting and a row for each
  const std::string in_use = "GPUSievePrimes=82486 GPUSieveSize=2047 GPUSieveProcessSize=16: ";
  ASSERT_GE(b.progress.size(), 5u) << out;
  EXPECT_EQ(b.progress.front().rfind("bench  1: " + in_use, 0), 0u) << out;
  EXPECT_NE(b.progress.back().find(": " + in_use), std::string::npos) << out;
  EXPECT_EQ(b.table.size(), b.progress.size()) << out;
  ASSERT_EQ(b.figures.size(), b.table.size()) << out;
  for (const bench_row& r : b.figures) {
    EXPECT_GT(r.low, 0) << out;
    EXPECT_LE(r.low, r.figure) << out;
    EXPECT_LE(r.figure, r.high) << out;
  }
  expect_conclusion(b);
  if (!b.suggested.empty()) {
    // the suggested lines are those of the recommended row
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(b.suggested, m,
                         std::regex("SieveOnGPU=1\nGPUSievePrimes=([0-9]+)\nGPUSieveSize=([0-"
                                    "9]+)\nGPUSieveProcessSize=([0-9]+)\n")))
        << b.suggested;
    const std::string row_start = std::string(16 - m[1].length(), ' ') + m[1].str();
    bool found = false;
    for (size_t i = 0; i < b.table.size(); ++i)
      if (b.figures[i].figure == b.recommended.figure)
        found |= b.table[i].rfind(row_start, 0) == 0 &&
                 b.table[i].find(" " + m[2].str() + " Mib") != std::string::npos &&
                 b.table[i].find(" " + m[3].str() + " Kib") != std::string::npos;
    EXPECT_TRUE(found) << out;
  }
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
  expect_conclusion(b);
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"korvex.ini"});

  // korvex accepts the lines it suggests without a warning: those printed,
  // or, when it keeps the settings, the same lines of the fastest row
  std::string suggested = b.suggested;
  if (suggested.empty()) {
    size_t best = 0;
    for (size_t i = 0; i < b.figures.size(); ++i)
      if (b.figures[i].figure > b.figures[best].figure) best = i;
    std::smatch row;
    ASSERT_TRUE(
        std::regex_search(b.table[best], row, std::regex("^ +([0-9]+) +([0-9]+) +([0-9]+) ")))
        << b.table[best];
    suggested = "SieveOnGPU=0\nSievePrimes=" + row[1].str() +
                "\nSievePrimesAdjust=0\nNumStreams=" + row[2].str() + "\nGridSize=" + row[3].str() +
                "\n";
  }
  ASSERT_EQ(suggested.rfind("SieveOnGPU=0\nSievePrimes=", 0), 0u) << out;
  temp_dir next;
  next.write("korvex.ini", suggested + korvex_test::source_file("korvex.ini"));
  run_options o;
  o.args = {"-tf", "66362159", "64", "65"};
  o.cwd = next.path();
  o.env["KORVEX_CPU_DEVICE"] = "mp=2";
  o.signals = {signal_action{"running a simple self-test...\n", SIGKILL}};
  const auto started = run_program(o);
  EXPECT_EQ(started.out.find("WARNING"), std::string::npos) << started.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(suggested, m, std::regex("NumStreams=([0-9]+)\n")));
  EXPECT_NE(started.out.find("  NumStreams                " + m[1].str() + "\n"), std::string::npos)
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
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("\nstopped: ([0-9]+) setting\\(s\\) measured\n")))
      << out;
  const size_t measured = std::stoul(m[1]);
  EXPECT_GE(measured, 2u);
  EXPECT_LE(measured, 3u);  // the stop comes within a setting
  EXPECT_EQ(b.progress.size(), measured);
  EXPECT_EQ(b.table.size(), measured);
  // a conclusion from what was measured, against the settings in use measured once
  expect_conclusion(b);
  EXPECT_LT(b.seconds, 120.0);
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"korvex.ini"});
}
