// The korvex.ini shipped with the sources: every key at its default, so a
// folder set up with it starts exactly like a fresh folder, without warnings.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "core/settings_table.h"
#include "support/process.h"
#include "support/source_files.h"

using korvex_test::run_options;
using korvex_test::run_program;
using korvex_test::signal_action;
using korvex_test::temp_dir;

namespace {

// The start-up report up to the start of the self-test.
std::string start_up_report(const temp_dir& dir, const std::string& verbosity) {
  run_options o;
  o.args = {"-v", verbosity, "-tf", "66362159", "64", "65"};
  o.cwd = dir.path();
  o.env["KORVEX_CPU_DEVICE"] = "mp=2";
  o.signals = {signal_action{"running a simple self-test...\n", SIGKILL}};
  o.timeout_seconds = 120;
  const auto r = run_program(o);
  // the self-test offset is drawn at random, the device name is the machine's
  static const std::regex offset("(  random self-test offset +)[0-9]+\n");
  static const std::regex name("(  name +).*\n");
  return std::regex_replace(std::regex_replace(r.out, offset, "$1<n>\n"), name, "$1<name>\n");
}

std::string without_warning_lines(const std::string& text) {
  static const std::regex warning("(^|\n)WARNING[:,][^\n]*");
  return std::regex_replace(text, warning, "");
}

}  // namespace

TEST(RepositoryIni, StartsLikeAFreshFolderWithoutWarnings) {
  const std::string ini = korvex_test::source_file("korvex.ini");
  ASSERT_FALSE(ini.empty()) << "korvex.ini missing in " << KORVEX_SOURCE_DIR;
  // every key of the settings table has its line, and a field of the record
  // to store it in
  for (const setting_row& row : kSettingsTable) {
    EXPECT_NE(ini.find("\n" + std::string(row.key) + "="), std::string::npos) << row.key;
    if (row.kind == setting_kind::text)
      EXPECT_NE(row.text_field, nullptr) << row.key;
    else
      EXPECT_NE(row.store, nullptr) << row.key;
  }
  // verbosity 1 reports "GPU Sieving", verbosity 2 the progress texts
  for (const std::string verbosity : {"1", "2"}) {
    SCOPED_TRACE("-v " + verbosity);
    temp_dir with_ini, fresh;
    with_ini.write("korvex.ini", ini);
    const std::string configured = start_up_report(with_ini, verbosity);
    const std::string defaults = start_up_report(fresh, verbosity);

    ASSERT_NE(configured.find("running a simple self-test...\n"), std::string::npos) << configured;
    EXPECT_EQ(configured.find("WARNING"), std::string::npos) << configured;
    // a fresh folder warns once for every key it cannot read...
    for (const setting_row& row : kSettingsTable) {
      if (row.unreadable == nullptr) continue;
      char warning[200];
      std::snprintf(warning, sizeof warning, row.unreadable, row.fallback);
      EXPECT_NE(defaults.find(warning), std::string::npos) << row.key;
    }
    // ...and otherwise reports the very values the shipped file sets
    EXPECT_EQ(without_warning_lines(defaults), configured);
  }
}
