// Entry routine: start values, command line, start-up report and the CUDA
// version checks.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "config/settings.h"
#include "driver/bench_mode.h"
#include "driver/driver.h"
#include "core/params.h"
#include "output/output.h"
#include "platform/diagnostics.h"
#include "platform/folder_lock.h"
#include "work/assignment.h"

namespace {

// in the working directory, beside the work and results files
constexpr const char* FOLDER_LOCK_FILE = "korvex.lock";

// A number counts only when the whole argument is one, within range.
bool parse_signed(const char* text, int* value) {
  // strtol sets errno on failure but does not clear it on success, so an old ERANGE would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Rejects text without digits ("abc"), trailing characters ("12x") and values outside long. The
  // int limits matter where long has 64 bits: 3000000000 converts without an error but does not
  // fit. On failure *value keeps what it had.
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = (int)v;
  return true;
}

// Works like parse_signed, with one difference: strtoul accepts a minus sign and wraps. With a
// 64-bit long, "-1" becomes 18446744073709551615, which the UINT_MAX test turns away.
bool parse_unsigned(const char* text, unsigned* value) {
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v > UINT_MAX) return false;
  *value = (unsigned)v;
  return true;
}

}  // namespace

void print_version_line() {
#if defined(KORVEX_CUDA)
  std::printf("%s %s, CUDA build for %s\n", PROGRAM_NAME, PROGRAM_VERSION, KORVEX_CUDA_TARGETS);
#else
  std::printf("%s %s, CPU-device build (no GPU needed)\n", PROGRAM_NAME, PROGRAM_VERSION);
#endif
}

void print_help_text(const char* program_name) {
  std::printf("%s v%s Copyright (C) 2026 the korvex developers\n", PROGRAM_NAME, PROGRAM_VERSION);
  std::printf("This program comes with ABSOLUTELY NO WARRANTY; for details see COPYING.\n");
  std::printf("This is free software, and you are welcome to redistribute it\n");
  std::printf("under certain conditions; see COPYING for details.\n\n\n");
  std::printf("Usage: %s [options]\n", program_name);
  std::printf("  -h                     display this help and exit\n");
  std::printf("  -d <device number>     specify the device number used by this program\n");
  std::printf("  -tf <exp> <min> <max>  trial factor %s<exp> from 2^<min> to 2^<max> and exit\n",
              "M");
  std::printf("                         instead of parsing the worktodo file\n");
  std::printf("  -st                    run built-in self-test and exit\n");
  std::printf("  -st2                   same as -st but extended range for k_min and k_max\n");
  std::printf("  -bench [quick]         measure the speed of sieve settings at the -tf range\n");
  // The numbers repeat kBenchExponent, kBenchBitMin and kBenchBitMax of bench_mode.cpp as plain
  // text, so a change there has to be made here too.
  std::printf(
      "                         (default %s66362159 70 71) and exit; quick: fewer, shorter\n", "M");
  std::printf("  -v <number>            set verbosity (min = 0, default = 1, more = 2, max = 3)\n");
  std::printf("  --help                 same as -h\n");
  std::printf("  --version              print the version and the build and exit\n");
  std::printf("\n");
  std::printf("options for debugging purposes\n");
  std::printf("  --timertest            run test of timer functions and exit\n");
  std::printf("  --sleeptest            run test of sleep functions and exit\n");
}

// Arguments take effect from left to right: a -v counts for the range check of a -tf only when it
// stands before it, and -h ends the parsing at once, so what follows it is not looked at. A
// returned value is the exit code, 0 for the options that only print or test something.
phase_end parse_command_line(run_record* m, run_parameters* run, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      print_help_text(argv[0]);
      return 0;
    } else if (arg == "--version") {
      print_version_line();
      return 0;
    } else if (arg == "-d") {
      if (i + 1 >= argc) {
        print_and_log(&m->settings, "ERROR: no device number specified for option \"-d\"\n");
        return 1;
      }
      if (!parse_signed(argv[++i], &run->device_number)) {
        print_and_log(&m->settings, "ERROR: can't parse <device number> for option \"-d\"\n");
        return 1;
      }
    } else if (arg == "-tf") {
      // The last of the three values is argv[i + 3]. With -tf at index 1, argc must be at least 5;
      // an argc of 4 means that <max> is missing.
      if (i + 3 >= argc) {
        print_and_log(&m->settings, "ERROR: missing parameters for option \"-tf\"\n");
        return 1;
      }
      if (!parse_unsigned(argv[i + 1], &run->tf_exponent)) {
        print_and_log(&m->settings, "ERROR: can't parse parameter <exp> for option \"-tf\"\n");
        return 1;
      }
      if (!parse_signed(argv[i + 2], &run->tf_bit_min)) {
        print_and_log(&m->settings, "ERROR: can't parse parameter <min> for option \"-tf\"\n");
        return 1;
      }
      if (!parse_signed(argv[i + 3], &run->tf_bit_max)) {
        print_and_log(&m->settings, "ERROR: can't parse parameter <max> for option \"-tf\"\n");
        return 1;
      }
      // Steps over the three values together, once they have been parsed; the loop's own ++i then
      // moves to the next option.
      i += 3;
      if (!check_assignment(run->tf_exponent, m->settings.verbosity, run->tf_bit_min,
                            run->tf_bit_max))
        return 1;
      // run_assignments now takes the stage from the tf_ fields and stops after it. The status
      // must be 0 because no fetch will set it: the initial -1 would end the loop as an unknown
      // error.
      run->use_worktodo = false;
      run->assignment_status = 0;
    } else if (arg == "-st") {
      // This mode makes prepare_device skip its short self-test and run_assignments run the full
      // one in place of work. When both -st and -st2 are given, the later one decides the kind.
      m->stage.mode = run_mode::selftest;
      m->stage.selftest_kind = 1;
    } else if (arg == "-st2") {
      m->stage.mode = run_mode::selftest;
      m->stage.selftest_kind = 2;
    } else if (arg == "-bench") {
      run->bench = 1;
      // "quick" belongs to -bench only directly after it; elsewhere it is reported as an unknown
      // argument.
      if (i + 1 < argc && std::string_view(argv[i + 1]) == "quick") {
        run->bench = 2;
        ++i;
      }
    } else if (arg == "--timertest") {
      timer_test();
      return 0;
    } else if (arg == "--sleeptest") {
      sleep_test();
      return 0;
    } else if (arg == "-v") {
      if (i + 1 >= argc) {
        print_and_log(&m->settings, "ERROR: no verbosity level specified for option \"-v\"\n");
        return 1;
      }
      int level;
      if (!parse_signed(argv[++i], &level)) {
        print_and_log(&m->settings, "ERROR: can't parse verbosity level for option \"-v\"\n");
        return 1;
      }
      // A number out of range is corrected with a warning, so -v 7 runs with 3, whereas text that
      // is no number ends the run.
      if (level > 3) {
        print_and_log(&m->settings, "WARNING: maximum verbosity level is 3\n");
        level = 3;
      }
      if (level < 0) {
        print_and_log(&m->settings, "WARNING: minimum verbosity level is 0\n");
        level = 0;
      }
      m->settings.verbosity = level;
    } else {
      // still ignored, but a mistyped option should not go unnoticed
      print_and_log(&m->settings, "WARNING: ignoring unknown argument \"%s\"\n", argv[i]);
    }
  }
  return kGoOn;
}

phase_end startup_report(run_record* m) {
  print_and_log(&m->settings, "%s v%s (%d-bit build)\n\n", PROGRAM_NAME, PROGRAM_VERSION,
                BUILD_WIDTH_BITS);
  if (m->settings.verbosity >= 1) {
    print_and_log(&m->settings, "Compile-time options\n");
    print_and_log(&m->settings, "  THREADS_PER_BLOCK         %d\n", THREADS_PER_BLOCK);
    print_and_log(&m->settings, "  SIEVE_SIZE_LIMIT          %d kiB\n", SIEVE_SIZE_LIMIT);
    print_and_log(&m->settings, "  SIEVE_SIZE                %d bits\n", SIEVE_SIZE);
    print_and_log(&m->settings, "  SIEVE_SPLIT               %d\n", SIEVE_SPLIT);
    print_and_log(&m->settings, "  MORE_CLASSES              enabled\n");
  }

  // Comes after the banner and the compile-time section, so those were printed with the verbosity
  // known from the default or -v.
  load_settings(&m->settings, &m->progress, open_log_file);

  if (m->settings.verbosity >= 1) {
    print_and_log(&m->settings, "\nCUDA version info\n");
    // CUDA versions are coded as 1000 * major + 10 * minor: 11080 gives 11080 / 1000 = 11 and 80 /
    // 10 = 8, printed as 11.8.
    print_and_log(&m->settings, "  binary compiled for CUDA  %d.%d\n", CUDA_TOOLKIT_VERSION / 1000,
                  (CUDA_TOOLKIT_VERSION % 1000) / 10);
  }
  // The return codes are not looked at. A version still at 0 is refused by the checks below
  // whenever the toolkit version is above 0.
  int runtime_version = 0, driver_version = 0;
  rt_runtime_get_version(&runtime_version);
  rt_driver_get_version(&driver_version);
  if (m->settings.verbosity >= 1) {
    print_and_log(&m->settings, "  CUDA runtime version      %d.%d\n", runtime_version / 1000,
                  (runtime_version % 1000) / 10);
    print_and_log(&m->settings, "  CUDA driver version       %d.%d\n", driver_version / 1000,
                  (driver_version % 1000) / 10);
  }
  // The driver may be newer than the toolkit, but the runtime has to match it exactly. With
  // toolkit 11080, driver 12020 passes and runtime 11070 is refused.
  if (driver_version < CUDA_TOOLKIT_VERSION) {
    print_and_log(&m->settings,
                  "ERROR: current CUDA driver version is lower than the CUDA toolkit version "
                  "used during compile!\n");
    print_and_log(&m->settings, "       Please update your graphics driver.\n");
    close_log_file(&m->settings);
    return 1;
  }
  if (runtime_version != CUDA_TOOLKIT_VERSION) {
    print_and_log(&m->settings,
                  "ERROR: CUDA runtime version must match the CUDA toolkit version used during "
                  "compile!\n");
    close_log_file(&m->settings);
    return 1;
  }
  return kGoOn;
}

int korvex_main(int argc, char** argv) {
  static run_record record;  // lives for the whole run
  run_parameters run;
  // Volunteers run korvex with its output in a file (nohup, screen logs, a
  // service): each line reaches it when printed, so a kill loses none.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Two processes in one folder would run and record the same stages. The
  // lock comes before any file is touched; the options that only print
  // (-h, the timer tests) still work beside a running process.
  // -bench leaves nothing behind, not even the lock file it created
  const bool lock_file_existed = access(FOLDER_LOCK_FILE, F_OK) == 0;
  // Taking the lock can create the file, so its presence had to be tested before. The result is
  // judged only after the command line is parsed, when it is known whether the run writes work
  // files.
  const folder_lock_result lock = folder_lock_acquire(FOLDER_LOCK_FILE);

  if (lock.status == folder_lock_status::locked) {
    // logged from the first line on: command-line errors and the banner too
    read_setting_quietly("Logging", &record.settings.logging);
    // Opened only by the process that holds the lock, so a second one does not write into the log
    // of the first.
    if (record.settings.logging == 1) open_log_file(&record.settings);
  }

  if (const phase_end end = parse_command_line(&record, &run, argc, argv)) {
    // -h, --version, a command-line error: no lock file left behind
    if (lock.status == folder_lock_status::locked && !lock_file_existed) unlink(FOLDER_LOCK_FILE);
    return *end;
  }
  // -bench and the self-test touch no file of the folder: they run without the lock
  const bool writes_work_files = run.bench == 0 && record.stage.mode == run_mode::normal;
  // A busy folder stops the benchmark and the self-test as well; a lock that could not be taken
  // for another reason, such as a folder without write permission, stops only normal work.
  if (lock.status == folder_lock_status::busy ||
      (lock.status == folder_lock_status::failed && writes_work_files)) {
    char folder[4096];
    // When the path is not available or does not fit the buffer, the message names the folder as
    // ".".
    if (getcwd(folder, sizeof folder) == nullptr) std::snprintf(folder, sizeof folder, ".");
    if (lock.status == folder_lock_status::busy)
      std::printf("ERROR: another korvex process is running in \"%s\"\n", folder);
    else  // without the lock a second process would run and record the same stages
      std::printf(
          "ERROR: cannot lock the folder \"%s\": \"%s\" (%s); korvex does not run "
          "without it\n",
          folder, FOLDER_LOCK_FILE, std::strerror(lock.error));
    // The lock file is left in place: in the busy case it belongs to the other process.
    return 1;
  }
  if (const phase_end end = startup_report(&record)) return *end;

  rt_device_prop deviceinfo{};
  // Branches off before prepare_device, because bench mode calls it itself with larger buffer
  // limits.
  if (run.bench != 0) {
    const int code = run_bench_mode(&record, run, &deviceinfo);
    // Removed only when this run created it; a file that was there before stays.
    if (!lock_file_existed) unlink(FOLDER_LOCK_FILE);
    return code;
  }
  if (const phase_end end = prepare_device(&record, run, &deviceinfo)) return *end;
  // Serves both normal work and the full self-test, chosen by the mode.
  return run_assignments(&record, &run);
}
