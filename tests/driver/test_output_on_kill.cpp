// Output that survives a kill: with stdout in a file (nohup, a service), each
// line is there as soon as korvex prints it, and korvex.log has it too.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/process.h"

using korvex_test::run_options;
using korvex_test::run_program;
using korvex_test::temp_dir;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(OutputOnKill, AKilledRunKeepsEveryLinePrintedBeforeTheKill) {
  temp_dir dir;
  dir.write("korvex.ini", "Logging=1\n");
  // A shell starts korvex with its output in a file and kills it with
  // SIGKILL once the file shows the kernel line of the stage, or after 20 s
  // (times a slower build's KORVEX_TEST_TIME_SCALE). The first class of this
  // stage takes far longer than that, and nothing flushes the output before
  // it ends.
  run_options o;
  o.program = "/bin/sh";
  o.args = {"-c",
            "s=${KORVEX_TEST_TIME_SCALE:-1}; s=${s%%.*}; [ \"${s:-0}\" -ge 1 ] 2>/dev/null || s=1;"
            "limit=$((200 * s));"
            "\"$0\" -tf 66362159 73 74 > out.txt 2>&1 & pid=$!; n=0;"
            "while ! grep -q 'Using GPU kernel' out.txt && [ $n -lt $limit ]; do"
            "  sleep 0.1; n=$((n+1)); done;"
            "kill -9 $pid; wait $pid; [ $n -lt $limit ] || echo 'timed out'",
            korvex_test::korvex_binary()};
  o.cwd = dir.path();
  o.env["KORVEX_CPU_DEVICE"] = "mp=2";
  const auto r = run_program(o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.find("timed out"), std::string::npos) << "the kernel line never reached the file";

  const std::string out = dir.read("out.txt");
  EXPECT_NE(out.find("korvex v0.23.4"), std::string::npos) << out;
  EXPECT_NE(out.find("self-test PASSED!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Starting trial factoring M66362159 from 2^73 to 2^74"), std::string::npos)
      << out;
  // the log holds the same lines in the same order, the kernel line included
  const std::vector<std::string> logged = lines_of(dir.read("korvex.log"));
  const std::vector<std::string> shown = lines_of(out);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().rfind("Using GPU kernel", 0), 0u) << logged.back();
  size_t at = 0;
  for (const std::string& line : logged) {
    while (at < shown.size() && shown[at] != line) ++at;
    ASSERT_LT(at, shown.size()) << "logged but not in the output file: " << line;
    ++at;
  }
}
