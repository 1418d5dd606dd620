// The progress line: placeholders, header, line ends and long lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "core/run_record.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "output/output.h"
#include "output/progress.h"

namespace {

using korvex_test::scratch_cwd;
using korvex_test::stdout_capture;

// The tests render one progress line at a time from a run_record with fixed numbers and a fixed
// clock, and compare the captured console text exactly. The fixture fills the record; a test then
// changes the template, the mode or single fields before it calls print(). header_countdown in the
// record is the state that carries over from one line to the next: at zero the header is due, so
// tests that want the bare line set it to 5 first.
const char* const kHeader =
    "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait";
// The letters are the progress line's own placeholders, neither printf nor strftime conversions;
// the final %% gives the percent sign after the wait value.
const char* const kFormat = "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%";

// 21 December 2024, 02:53:07 in the test's time zone (UTC)
time_t fixed_time() {
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December. timegm reads the fields as UTC
  // whatever TZ says, so the result does not depend on the machine.
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 21;
  t.tm_hour = 2;
  t.tm_min = 53;
  t.tm_sec = 7;
  return timegm(&t);
}

class ProgressLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line shows local time, so the zone is pinned to UTC; tzset makes the C library take up
    // the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    progress_set_time_source(fixed_time);
    m = run_record{};
    std::snprintf(m.progress.progress_header, sizeof m.progress.progress_header, "%s", kHeader);
    std::snprintf(m.progress.progress_format, sizeof m.progress.progress_format, "%s", kFormat);
    // the state of the worked example: CPU sieve, class 100 of 960
    m.stage.mode = run_mode::normal;
    m.settings.print_mode = 0;
    // Of 960 classes, 100 are 10.4 percent, and 860 remain for the ETA.
    m.progress.classes_done = 100;
    m.progress.class_number = 7;
    // Milliseconds: 860 remaining classes at 5.2 s are 4472 s, shown as 1h14m.
    m.progress.class_time = 5200;
    // Also milliseconds: 3725 s is 1h02m05s, and %E drops the seconds.
    m.progress.total_time = 3725000;
    m.stage.exponent = 66362159;
    m.stage.bit_min = 70;
    m.stage.bit_max_current = 71;
    // Work of the whole stage, spread over 960 classes: 20.5 * 86400 / (960 * 5.2) = 354.81
    // GHz-days per day.
    m.progress.ghz_days = 20.5;
    m.progress.sieve_primes = 25000;
    // Differs from sieve_primes so that %s shows which source it took; with GPU sieving the
    // expected number is 82485, one below this setting.
    m.settings.gpu_sieve_primes = 82486;
    // Candidates per grid when the GPU sieves: 3 grids give 49152, shown as 0.05M.
    m.settings.gpu_sieve_process_size = 16384;
    // Candidates per grid when the CPU sieves: 20 grids give 20971520, shown as 20.97M, and over
    // 5.2 s a rate of 4.03 million per second.
    m.device.threads_per_grid = 1048576;
    m.progress.class_grids = 20;
    // Negative values are markers, not percentages: -1 is an unknown wait and -2 stands for GPU
    // sieving, which also changes the numbers behind %n, %r and %s. Both show n.a. for %W.
    m.progress.cpu_wait = 12.34f;
    std::snprintf(m.settings.v5_user_id, sizeof m.settings.v5_user_id, "%s", "alice");
    std::snprintf(m.settings.computer_id, sizeof m.settings.computer_id, "%s", "box");
  }
  // The time source is set outside the fixture object, so without this fixed_time would stay in
  // place for later tests.
  void TearDown() override { progress_set_time_source(nullptr); }

  // Each call captures just its own output, while the countdown in m.progress moves on, so
  // repeated calls act like successive lines of one run.
  std::string print() {
    stdout_capture capture;
    print_progress_line(&m.settings, &m.stage, m.device.threads_per_grid, &m.progress);
    return capture.text();
  }

  run_record m;
};

TEST_F(ProgressLine, WorkedExample) {
  EXPECT_EQ(print(), std::string(kHeader) + "\n" +
                         "Dec 21 02:53   10.4  1h14m | 66362159   70-71 |     354.81    25000   "
                         "12.34%\n");
  // The header's period is 20 lines and this line used one of them, so 19 more follow before the
  // next header.
  EXPECT_EQ(m.progress.header_countdown, 19);
}

struct placeholder_case {
  const char* name;
  const char* format;
  // Applied on top of the fixture's state; nullptr leaves that state as it is.
  std::function<void(run_record&)> change;
  std::string expected;  // the line without its end
  friend void PrintTo(const placeholder_case& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from ProgressLine.
class Placeholder : public ProgressLine, public ::testing::WithParamInterface<placeholder_case> {};

TEST_P(Placeholder, Expands) {
  const placeholder_case& c = GetParam();
  std::snprintf(m.progress.progress_format, sizeof m.progress.progress_format, "%s", c.format);
  m.progress.header_countdown = 5;
  // A std::function made from nullptr is empty, and calling it would throw.
  if (c.change) c.change(m);
  EXPECT_EQ(print(), c.expected + "\n");
}

// The lambda copies the member pointer and the value, so it stays valid after this helper returns,
// until the test runs it.
auto set_progress(auto member, auto value) {
  return [=](run_record& s) { s.progress.*member = value; };
}
auto set_stage(auto member, auto value) {
  return [=](run_record& s) { s.stage.*member = value; };
}
// The wait of -2 is what switches the line to GPU sieving; the grid count is then multiplied by
// gpu_sieve_process_size.
auto gpu_sieve(int grids) {
  return [=](run_record& s) {
    s.progress.cpu_wait = -2.0f;
    s.progress.class_grids = grids;
  };
}
// Puts the rate right at a change of format: 999989 grids give 999.989, still printed with two
// decimals as 999.99, while 999990 grids already give 1000.0.
auto cpu_rate(int grids) {  // threads_per_grid 1 and 1 ms: rate = grids / 1000
  return [=](run_record& s) {
    s.device.threads_per_grid = 1;
    s.progress.class_grids = grids;
    s.progress.class_time = 1;
  };
}

// Many cases sit on both sides of a switch in unit or precision. The choice is made before
// rounding: 999999 ms still gets two decimals and prints as 1000.00, and 61035 GPU grids,
// 999997440 candidates, print as 1000.00M. Elapsed time is cut, so 59999 ms is 0m59s, but the ETA
// is rounded: 860 * 0.251 s = 215.86 s gives 3m36s. At 250 ms per class or less no ETA is shown
// unless no class is left. Unknown placeholders and a lone final percent sign are copied
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placeholder,
    ::testing::Values(
        placeholder_case{"date", "%d", nullptr, "Dec 21"},
        placeholder_case{"time", "%T", nullptr, "02:53"},
        placeholder_case{"class_number", "%C", nullptr, "   7"},
        placeholder_case{"classes_done", "%c", nullptr, "100"},
        placeholder_case{"percent", "%p", nullptr, " 10.4"},
        placeholder_case{"percent_all", "%p", set_progress(&stage_progress::classes_done, 960),
                         "100.0"},
        placeholder_case{"ghz_days", "%g", nullptr, "  354.81"},
        placeholder_case{"ghz_days_selftest", "%g",
                         set_stage(&assignment_stage::mode, run_mode::selftest), "   n.a."},
        placeholder_case{"class_time", "%t", nullptr, " 5.200"},
        placeholder_case{"class_time_99999", "%t",
                         set_progress(&stage_progress::class_time, 99999ull), "99.999"},
        placeholder_case{"class_time_100000", "%t",
                         set_progress(&stage_progress::class_time, 100000ull), "100.00"},
        placeholder_case{"class_time_999999", "%t",
                         set_progress(&stage_progress::class_time, 999999ull), "1000.00"},
        placeholder_case{"class_time_1000000", "%t",
                         set_progress(&stage_progress::class_time, 1000000ull), "1000.0"},
        placeholder_case{"class_time_10000000", "%t",
                         set_progress(&stage_progress::class_time, 10000000ull), " 10000"},
        placeholder_case{"elapsed", "%E", nullptr, " 1h02m"},
        placeholder_case{"elapsed_0", "%E", set_progress(&stage_progress::total_time, 0ull),
                         " 0m00s"},
        placeholder_case{"elapsed_59s", "%E", set_progress(&stage_progress::total_time, 59999ull),
                         " 0m59s"},
        placeholder_case{"elapsed_below_hour", "%E",
                         set_progress(&stage_progress::total_time, 3599999ull), "59m59s"},
        placeholder_case{"elapsed_hour", "%E",
                         set_progress(&stage_progress::total_time, 3600000ull), " 1h00m"},
        placeholder_case{"elapsed_below_day", "%E",
                         set_progress(&stage_progress::total_time, 86399999ull), "23h59m"},
        placeholder_case{"elapsed_day", "%E",
                         set_progress(&stage_progress::total_time, 90000000ull), " 1d01h"},
        placeholder_case{"elapsed_100_days", "%E",
                         set_progress(&stage_progress::total_time, 8640000000ull), "100d00h"},
        placeholder_case{"elapsed_selftest", "%E",
                         set_stage(&assignment_stage::mode, run_mode::selftest), "  n.a."},
        placeholder_case{"eta", "%e", nullptr, " 1h14m"},
        placeholder_case{"eta_250ms", "%e", set_progress(&stage_progress::class_time, 250ull),
                         "  n.a."},
        placeholder_case{"eta_251ms", "%e", set_progress(&stage_progress::class_time, 251ull),
                         " 3m36s"},
        placeholder_case{"eta_done", "%e", set_progress(&stage_progress::classes_done, 960),
                         " 0m00s"},
        placeholder_case{"eta_selftest", "%e",
                         set_stage(&assignment_stage::mode, run_mode::selftest), "  n.a."},
        placeholder_case{"candidates_cpu", "%n", nullptr, " 20.97M"},
        placeholder_case{"candidates_cpu_below_g", "%n",
                         set_progress(&stage_progress::class_grids, 953), "999.29M"},
        placeholder_case{"candidates_cpu_g", "%n", set_progress(&stage_progress::class_grids, 954),
                         "  1.00G"},
        placeholder_case{"candidates_cpu_huge", "%n",
                         set_progress(&stage_progress::class_grids, 2000000000), "2097152.00G"},
        placeholder_case{"candidates_gpu", "%n", gpu_sieve(3), "  0.05M"},
        placeholder_case{"candidates_gpu_below_g", "%n", gpu_sieve(61035), "1000.00M"},
        placeholder_case{"candidates_gpu_g", "%n", gpu_sieve(61036), "  1.00G"},
        placeholder_case{"rate_cpu", "%r", nullptr, "  4.03"},
        placeholder_case{"rate_gpu", "%r", gpu_sieve(3000), "  9.45"},
        placeholder_case{"rate_999_98", "%r", cpu_rate(999980), "999.98"},
        placeholder_case{"rate_999_989", "%r", cpu_rate(999989), "999.99"},
        placeholder_case{"rate_999_99", "%r", cpu_rate(999990), "1000.0"},
        placeholder_case{"rate_huge", "%r", set_progress(&stage_progress::class_grids, 2000000000),
                         "403298461.5"},
        placeholder_case{"sieve_cpu", "%s", nullptr, "  25000"},
        placeholder_case{"sieve_gpu", "%s", gpu_sieve(3), "  82485"},
        placeholder_case{"wait", "%W", nullptr, " 12.34"},
        placeholder_case{"wait_zero", "%W", set_progress(&stage_progress::cpu_wait, 0.0f),
                         "  0.00"},
        placeholder_case{"wait_unknown", "%W", set_progress(&stage_progress::cpu_wait, -1.0f),
                         "  n.a."},
        placeholder_case{"wait_gpu", "%W", gpu_sieve(3), "  n.a."},
        placeholder_case{"fixed", "%w", nullptr, "(n.a.)"},
        placeholder_case{"exponent", "%M", nullptr, "66362159  "},
        placeholder_case{"exponent_short", "[%M]", set_stage(&assignment_stage::exponent, 1234u),
                         "[1234      ]"},
        placeholder_case{"bit_levels", "%l-%u", nullptr, "70-71"},
        placeholder_case{"bit_min_9", "%l", set_stage(&assignment_stage::bit_min, 9), " 9"},
        placeholder_case{"ids", "%U/%H", nullptr, "alice/box"},
        placeholder_case{"empty_id", "[%U]", [](run_record& s) { s.settings.v5_user_id[0] = '\0'; },
                         "[]"},
        placeholder_case{"percent_sign", "%%", nullptr, "%"},
        placeholder_case{"percent_then_unknown", "%%%x", nullptr, "%%x"},
        placeholder_case{"unknown", "%q%Z", nullptr, "%q%Z"},
        placeholder_case{"trailing_percent", "abc%", nullptr, "abc%"},
        placeholder_case{"only_percent", "%", nullptr, "%"},
        placeholder_case{"empty_template", "", nullptr, ""},
        placeholder_case{"printf_conversions_are_not_used", "%x%i%f%n%s%%s", nullptr,
                         "%x%i%f 20.97M  25000%s"}),
    [](const auto& info) { return std::string(info.param.name); });

struct line_end_case {
  int mode;
  int print_mode;
  std::string end;
};

// With print_mode 1 a mode 0 line ends in a carriage return, so the next one overwrites it, while
// a mode 2 line gets no end at all.
TEST_F(ProgressLine, LineEndDependsOnModeAndPrintMode) {
  for (const line_end_case& c : {line_end_case{0, 0, "\n"}, line_end_case{0, 1, "\r"},
                                 line_end_case{2, 0, "\n"}, line_end_case{2, 1, ""}}) {
    m.stage.mode = static_cast<run_mode>(c.mode);
    m.settings.print_mode = c.print_mode;
    // Set again on each pass, because every printed line may count it down and a header would
    // spoil the comparison.
    m.progress.header_countdown = 5;
    std::snprintf(m.progress.progress_format, sizeof m.progress.progress_format, "%s", "x");
    EXPECT_EQ(print(), "x" + c.end) << "mode " << c.mode << " print_mode " << c.print_mode;
  }
}

TEST_F(ProgressLine, QuietSelftestPrintsNothing) {
  m.stage.mode = run_mode::quiet_selftest;
  EXPECT_EQ(print(), "");
  // The header is skipped too and its countdown is untouched, so a quiet line does not use up a
  // place in the header's period.
  EXPECT_EQ(m.progress.header_countdown, 0);
}

TEST_F(ProgressLine, FullModeRepeatsHeaderEveryTwentyLines) {
  std::snprintf(m.progress.progress_format, sizeof m.progress.progress_format, "%s", "line");
  std::string expected;
  for (int line = 1; line <= 45; ++line) {
    if (line % 20 == 1) expected += std::string(kHeader) + "\n";
    expected += "line\n";
  }
  std::string out;
  for (int line = 1; line <= 45; ++line) out += print();
  EXPECT_EQ(out, expected);
}

// Lines that overwrite each other never scroll the header away, so 45 lines, more than two periods
// of full mode, still show it once.
TEST_F(ProgressLine, CompactModePrintsHeaderOnce) {
  m.settings.print_mode = 1;
  std::snprintf(m.progress.progress_format, sizeof m.progress.progress_format, "%s", "line");
  std::string out;
  for (int line = 1; line <= 45; ++line) out += print();
  std::string expected = std::string(kHeader) + "\n";
  for (int line = 1; line <= 45; ++line) expected += "line\r";
  EXPECT_EQ(out, expected);
}

TEST_F(ProgressLine, HeaderIsNeverAFormat) {
  // Passed to printf as a format, this text would read arguments that do not exist and %n would
  // write through one. Even %% must come out as two characters.
  std::snprintf(m.progress.progress_header, sizeof m.progress.progress_header, "%s", "%s %n %d %%");
  std::snprintf(m.progress.progress_format, sizeof m.progress.progress_format, "%s", "x");
  EXPECT_EQ(print(), "%s %n %d %%\nx\n");
}

TEST_F(ProgressLine, LongLineIsPrintedWhole) {
  // Must come before the log is opened, so that korvex.log is created in the scratch directory.
  scratch_cwd cwd;
  m.settings.logging = 1;
  ASSERT_EQ(open_log_file(&m.settings), 0);
  m.settings.print_mode = 1;
  m.progress.header_countdown = 5;
  std::string tpl, expected;
  // Each group is 5 template characters and expands to 17: 6 for %w, the bar, and 10 for the
  // padded exponent. Sixty groups make 300 characters, more than the line uses.
  for (int i = 0; i < 60; ++i) {
    tpl += "%w|%M";
    expected += "(n.a.)|66362159  ";
  }
  std::snprintf(m.progress.progress_format, sizeof m.progress.progress_format, "%s", tpl.c_str());
  // The 250 characters that count hold 50 whole groups, so the line is 850 characters long, far
  // more than its template, and none may be lost on the console or in the log.
  EXPECT_EQ(print(), expected.substr(0, 50 * 17) + "\r");  // 250 template characters
  close_log_file(&m.settings);
  EXPECT_EQ(cwd.dir().read("korvex.log"), expected.substr(0, 50 * 17) + "\n");
}

TEST_F(ProgressLine, OnlyTheFirst250TemplateCharactersCount) {
  // memset writes no terminator, so it is set by hand at index 255. The template is then 255
  // characters long, and the last five must not appear.
  std::memset(m.progress.progress_format, 'a', 255);
  m.progress.progress_format[255] = '\0';
  m.progress.header_countdown = 5;
  EXPECT_EQ(print(), std::string(250, 'a') + "\n");
}

}  // namespace
