// Factor lines and result records: console text, results.txt lines, and JSON
// lines checked by Python's json parser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_record.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "output/results.h"

namespace {

using korvex_test::scratch_cwd;
using korvex_test::stdout_capture;

#if defined(__linux__) && defined(__x86_64__)
// Defined just for x86-64 Linux, because the os member of a JSON line depends on the build
// platform. The full comparisons that need this text sit under the same condition; elsewhere the
// tests still check that the line parses.
const char* const kOs = "\"os\":{\"os\":\"Linux\",\"architecture\":\"x86_64\"}";
#endif

// The line ends are dropped, and a final newline does not add an empty element: "a\nb\n" gives two
// lines and empty text gives none. So size() is the number of lines, but a last line that lacks
// its newline is counted too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line of `path` parsed by Python's json module and printed back compact,
// keys in their order; the time stamp must be UTC within two minutes of now
// and is printed as "TS". A line that is not valid JSON makes Python fail.
std::string parsed_json_lines(const std::string& path, int* status) {
  // Splitting at '\n' and dropping the last piece means that text after the final newline is not
  // checked or printed, so a record without its line end shows up as a missing output line.
  // OrderedDict keeps the member order for the comparison. A stamp that is too far off stays as it
  // is and then fails to match "TS"; one with another layout raises an exception and gives a
  // nonzero status.
  const char* script =
      "import collections, datetime, json, sys\n"
      "now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)\n"
      "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
      "    o = json.loads(line, object_pairs_hook=collections.OrderedDict)\n"
      "    t = datetime.datetime.strptime(o['timestamp'], '%Y-%m-%d %H:%M:%S')\n"
      "    if abs((now - t).total_seconds()) < 120: o['timestamp'] = 'TS'\n"
      "    print(json.dumps(o, separators=(',', ':')))\n";
  // The script goes to the current directory under a relative name, and the command below finds it
  // there. The path is put between single quotes, so it must not contain one itself.
  FILE* f = std::fopen("check_json.py", "w");
  std::fputs(script, f);
  std::fclose(f);
  const std::string command = "python3 check_json.py '" + path + "'";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  // Python's output is read to its end before pclose, which waits for the process; the status is a
  // wait status, and 0 means that Python exited with code 0.
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

// "[Sat Dec 21 02:53:07 2024]" within two minutes of now, in UTC
bool is_utc_stamp_line(const std::string& line) {
  // The pattern fixes the exact layout, including both brackets and a day padded with a blank,
  // because strptime alone is lenient about blanks and ignores what follows the part it parsed.
  static const std::regex layout(
      R"(\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4}\])");
  if (!std::regex_match(line, layout)) return false;
  tm t{};
  // Parsing starts after the opening bracket and stops before the closing one. timegm then reads
  // the fields as UTC, so a stamp written in local time is off by the zone's offset and fails the
  // two-minute check.
  if (strptime(line.c_str() + 1, "%a %b %d %H:%M:%S %Y", &t) == nullptr) return false;
  const double off = std::difftime(timegm(&t), std::time(nullptr));
  return off > -120 && off < 120;
}

// Holds the state the record tests share: a run_record with known values and a working directory
// for the output files. Tests change m first and then call the report functions, which take its
// parts by pointer.
class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record starts from its defaults and nothing here sets the output file names, so the
    // tests rely on those defaults being results.txt and results.json.txt.
    m = run_record{};
    m.stage.mode = run_mode::normal;
    m.stage.exponent = 66362159;
    m.stage.bit_min = 70;
    m.stage.bit_max_current = 71;
    // With 960 classes done the range counts as complete; the cases for partial work lower this to
    // 100.
    m.progress.classes_done = 960;
    m.settings.stop_after_factor = 1;
    std::snprintf(m.progress.kernel_name, sizeof m.progress.kernel_name, "%s",
                  "barrett76_mul32_gs");
  }
  std::string file(const char* name) const { return cwd.dir().read(name); }
  bool exists(const char* name) const { return cwd.dir().exists(name); }
  // The size has to be passed in because a char pointer no longer knows its array length. Text
  // that is too long is cut to size - 1 characters and still terminated, so an expected value
  // built from the uncut text would then fail to match.
  static void set_text(char* field, size_t size, const std::string& text) {
    std::snprintf(field, size, "%s", text.c_str());
  }
  void set_ids(const std::string& user, const std::string& computer) {
    set_text(m.settings.v5_user_id, sizeof m.settings.v5_user_id, user);
    set_text(m.settings.computer_id, sizeof m.settings.computer_id, computer);
  }
  std::string json(int* status) {
    return parsed_json_lines(cwd.dir().file("results.json.txt"), status);
  }
  // what the class loop does with the factor lines of a class; 0 or an errno value
  int write_factor_lines() {
    // report_factor leaves its lines in the settings and they are fetched here as one piece for
    // the results file. The self-test modes give an empty piece; returning early then keeps the
    // write from being attempted, which the cases expecting no file depend on.
    const results_piece lines = take_factor_lines(&m.settings);
    EXPECT_EQ(lines.file, m.settings.resultfile);
    return lines.bytes.empty() ? 0 : results_piece_write(lines);
  }

  // A member, so it is in place before SetUp runs and stays until the test body is over; the
  // relative file names used by the code under test resolve inside it.
  scratch_cwd cwd;
  run_record m;
};

// One call of report_factor with its expected output. A null change keeps the fixture's values; n
// is the zero-based number of the factor, so 0 is the first one found.
struct factor_case {
  const char* name;
  std::function<void(run_record&)> change;
  int n;
  std::string console;
  std::string results;  // results.txt; "-" when it must not exist
  // Found by googletest through argument-dependent lookup, so a failing case is printed by its
  // name and not as a dump of the object's bytes.
  friend void PrintTo(const factor_case& c, std::ostream* os) { *os << c.name; }
};

class FactorLine : public Results, public ::testing::WithParamInterface<factor_case> {};

// The capture must exist before report_factor prints. The file is checked twice: it must be
// missing after the report and hold the expected line after the separate write, which shows that
// reporting alone does not touch the disk.
TEST_P(FactorLine, WritesConsoleAndResultsFile) {
  const factor_case& c = GetParam();
  if (c.change) c.change(m);
  stdout_capture capture;
  report_factor(&m.settings, &m.stage, &m.progress, c.n, "1234567");
  EXPECT_FALSE(exists("results.txt")) << "written by the class loop, once the class is marked";
  EXPECT_EQ(write_factor_lines(), 0);
  EXPECT_EQ(capture.text(), c.console);
  if (c.results == "-")
    EXPECT_FALSE(exists("results.txt"));
  else
    EXPECT_EQ(file("results.txt"), c.results);
}

// Returns a change for a case's table entry. The lambda copies the two pointers and not the text,
// and runs long after the table is built, so the arguments must be string literals or other text
// that lives as long.
auto ids(const char* user, const char* computer) {
  return [=](run_record& s) {
    std::snprintf(s.settings.v5_user_id, sizeof s.settings.v5_user_id, "%s", user);
    std::snprintf(s.settings.computer_id, sizeof s.settings.computer_id, "%s", computer);
  };
}
// Sets the two values that together decide the '*' after the upper bit limit: it appears for
// setting 2 with 100 classes done, but not for setting 2 with 960 or setting 1 with 100.
auto stop_after(int setting, int classes_done) {
  return [=](run_record& s) {
    s.settings.stop_after_factor = setting;
    s.progress.classes_done = classes_done;
  };
}

const char* const kFactorConsole = "M66362159 has a factor: 1234567\n";
// The bit limits and the kernel name are the ones from SetUp. The version is spelled out here, in
// kProgram and in the cases below, so a new version number has to be changed in all these places.
const char* const kFactorLine =
    "M66362159 has a factor: 1234567 [TF:70:71:korvex 0.23.4 barrett76_mul32_gs]\n";

// The UID prefix needs both ids; one alone gives none. In compact mode the first factor, n = 0,
// gets a leading newline on the console but not in the file, and n = 1 gets none. With n = 11 the
// factor itself is replaced by a count, 11 - 10 = 1, and that line still carries the prefix. The
// names become part of the test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FactorLine,
    ::testing::Values(
        factor_case{"plain", nullptr, 0, kFactorConsole, kFactorLine},
        factor_case{"uid_prefix", ids("alice", "box"), 0, kFactorConsole,
                    std::string("UID: alice/box, ") + kFactorLine},
        factor_case{"user_only_no_prefix", ids("alice", ""), 0, kFactorConsole, kFactorLine},
        factor_case{"computer_only_no_prefix", ids("", "box"), 0, kFactorConsole, kFactorLine},
        factor_case{"partial_marker", stop_after(2, 100), 0, kFactorConsole,
                    "M66362159 has a factor: 1234567 [TF:70:71*:korvex 0.23.4 "
                    "barrett76_mul32_gs]\n"},
        factor_case{"no_marker_in_last_class", stop_after(2, 960), 0, kFactorConsole, kFactorLine},
        factor_case{"no_marker_without_class_stop", stop_after(1, 100), 0, kFactorConsole,
                    kFactorLine},
        factor_case{"compact_first_factor", [](run_record& s) { s.settings.print_mode = 1; }, 0,
                    std::string("\n") + kFactorConsole, kFactorLine},
        factor_case{"compact_second_factor", [](run_record& s) { s.settings.print_mode = 1; }, 1,
                    kFactorConsole, kFactorLine},
        factor_case{"more_than_ten", ids("alice", "box"), 11,
                    "M66362159: 1 additional factors not shown\n",
                    "UID: alice/box, M66362159: 1 additional factors not shown\n"},
        factor_case{"full_selftest_console_only",
                    [](run_record& s) { s.stage.mode = run_mode::selftest; }, 0, kFactorConsole,
                    "-"},
        factor_case{"quiet_selftest_nothing",
                    [](run_record& s) { s.stage.mode = run_mode::quiet_selftest; }, 0, "", "-"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Results, TimeStampLineOncePerClass) {
  m.settings.timestamp_in_results = 1;
  stdout_capture capture;
  // Three reports are followed by a single write, as for three factors in one class, so the file
  // has one stamp and three factor lines, four in all.
  for (int n = 0; n < 3; ++n) report_factor(&m.settings, &m.stage, &m.progress, n, "1234567");
  EXPECT_EQ(write_factor_lines(), 0);
  const auto lines = lines_of(file("results.txt"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(is_utc_stamp_line(lines[0])) << lines[0];
  for (int i = 1; i < 4; ++i) EXPECT_EQ(lines[i] + "\n", kFactorLine);
  EXPECT_EQ(capture.text().find('['), std::string::npos);  // not on the console
}

// One call of report_result. The same text is expected on the console and in results.txt, where
// the UID prefix may come before it; json is compared with the parsed JSON line.
struct record_case {
  const char* name;
  std::function<void(run_record&)> change;
  int factor_count;
  std::string text;  // console line without its end
  std::string json;  // members between "rangecomplete" and "program", as Python prints them
  friend void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }
};

class ResultRecord : public Results, public ::testing::WithParamInterface<record_case> {};

// One call must produce three outputs that agree: the console line, the line in results.txt and
// the JSON line. The JSON is compared after Python has parsed and reprinted it, so blanks between
// members do not matter here but their order does.
TEST_P(ResultRecord, TextAndJsonLines) {
  const record_case& c = GetParam();
  if (c.change) c.change(m);
  stdout_capture capture;
  EXPECT_EQ(report_result(&m.settings, &m.stage, &m.progress, c.factor_count), 0);
  EXPECT_EQ(capture.text(), c.text + "\n");
  // Built from the record after the case's change. The text prefix needs both ids, while the JSON
  // line can carry a user without a computer, as the user_only case shows.
  const std::string uid =
      m.settings.v5_user_id[0] && m.settings.computer_id[0]
          ? "UID: " + std::string(m.settings.v5_user_id) + "/" + m.settings.computer_id + ", "
          : "";
  EXPECT_EQ(file("results.txt"), uid + c.text + "\n");
  int status = 0;
  const std::string parsed = json(&status);
  EXPECT_EQ(status, 0) << file("results.json.txt");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(parsed,
            "{\"exponent\":" + std::to_string(m.stage.exponent) + "," + c.json + "," + kOs + "}\n")
      << file("results.json.txt");
#endif
}

const std::string kProgram =
    "\"program\":{\"name\":\"korvex\",\"version\":\"0.23.4\",\"subversion\":\"barrett76_mul32_gs\"}"
    ","
    "\"timestamp\":\"TS\"";
// Both optional parts bring their own leading comma, so leaving them empty gives no stray one. For
// example, members("NF", 70, 71, "true") has "rangecomplete":true followed directly by the program
// member.
std::string members(const char* status, int lo, int hi, const char* complete,
                    const std::string& factors = "", const std::string& after = "") {
  return std::string("\"worktype\":\"TF\",\"status\":\"") + status +
         "\",\"bitlo\":" + std::to_string(lo) + ",\"bithi\":" + std::to_string(hi) +
         ",\"rangecomplete\":" + complete + factors + "," + kProgram + after;
}
// The stored list has its quotes and commas but no brackets, as in "123","456"; the brackets
// appear only in the JSON line.
auto factors(const char* list) {
  return [=](run_record& s) {
    std::snprintf(s.stage.factors_string, sizeof s.stage.factors_string, "%s", list);
  };
}
auto key(const char* k) {
  return [=](run_record& s) {
    std::snprintf(s.stage.assignment_key, sizeof s.stage.assignment_key, "%s", k);
  };
}
// Exactly 32 hex digits in both cases, the form that is written as aid. The rejected keys are
// variations of it: one digit fewer, one more, and a 'g' in the last place.
const char* const kAid = "0123456789abcdefABCDEF0123456789";

// The status and the text follow the factor count, while the factors member follows the stored
// list. So a count of 0 with a list from an earlier stage gives "NF" together with factors, and a
// count of 1 with an empty list gives "F" without them. An unusable key drops the aid member and
// the rest of the record stays. Ids with quotes, backslashes or a tab must come back as plain
// string values and add no members of their own.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultRecord,
    ::testing::Values(
        record_case{"no_factor", nullptr, 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true")},
        record_case{"one_factor", factors("\"1234567\""), 1,
                    "found 1 factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 "
                    "barrett76_mul32_gs]",
                    members("F", 70, 71, "true", ",\"factors\":[\"1234567\"]")},
        record_case{"two_factors", factors("\"123\",\"456\""), 2,
                    "found 2 factors for M66362159 from 2^70 to 2^71 [korvex 0.23.4 "
                    "barrett76_mul32_gs]",
                    members("F", 70, 71, "true", ",\"factors\":[\"123\",\"456\"]")},
        record_case{"partially_tested",
                    [](run_record& s) {
                      // 100 classes instead of 960 must show in both outputs: "(partially tested)"
                      // in the text and rangecomplete false in the JSON.
                      s.progress.classes_done = 100;
                      std::snprintf(s.stage.factors_string, sizeof s.stage.factors_string,
                                    "\"1234567\"");
                    },
                    1,
                    "found 1 factor for M66362159 from 2^70 to 2^71 (partially tested) [korvex "
                    "0.23.4 barrett76_mul32_gs]",
                    members("F", 70, 71, "false", ",\"factors\":[\"1234567\"]")},
        record_case{"factors_from_earlier_stage", factors("\"1234567\""), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true", ",\"factors\":[\"1234567\"]")},
        record_case{"bit_min_9_found",
                    [](run_record& s) {
                      // A one-digit lower limit shows the padding: the "found" text is expected to
                      // have "2^ 9".
                      s.stage.bit_min = 9;
                      s.stage.bit_max_current = 10;
                    },
                    1,
                    "found 1 factor for M66362159 from 2^ 9 to 2^10 [korvex 0.23.4 "
                    "barrett76_mul32_gs]",
                    members("F", 9, 10, "true")},
        record_case{"bit_min_9_none",
                    [](run_record& s) {
                      // The same range without a factor is expected as "2^9", with no blank, so
                      // the two texts do not share one number format.
                      s.stage.bit_min = 9;
                      s.stage.bit_max_current = 10;
                    },
                    0,
                    "no factor for M66362159 from 2^9 to 2^10 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 9, 10, "true")},
        record_case{"user_and_computer", ids("alice", "box"), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true", "", ",\"user\":\"alice\",\"computer\":\"box\"")},
        record_case{"user_only", ids("alice", ""), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true", "", ",\"user\":\"alice\"")},
        record_case{"aid_32_hex", key(kAid), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true", "", std::string(",\"aid\":\"") + kAid + "\"")},
        record_case{"aid_31_hex", key("0123456789abcdefABCDEF012345678"), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true")},
        record_case{"aid_33_hex", key("0123456789abcdefABCDEF01234567890"), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true")},
        record_case{"aid_not_hex", key("0123456789abcdefABCDEF012345678g"), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true")},
        record_case{"aid_na", key("N/A"), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true")},
        record_case{"hostile_ids", ids("a\"b\\c\td", "\"},{\"x\":1,\"y\":\"\\"), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true", "",
                            ",\"user\":\"a\\\"b\\\\c\\td\",\"computer\":\"\\\"},{\\\"x\\\":1,"
                            "\\\"y\\\":\\\"\\\\\"")},
        // UTF-8 passes, other high bytes are read as Latin-1 (Python prints both as \u escapes)
        record_case{"utf8_and_latin1_ids", ids("caf\xc3\xa9 \xe2\x82\xac", "caf\xe9 \xe2\x82"), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true", "",
                            ",\"user\":\"caf\\u00e9 \\u20ac\",\"computer\":\"caf\\u00e9 "
                            "\\u00e2\\u0082\"")},
        record_case{"encoded_surrogate_is_not_utf8", ids("\xed\xa0\x80", "\xf4\x90\x80\x80"), 0,
                    "no factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 barrett76_mul32_gs]",
                    members("NF", 70, 71, "true", "",
                            ",\"user\":\"\\u00ed\\u00a0\\u0080\",\"computer\":\"\\u00f4"
                            "\\u0090\\u0080\\u0080\"")},
        // a factor list cut at its size limit keeps only its complete entries
        record_case{"cut_factor_list", factors("\"123\",\"45"), 1,
                    "found 1 factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 "
                    "barrett76_mul32_gs]",
                    members("F", 70, 71, "true", ",\"factors\":[\"123\"]")}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the bytes as written, which the parsed comparison cannot do because Python normalises
// the blanks. The blanks are uneven on purpose: "bitlo": 9 is padded to two columns, and the os
// object has a blank after its colons.
TEST_F(Results, RawJsonLineKeepsTheRecordLayout) {
  m.stage.bit_min = 9;
  m.stage.bit_max_current = 10;
  set_ids("alice", "box");
  set_text(m.stage.factors_string, sizeof m.stage.factors_string, "\"1234567\"");
  set_text(m.stage.assignment_key, sizeof m.stage.assignment_key, kAid);
  stdout_capture capture;
  ASSERT_EQ(report_result(&m.settings, &m.stage, &m.progress, 1), 0);
  // The pattern spells out the digits of the stamp; if its layout changes, nothing is replaced and
  // the comparison fails.
  const std::string raw = std::regex_replace(
      file("results.json.txt"), std::regex(R"("timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")"),
      "\"timestamp\":\"TS\"");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(raw,
            "{\"exponent\":66362159, \"worktype\":\"TF\", \"status\":\"F\", \"bitlo\": 9, "
            "\"bithi\":10, \"rangecomplete\":true, \"factors\":[\"1234567\"], "
            "\"program\":{\"name\":\"korvex\", \"version\":\"0.23.4\", "
            "\"subversion\":\"barrett76_mul32_gs\"}, \"timestamp\":\"TS\", \"user\":\"alice\", "
            "\"computer\":\"box\", \"aid\":\"0123456789abcdefABCDEF0123456789\", "
            "\"os\":{\"os\": \"Linux\", \"architecture\": \"x86_64\"}}\n");
#endif
}

// Fills the ids and the factor list close to their limits with characters that double in length
// when escaped, so a buffer sized for the plain text would cut the line and break the JSON.
TEST_F(Results, LongestInputsStayValidAndWhole) {
  const std::string quotes(50, '"'), backslashes(50, '\\');
  set_ids(quotes, backslashes);
  std::string list;
  // An entry is 19 digits and two quotes, 21 characters, plus a comma from the second one on. The
  // loop stops at 22 entries with 21 + 21 * 22 = 483 characters, since another would make 505.
  // Adding the current length makes the numbers differ.
  while (list.size() + 22 <= 500) {
    const std::string number = std::to_string(1000000000000000000ull + list.size());
    if (!list.empty()) list += ',';
    list += '"';
    list += number;
    list += '"';
  }
  set_text(m.stage.factors_string, sizeof m.stage.factors_string, list);
  stdout_capture capture;
  ASSERT_EQ(report_result(&m.settings, &m.stage, &m.progress, 1), 0);
  int status = 0;
  const std::string parsed = json(&status);
  EXPECT_EQ(status, 0);
  std::string escaped_quotes, escaped_backslashes;
  // Each quote or backslash becomes two characters, so both expected strings are 100 long.
  for (int i = 0; i < 50; ++i) escaped_quotes += "\\\"", escaped_backslashes += "\\\\";
  // Searching for the parts, with the comma that follows them, proves that nothing was cut and
  // avoids the os text that depends on the platform.
  EXPECT_NE(parsed.find(",\"factors\":[" + list + "],"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(",\"user\":\"" + escaped_quotes + "\",\"computer\":\"" +
                        escaped_backslashes + "\","),
            std::string::npos)
      << parsed;
}

// The stamp line belongs to results.txt alone: that file has two lines, while the JSON file still
// has one, because its record carries a timestamp member.
TEST_F(Results, TimeStampLineBeforeTheRecord) {
  m.settings.timestamp_in_results = 1;
  stdout_capture capture;
  ASSERT_EQ(report_result(&m.settings, &m.stage, &m.progress, 0), 0);
  const auto lines = lines_of(file("results.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(is_utc_stamp_line(lines[0])) << lines[0];
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(lines[1].rfind("no factor for M66362159", 0), 0u);
  EXPECT_EQ(lines_of(file("results.json.txt")).size(), 1u);
}

TEST_F(Results, SelftestModesWriteNoFiles) {
  m.stage.mode = run_mode::selftest;
  m.progress.classes_done = 100;  // only normal work can be partially tested
  {
    // The inner blocks end one capture before the next begins, so the text of the first mode
    // cannot show up in the check of the second.
    stdout_capture capture;
    EXPECT_EQ(report_result(&m.settings, &m.stage, &m.progress, 1), 0);
    EXPECT_EQ(capture.text(),
              "found 1 factor for M66362159 from 2^70 to 2^71 [korvex 0.23.4 "
              "barrett76_mul32_gs]\n");
  }
  m.stage.mode = run_mode::quiet_selftest;
  {
    stdout_capture capture;
    EXPECT_EQ(report_result(&m.settings, &m.stage, &m.progress, 1), 0);
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_FALSE(exists("results.txt"));
  EXPECT_FALSE(exists("results.json.txt"));
}

TEST_F(Results, UnopenableResultsFileWarnsAndFails) {
  // Opening a directory for writing fails with EISDIR, which gives a failure at the open that also
  // works when the tests run as root.
  set_text(m.settings.resultfile, sizeof m.settings.resultfile, ".");  // a directory
  {
    stdout_capture capture;
    report_factor(&m.settings, &m.stage, &m.progress, 0, "1234567");
    // The factor path returns the errno value and prints no warning, so telling the user is left
    // to the caller. report_result, below, prints the warning itself.
    EXPECT_EQ(write_factor_lines(), EISDIR);
    EXPECT_EQ(capture.text(), kFactorConsole);
  }
  {
    stdout_capture capture;
    EXPECT_NE(report_result(&m.settings, &m.stage, &m.progress, 0), 0);
    EXPECT_NE(capture.text().find("WARNING: cannot write to \".\""), std::string::npos);
  }
  EXPECT_EQ(lines_of(file("results.json.txt")).size(), 1u);  // the other file still written
}

TEST_F(Results, FailedWriteWarnsAndFails) {
  // /dev/full can be opened, but writes to it fail with ENOSPC, so the error comes after a
  // successful open. The text file still has its normal name and must get its record.
  set_text(m.settings.jsonresultfile, sizeof m.settings.jsonresultfile, "/dev/full");
  stdout_capture capture;
  EXPECT_NE(report_result(&m.settings, &m.stage, &m.progress, 0), 0);
  EXPECT_NE(capture.text().find("WARNING: cannot write to \"/dev/full\""), std::string::npos);
  EXPECT_EQ(lines_of(file("results.txt")).size(), 1u);

  // Now the factor lines meet the same failure; as with the directory, the caller gets the errno
  // value.
  set_text(m.settings.resultfile, sizeof m.settings.resultfile, "/dev/full");
  stdout_capture second;
  report_factor(&m.settings, &m.stage, &m.progress, 0, "1234567");
  EXPECT_EQ(write_factor_lines(), ENOSPC);
}

}  // namespace

// ---- a record's pieces: exactly once in their files ----

namespace {

// offset is the file position where the piece is meant to start; before and after are the whole
// file around the write.
struct piece_case {
  const char* what;
  std::string before;  // the file before; "-": missing
  uint64_t offset;
  std::string after;
};

TEST(ResultsPiece, WrittenExactlyOnce) {
  const std::string rec = "no factor for M66362159 from 2^40 to 2^48 [korvex 0.23.4 k]\n";
  const std::string old = "found 1 factor for M3 ...\n";
  // The offset decides whether equal text is this record or another one. With rec already in the
  // file and offset rec.size(), the copy at 0 does not count and a second is added. If the first
  // 20 bytes stand at the offset, the write adds just the missing rest. An offset of 5000 lies
  // past the end of these short files and says nothing about the place, so the whole file is
  // searched before appending.
  const piece_case cases[] = {
      {"a new file", "-", 0, rec},
      {"appended at its offset", old, old.size(), old + rec},
      {"already there", old + rec, old.size(), old + rec},
      {"already there, then more", old + rec + "x\n", old.size(), old + rec + "x\n"},
      {"the same text before its offset is another record", rec, rec.size(), rec + rec},
      {"cut short by a crash: the rest is added", old + rec.substr(0, 20), old.size(), old + rec},
      {"file cut shorter than its offset: found anywhere", rec, 5000, rec},
      {"file cut shorter than its offset: appended", "x\n", 5000, "x\n" + rec},
  };
  for (const piece_case& c : cases) {
    SCOPED_TRACE(c.what);
    korvex_test::scratch_cwd cwd;
    if (c.before != "-") cwd.dir().write("results.txt", c.before);
    const results_piece piece{"results.txt", c.offset, rec};
    // The piece counts as present beforehand exactly in the cases where the write has nothing to
    // change; a partial copy does not count.
    EXPECT_EQ(results_piece_present(piece), c.before != "-" && c.before == c.after);
    EXPECT_EQ(results_piece_write(piece), 0);
    EXPECT_EQ(cwd.dir().read("results.txt"), c.after);
    EXPECT_TRUE(results_piece_present(piece));
    EXPECT_EQ(results_piece_write(piece), 0) << "a second write changes nothing";
    EXPECT_EQ(cwd.dir().read("results.txt"), c.after);
  }
}

// A write that fails half-way (the file may not grow past its limit) leaves
// the file as it was, so that the next attempt does not run into a partial line.
TEST(ResultsPiece, FailedWriteLeavesTheFileAsItWas) {
  korvex_test::scratch_cwd cwd;
  const std::string old(100, 'o');
  cwd.dir().write("results.txt", old);
  // Starts at the end of the 100 old bytes and is 201 bytes long, so a complete write makes the
  // file 301 bytes.
  const results_piece piece{"results.txt", old.size(), std::string(200, 'r') + "\n"};
  // Empties the stdio buffers so that the child does not start with a copy of output still waiting
  // to be printed.
  std::fflush(nullptr);
  // The size limit applies to a whole process and a lowered hard limit cannot normally be raised
  // again, so it is set in a child and the parent can still write afterwards.
  const pid_t pid = fork();
  if (pid == 0) {
    // By default this signal ends the process when the limit is hit; when it is ignored, the write
    // call returns EFBIG instead. The limit of 150 leaves 50 bytes after the old content, so the
    // write can begin but not finish.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{150, 150};  // room for half of the piece
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit skips destructors and exit handlers, so the child does not clean up the directory the
    // parent still uses or go on running tests. Its exit code is the one result passed back.
    _exit(results_piece_write(piece) == EFBIG ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Checking WIFEXITED first keeps a child killed by a signal from passing as a success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write must fail with EFBIG";
  EXPECT_EQ(cwd.dir().read("results.txt"), old);
  // The same piece with the same offset now succeeds in the parent, where no limit was set, and
  // the result holds the old bytes followed by one whole copy.
  EXPECT_EQ(results_piece_write(piece), 0);
  EXPECT_EQ(cwd.dir().read("results.txt"), old + piece.bytes);
}

}  // namespace
