// Stops and crashes of the real binary: a stop signal during a stage, a
// second signal, and kill -9 at random moments followed by restarts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "engine/checkpoint.h"
#include "engine/stage_mark.h"
#include "support/gmp_oracle.h"
#include "support/process.h"

using korvex_test::run_options;
using korvex_test::run_program;
using korvex_test::signal_action;
using korvex_test::temp_dir;

namespace {

const char* kIni = "GridSize=0\nCheckpointDelay=0\nStopAfterFactor=0\n";
const char* kDevice = "mp=2";

run_options in_dir(const temp_dir& dir, std::vector<std::string> args = {}) {
  run_options o;
  o.args = std::move(args);
  o.cwd = dir.path();
  o.env["KORVEX_CPU_DEVICE"] = kDevice;
  return o;
}

std::set<std::string> factor_lines(const std::string& text) {
  std::set<std::string> lines;
  const std::regex line("M[0-9]+ has a factor: [0-9]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it)
    lines.insert(it->str());
  return lines;
}

size_t count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs f in the folder, where korvex's own functions write their files.
template <class F>
auto in_folder(const temp_dir& dir, F f) {
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr || chdir(dir.path().c_str()) != 0) std::abort();
  const auto result = f();
  if (chdir(here) != 0) std::abort();
  return result;
}

// Waits (at most two minutes) until the file exists: the stage has begun.
void wait_for_file(const temp_dir& dir, const char* name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!dir.exists(name) && std::chrono::steady_clock::now() < deadline) usleep(1000);
}

// a progress line of the stage: "... | 66362159   40-52 | ..."
const char* kProgress = "| 66362159   40-52 |";

}  // namespace

TEST(Faults, StopSignalFinishesTheClassKeepsTheLineAndResumes) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  const std::string line = "Factor=66362159,40,52\n";
  dir.write("worktodo.txt", line);

  auto o = in_dir(dir);
  // the first progress line of the stage: the signal arrives mid-stage
  o.signals = {signal_action{kProgress, SIGINT}};
  const auto stopped = run_program(o);
  ASSERT_EQ(stopped.exit_code, 0) << stopped.out;
  EXPECT_NE(stopped.out.find("received signal \"SIGINT\"\n"
                             "korvex will exit once the current class is finished.\n"
                             "press ^C again to exit immediately\n"),
            std::string::npos)
      << stopped.out;
  EXPECT_EQ(stopped.out.find("no factor for M66362159"), std::string::npos);
  EXPECT_EQ(dir.read("worktodo.txt"), line);
  ASSERT_TRUE(dir.exists("M66362159.ckp"));
  EXPECT_EQ(dir.read("M66362159.ckp").rfind("M66362159 40 52 4620 0.23.4: ", 0), 0u);
  EXPECT_FALSE(dir.exists("results.json.txt"));

  const auto resumed = run_program(in_dir(dir));
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out;
  EXPECT_NE(resumed.out.find("\nfound a valid checkpoint file! resuming after class "),
            std::string::npos);
  EXPECT_FALSE(dir.exists("M66362159.ckp"));
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 1u);
  EXPECT_EQ(dir.read("worktodo.txt"), "");

  // same factors as an uninterrupted run
  temp_dir ref;
  ref.write("korvex.ini", kIni);
  ref.write("worktodo.txt", line);
  const auto whole = run_program(in_dir(ref));
  ASSERT_EQ(whole.exit_code, 0);
  EXPECT_EQ(factor_lines(stopped.out + resumed.out), factor_lines(whole.out));
  EXPECT_EQ(factor_lines(dir.read("results.txt")), factor_lines(ref.read("results.txt")));
}

TEST(Faults, SecondSignalEndsAtOnce) {
  temp_dir dir;
  // CPU-sieve classes take tens of milliseconds: the second signal, sent once
  // the first one's messages are out, arrives while the class still runs
  dir.write("korvex.ini", std::string(kIni) + "SieveOnGPU=0\n");
  dir.write("worktodo.txt", "Factor=66362159,40,52\n");
  auto o = in_dir(dir);
  o.signals = {signal_action{kProgress, SIGTERM}, signal_action{"press ^C again", SIGINT}};
  const auto r = run_program(o);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("received signal \"SIGTERM\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("korvex will exit NOW!\n"), std::string::npos) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "Factor=66362159,40,52\n");
}

// ---- kill -9 at chosen and random moments ----

// A moment to kill korvex at: right after the n-th event of a kind in its
// folder (seen through inotify), or after a random time.
enum class kill_point { results_grew, checkpoint_renamed, workfile_renamed, random_time };
const char* const kKillPointNames[] = {"results.txt grew", "checkpoint renamed", "workfile renamed",
                                       "random time"};

struct kill_outcome {
  bool killed = false;  // else it ended by itself
  int exit_code = -1;
};

// Runs korvex in `dir` and kills it with SIGKILL at the point.
kill_outcome run_and_kill(const temp_dir& dir, kill_point point, int skip_events, int delay_ms) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return {};
  inotify_add_watch(watch, dir.path().c_str(), IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    setenv("KORVEX_CPU_DEVICE", "mp=2,flavour=fast", 1);
    const std::string binary = korvex_test::korvex_binary();
    execl(binary.c_str(), binary.c_str(), (char*)nullptr);
    _exit(127);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto matches = [&](const inotify_event* e) {
    const std::string name = e->len ? e->name : "";
    switch (point) {
      case kill_point::results_grew:
        return (e->mask & IN_MODIFY) && name == "results.txt";
      case kill_point::checkpoint_renamed:
        return (e->mask & IN_MOVED_TO) && name.size() > 4 &&
               name.compare(name.size() - 4, 4, ".ckp") == 0;
      case kill_point::workfile_renamed:
        return (e->mask & IN_MOVED_TO) && name == "worktodo.txt";
      case kill_point::random_time:
        return false;
    }
    return false;
  };
  kill_outcome outcome;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    bool now = point == kill_point::random_time && elapsed >= delay_ms;
    pollfd p{watch, POLLIN, 0};
    if (!now && poll(&p, 1, 2) > 0) {
      const ssize_t n = read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n && !now;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (matches(e) && skip_events-- == 0) now = true;
        at += (ssize_t)(sizeof(inotify_event) + e->len);
      }
    }
    if (now || elapsed > 600000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      outcome.killed = true;
      break;
    }
  }
  close(watch);
  return outcome;
}

// The lines of a results file with the time stamps masked.
std::vector<std::string> result_lines(const std::string& text) {
  static const std::regex stamp("\"timestamp\":\"[^\"]*\"");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line =
        text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    lines.push_back(std::regex_replace(line, stamp, "\"timestamp\":\"-\""));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// kill -9 at moments chosen by file events (right after results.txt grew,
// after a checkpoint's rename, after the workfile's rename, which comes
// just before the stage's mark is removed) and at random times, restarted
// each time, then one run to the end: both results files equal an
// uninterrupted run's line for line (a line twice fails), the workfile is
// never missing or half-written in between, and nothing is left behind.
// KORVEX_KILL_CYCLES sets the number of killed runs (the long run of
// scripts/kill_test.sh); the default is a sample for the suite.
TEST(Faults, KillNineAnywhereLosesNothingAndRecordsEachStageOnce) {
  const std::string work =
      "// my assignments\n"
      "\n"
      "Factor=45247207,40,45\n"
      "Factor=66362159,40,48\n"
      "Factor=N/A,66362189,40,48 // keyed\n"
      "not an assignment\n"
      "Factor=0123456789ABCDEF0123456789ABCDEF,66362207,40,48\n";
  const std::set<std::string> legal_contents = {
      work,
      "// my assignments\n\nFactor=66362159,40,48\nFactor=N/A,66362189,40,48 // keyed\n"
      "not an assignment\nFactor=0123456789ABCDEF0123456789ABCDEF,66362207,40,48\n",
      "// my assignments\n\nFactor=N/A,66362189,40,48 // keyed\nnot an assignment\n"
      "Factor=0123456789ABCDEF0123456789ABCDEF,66362207,40,48\n",
      "// my assignments\n\nnot an assignment\n"
      "Factor=0123456789ABCDEF0123456789ABCDEF,66362207,40,48\n",
      "// my assignments\n\n",
  };
  const char* cycles_text = std::getenv("KORVEX_KILL_CYCLES");
  const int cycles = cycles_text != nullptr ? std::atoi(cycles_text) : 8;

  temp_dir ref;
  ref.write("korvex.ini", kIni);
  ref.write("worktodo.txt", work);
  const auto whole = run_program(in_dir(ref));
  ASSERT_EQ(whole.exit_code, 0) << whole.out;
  ASSERT_EQ(count_lines(ref.read("results.json.txt")), 4u);
  ASSERT_GE(count_of(ref.read("results.txt"), "has a factor"), 2u) << "the work has factors";
  EXPECT_EQ(ref.read("worktodo.txt"), "// my assignments\n\n");

  // Episodes: the work from the start, killed again and again until a run
  // ends by itself with the work done, then compared with the reference.
  // long runs started side by side get seeds of their own
  const unsigned seed =
      cycles_text != nullptr ? (unsigned)std::time(nullptr) ^ ((unsigned)getpid() << 16) : 12345u;
  std::mt19937 rng(seed);
  int kills[4] = {0, 0, 0, 0}, total_kills = 0, episodes = 0;
  while (total_kills < cycles) {
    SCOPED_TRACE("episode " + std::to_string(episodes));
    ++episodes;
    temp_dir dir;
    dir.write("korvex.ini", kIni);
    dir.write("worktodo.txt", work);

    // a watcher reads the workfile all the time and remembers what it saw
    std::atomic<bool> stop{false};
    std::set<std::string> seen;
    int missing = 0;
    std::thread watcher([&] {
      while (!stop) {
        if (!dir.exists("worktodo.txt"))
          ++missing;
        else
          seen.insert(dir.read("worktodo.txt"));
        usleep(2000);
      }
    });
    for (int run = 0;; ++run) {
      ASSERT_LT(run, 200) << "the work never ends";
      const kill_point point = (kill_point)(rng() % 4);
      // how many events of the kind pass first: spread over the stages
      const int skip =
          point == kill_point::checkpoint_renamed ? (int)(rng() % 1500) : (int)(rng() % 3);
      const kill_outcome o = run_and_kill(dir, point, skip, 200 + (int)(rng() % 8000));
      ASSERT_TRUE(o.killed || o.exit_code == 0) << "run " << run << " ended with " << o.exit_code;
      if (!o.killed) break;  // the work is done
      ++kills[(int)point];
      ++total_kills;
    }
    stop = true;
    watcher.join();

    EXPECT_EQ(missing, 0);
    for (const auto& content : seen) EXPECT_TRUE(legal_contents.count(content)) << content;
    EXPECT_EQ(dir.read("worktodo.txt"), "// my assignments\n\n");
    EXPECT_EQ(result_lines(dir.read("results.txt")), result_lines(ref.read("results.txt")));
    EXPECT_EQ(result_lines(dir.read("results.json.txt")),
              result_lines(ref.read("results.json.txt")));
    DIR* d = opendir(dir.path().c_str());
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
      const std::string name = e->d_name;
      for (const char* tail : {".rec", ".tmp", ".lck", ".ckp", ".bad"})
        EXPECT_FALSE(name.size() >= std::strlen(tail) &&
                     name.compare(name.size() - std::strlen(tail), std::string::npos, tail) == 0)
            << "left behind: " << name;
    }
    if (d != nullptr) closedir(d);
    if (testing::Test::HasFailure()) break;
  }
  std::printf("seed %u: %d kills in %d episodes, each compared with the uninterrupted run\n", seed,
              total_kills, episodes);
  for (int i = 0; i < 4; ++i) std::printf("  %-20s %4d kills\n", kKillPointNames[i], kills[i]);
}

// A stage that the user asks for again (the same line added after the
// first run ended) writes its lines again, as a new run.
TEST(Faults, RerunTheUserAskedForWritesItsLinesAgain) {
  const std::string assignment = "Factor=45247207,44,45\n";
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", assignment);
  ASSERT_EQ(run_program(in_dir(dir)).exit_code, 0);
  ASSERT_EQ(count_of(dir.read("results.txt"), "has a factor: 24374851399729 "), 1u);
  dir.write("worktodo.txt", assignment);
  const auto again = run_program(in_dir(dir));
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(count_of(dir.read("results.txt"), "has a factor: 24374851399729 "), 2u);
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 2u);
}

// One results file that cannot be written (a link to a full disk, or a
// directory of its name) while the other can: the error names the file that
// failed, the assignment stays, and after the restart each file holds the
// stage's record exactly once, without a class run again.
TEST(Faults, ResultsExactlyOncePerFileAcrossAFailedWriteAndARestart) {
  struct failure_case {
    const char* file;
    bool full_disk;  // else a directory of that name
  };
  const failure_case cases[] = {{"results.json.txt", true},
                                {"results.json.txt", false},
                                {"results.txt", true},
                                {"results.txt", false}};
  for (const failure_case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.full_disk ? " on a full disk" : " a directory"));
    temp_dir dir;
    dir.write("korvex.ini", std::string(kIni) + "TimeStampInResults=1\n");
    const std::string line = "Factor=66362159,40,48\n";
    dir.write("worktodo.txt", line);
    const std::string path = dir.file(c.file);
    ASSERT_EQ(c.full_disk ? symlink("/dev/full", path.c_str()) : mkdir(path.c_str(), 0755), 0);
    const auto failed = run_program(in_dir(dir));
    EXPECT_EQ(failed.exit_code, 1) << failed.out;
    EXPECT_NE(failed.out.find("WARNING: cannot write to \"" + std::string(c.file) + "\""),
              std::string::npos)
        << failed.out;
    EXPECT_NE(failed.out.find("ERROR: the result of M66362159 from 2^40 to 2^48 could not be "
                              "written to \"" +
                              std::string(c.file) + "\", stopping\n"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(dir.read("worktodo.txt"), line);

    ASSERT_EQ(c.full_disk ? unlink(path.c_str()) : rmdir(path.c_str()), 0);
    const auto again = run_program(in_dir(dir));
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_NE(again.out.find("the result of this stage was already written to the results files"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find(kProgress), std::string::npos) << "no class runs again";
    const std::string text = dir.read("results.txt");
    EXPECT_EQ(count_of(text, "no factor for M66362159 from 2^40 to 2^48"), 1u) << text;
    EXPECT_EQ(count_lines(text), 2u) << "one time stamp line and the record: " << text;
    EXPECT_EQ(count_lines(dir.read("results.json.txt")), 1u);
    EXPECT_EQ(dir.read("worktodo.txt"), "");
    for (const char* left : {"M66362159.ckp", "M66362159.rec"}) EXPECT_FALSE(dir.exists(left));
  }
}

// Runs the work of `dir` with its workfile blocked once the stage runs (a
// directory in the temporary file's place): the stage is recorded, its line
// cannot be updated, and its mark stays, as after a crash at that moment.
void run_leaving_a_mark(const temp_dir& dir) {
  std::thread blocker([&] {
    wait_for_file(dir, "M66362159.ckp");
    mkdir(dir.file("__worktodo__.tmp").c_str(), 0755);
  });
  const auto r = run_program(in_dir(dir));
  blocker.join();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(dir.exists("M66362159.rec"));
  rmdir(dir.file("__worktodo__.tmp").c_str());
}

// A mark whose line was updated meanwhile (a crash just after the workfile
// was replaced) never makes a later run of the same range skip its stage:
// neither -tf nor the same assignment added again.
TEST(Faults, StaleStageMarkSkipsNothing) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  const std::string line = "Factor=66362159,40,46\n";
  const std::string progress = "| 66362159   40-46 |";
  dir.write("worktodo.txt", line);

  run_leaving_a_mark(dir);
  const auto tf = run_program(in_dir(dir, {"-tf", "66362159", "40", "46"}));
  EXPECT_EQ(tf.exit_code, 0) << tf.out;
  EXPECT_EQ(tf.out.find("already written"), std::string::npos) << tf.out;
  EXPECT_NE(tf.out.find(progress), std::string::npos) << "the stage ran";
  EXPECT_FALSE(dir.exists("M66362159.rec"));
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 2u);

  run_leaving_a_mark(dir);
  // the update happens behind korvex's back, then the same work is added again
  dir.write("worktodo.txt", "");
  dir.write("worktodo.txt", line);
  const auto again = run_program(in_dir(dir));
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.out.find("already written"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(progress), std::string::npos) << "the stage ran";
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 4u);
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_FALSE(dir.exists("M66362159.rec"));
}

// A workfile that becomes unreplaceable while its stage runs: the error is
// reported after the stage, the result stays recorded (once), and the run
// stops with code 1 instead of doing work whose line it cannot update.
TEST(Faults, WorkfileUnwritableDuringTheStageIsReported) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", "Factor=66362159,40,52\nFactor=66362189,40,41\n");
  // once the stage runs (its first checkpoint is out), block the temporary file
  std::atomic<bool> blocked{false};
  std::thread blocker([&] {
    wait_for_file(dir, "M66362159.ckp");
    blocked = mkdir(dir.file("__worktodo__.tmp").c_str(), 0755) == 0;
  });
  const auto r = run_program(in_dir(dir));
  blocker.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: clear_assignment() / modify_assignment(): can't open "
                       "\"__worktodo__.tmp\" (Is a directory)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("M66362189"), std::string::npos) << "no further work";
  EXPECT_EQ(dir.read("worktodo.txt"), "Factor=66362159,40,52\nFactor=66362189,40,41\n");
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 1u);

  // once the workfile can be replaced, the stage is taken out without being
  // run or recorded again
  ASSERT_EQ(rmdir(dir.file("__worktodo__.tmp").c_str()), 0);
  const auto again = run_program(in_dir(dir));
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.out.find(kProgress), std::string::npos) << again.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 2u) << "66362159 once, then 66362189";
  EXPECT_EQ(count_lines(dir.read("results.txt")), 2u);
  EXPECT_FALSE(dir.exists("M66362159.rec"));
}

// The mark of a stage whose line was updated before a crash removed the
// mark: when the exponent comes back with the next range (the results files
// submitted and emptied meanwhile), the old record is not written again.
TEST(Faults, StaleMarkOfAnUpdatedLineWritesNothing) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", "Factor=66362159,48,49\n");
  stage_mark mark;
  mark.kind = stage_mark_kind::finished_stage;
  mark.exponent = 66362159, mark.bit_min = 40, mark.bit_max = 48, mark.last_class = 4619;
  mark.workfile_digest = "22 01234567 1 2 3.000000000";  // the file before its update
  mark.pieces = {{"results.txt", 0, "no factor for M66362159 from 2^40 to 2^48 [korvex]\n"},
                 {"results.json.txt", 0, "{\"exponent\":66362159, \"bitlo\":40}\n"}};
  ASSERT_EQ(in_folder(dir, [&] { return stage_mark_write(mark); }), 0);

  const auto r = run_program(in_dir(dir));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(dir.read("results.txt").find("2^40 to 2^48"), std::string::npos)
      << dir.read("results.txt");
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 1u);
  EXPECT_NE(dir.read("results.json.txt").find("\"bitlo\":48"), std::string::npos);
  EXPECT_FALSE(dir.exists("M66362159.rec"));
}

// A korvex.lock that cannot be locked (here a directory of that name) stops
// korvex before it touches anything: two processes could run the same stage.
TEST(Faults, FolderLockThatCannotBeTakenRefusesToRun) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", "Factor=66362159,40,48\n");
  ASSERT_EQ(mkdir(dir.file("korvex.lock").c_str(), 0755), 0);
  const auto r = run_program(in_dir(dir));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "ERROR: cannot lock the folder \"" + dir.path() +
                       "\": \"korvex.lock\" (Is a directory); korvex does not run without it\n");
  EXPECT_FALSE(dir.exists("results.txt"));
  EXPECT_EQ(dir.read("worktodo.txt"), "Factor=66362159,40,48\n");
}

// A checkpoint that is there but damaged: one line says which file, why and
// that the stage starts again; the file is kept beside it.
TEST(Faults, RejectedCheckpointIsReportedAndKept) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", "Factor=66362159,40,44\n");
  in_folder(dir, [] {
    checkpoint_write("", 66362159, 40, 44, 2000, 0, 1000);
    return 0;
  });
  std::string damaged = dir.read("M66362159.ckp");
  damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
  dir.write("M66362159.ckp", damaged);

  const auto r = run_program(in_dir(dir));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(count_of(r.out,
                     "WARNING: checkpoint file \"M66362159.ckp\" rejected (bad checksum), "
                     "kept as \"M66362159.ckp.bad\"; the stage starts from the beginning\n"),
            1u)
      << r.out;
  EXPECT_EQ(r.out.find("found a valid checkpoint"), std::string::npos);
  EXPECT_EQ(dir.read("M66362159.ckp.bad"), damaged);
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 1u);
}

// The running assignment taken out of worktodo.txt by the user: its record
// stays, the message says so, and the other assignments are done.
TEST(Faults, RemovedRunningAssignmentLetsTheOthersRun) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", "Factor=66362159,40,46\nFactor=66362189,40,41\n");
  std::thread editor([&] {
    wait_for_file(dir, "M66362159.ckp");
    dir.write("worktodo.txt", "Factor=66362189,40,41\n");
  });
  const auto r = run_program(in_dir(dir));
  editor.join();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("ERROR: clear_assignment() / modify_assignment(): assignment not found in "
                       "\"worktodo.txt\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("no factor for M66362159 from 2^40 to 2^46"), std::string::npos);
  EXPECT_NE(r.out.find("M66362189 from 2^40 to 2^41"), std::string::npos) << "the other ran";
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 2u);
  EXPECT_FALSE(dir.exists("M66362159.rec"));
}

// Another program's lock on worktodo.txt: korvex waits (and says so) until
// it is gone; a lock a killed korvex left is removed at the next start.
TEST(Faults, LockFilesOfOtherProgramsAreHonoured) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", "Factor=66362159,40,44\n");
  dir.write("results.json.txt.lck", "korvex 4242\n");  // a killed korvex's
  std::atomic<bool> held{false};
  std::thread client([&] {
    wait_for_file(dir, "M66362159.ckp");
    dir.write("worktodo.txt.lck", "");  // the client's, held until after the stage's record
    held = true;
    wait_for_file(dir, "results.json.txt");
    sleep(2);
    std::remove(dir.file("worktodo.txt.lck").c_str());
  });
  const auto r = run_program(in_dir(dir));
  client.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("removed the stale lock \"results.json.txt.lck\" of an earlier korvex\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("waiting for \"worktodo.txt.lck\": another program is using "
                       "\"worktodo.txt\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  for (const char* left : {"worktodo.txt.lck", "results.json.txt.lck", "worktodo.add.lck"})
    EXPECT_FALSE(dir.exists(left)) << left;
}

// Two programs append comment lines to worktodo.txt while korvex rewrites
// it after short stages: one under the lock convention (nothing may be lost
// or doubled), one without a lock (its losses are reported).
TEST(Faults, AppendsOfOtherProgramsSurviveTheRewrites) {
  temp_dir dir;
  dir.write("korvex.ini", std::string(kIni) + "CheckpointDelay=600\n");
  std::string work;
  for (const char* p : {"66362159", "66362161", "66362171", "66362189"})
    work += "Factor=" + std::string(p) + ",40,41\n";
  dir.write("worktodo.txt", work);
  constexpr int kAtLeast = 10000;
  std::atomic<bool> done{false};
  std::atomic<int> appended[2] = {0, 0};
  const auto appender = [&](int which) {
    return std::thread([&, which] {
      const std::string path = dir.file("worktodo.txt"), lock = path + ".lck";
      // once korvex works on the file (its first rewrite gave it a new inode)
      struct stat first {};
      stat(path.c_str(), &first);
      struct stat now = first;
      while (!done && stat(path.c_str(), &now) == 0 && now.st_ino == first.st_ino) usleep(1000);
      while (!done || appended[which] < kAtLeast) {
        if (which == 0) {
          int fd;
          while ((fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0) usleep(50);
          close(fd);
        }
        const std::string line = "// " + std::string(which == 0 ? "locked " : "free ") +
                                 std::to_string(appended[which]) + "\n";
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) {
          if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) std::abort();
          close(fd);
        }
        if (which == 0) unlink(lock.c_str());
        ++appended[which];
        usleep(done ? 0 : 700);
      }
    });
  };
  std::thread locked = appender(0), free = appender(1);
  const auto r = run_program(in_dir(dir));
  done = true;
  locked.join();
  free.join();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string content = dir.read("worktodo.txt");
  int lost[2] = {0, 0}, doubled[2] = {0, 0};
  for (int which = 0; which < 2; ++which)
    for (int i = 0; i < appended[which]; ++i) {
      const size_t n = count_of(content, "// " + std::string(which == 0 ? "locked " : "free ") +
                                             std::to_string(i) + "\n");
      lost[which] += n == 0;
      doubled[which] += n > 1;
    }
  std::printf(
      "locking appender: %d appends, %d lost, %d doubled; lock-free appender: %d "
      "appends, %d lost, %d doubled\n",
      (int)appended[0], lost[0], doubled[0], (int)appended[1], lost[1], doubled[1]);
  EXPECT_EQ(lost[0], 0);
  EXPECT_EQ(doubled[0], 0);
  EXPECT_EQ(doubled[1], 0);
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 4u);
  EXPECT_EQ(content.find("Factor="), std::string::npos) << "every stage taken out";
}

// Name -> content of every file in a folder, with its modification time.
std::map<std::string, std::string> snapshot(const temp_dir& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    stat(dir.file(name).c_str(), &st);
    files[name] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                  " " + dir.read(name);
  }
  if (d != nullptr) closedir(d);
  return files;
}

// A second process in a folder (here: this test holding the lock, as a
// running korvex does) is refused with code 1 and touches no file there, not
// even the log; the options that only print still work.
TEST(Faults, SecondProcessInAFolderIsRefusedBeforeTouchingAnyFile) {
  temp_dir dir;
  dir.write("korvex.ini", std::string(kIni) + "Logging=1\n");
  dir.write("worktodo.txt", "Factor=66362159,40,48\n");
  dir.write("M66362159.ckp", "a checkpoint of the running process\n");
  const int lock = open(dir.file("korvex.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const auto before = snapshot(dir);

  const auto refused = run_program(in_dir(dir));
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_EQ(refused.out, "ERROR: another korvex process is running in \"" + dir.path() + "\"\n");
  const auto help = run_program(in_dir(dir, {"-h"}));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: "), std::string::npos);
  EXPECT_EQ(snapshot(dir), before);

  close(lock);  // the other process ends
  const auto after = run_program(in_dir(dir));
  EXPECT_EQ(after.exit_code, 0) << after.out;
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 1u);
}

// Two real processes: the second is refused while the first works; the
// first killed with -9 leaves no stale lock.
TEST(Faults, LockDiesWithItsProcess) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", "Factor=66362159,40,64\n");  // far longer than the test
  std::fflush(nullptr);
  const pid_t first = fork();
  if (first == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    setenv("KORVEX_CPU_DEVICE", kDevice, 1);
    const std::string binary = korvex_test::korvex_binary();
    execl(binary.c_str(), binary.c_str(), (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(first, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(280);
  while (!dir.exists("M66362159.ckp") && std::chrono::steady_clock::now() < deadline) usleep(5000);
  const bool working = dir.exists("M66362159.ckp");
  const auto second = run_program(in_dir(dir));
  kill(first, SIGKILL);
  int status = 0;
  waitpid(first, &status, 0);
  ASSERT_TRUE(working) << "the first process must be working by now";
  EXPECT_TRUE(WIFSIGNALED(status)) << "it was still running when killed";
  EXPECT_EQ(second.exit_code, 1) << second.out;
  EXPECT_NE(second.out.find("ERROR: another korvex process is running in"), std::string::npos);

  // the next process takes the folder and resumes; a stop request ends it
  auto o = in_dir(dir);
  o.signals = {signal_action{"found a valid checkpoint file!", SIGINT}};
  const auto third = run_program(o);
  EXPECT_EQ(third.exit_code, 0) << third.out;
  EXPECT_NE(third.out.find("found a valid checkpoint file!"), std::string::npos) << third.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "Factor=66362159,40,64\n");
}

// Sets or clears the immutable attribute (chattr +i / -i).
bool set_immutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// A workfile that cannot be replaced is found out before any work: the
// rename error, code 1, and no temporary file, checkpoint, mark or record.
TEST(Faults, ImmutableWorkfileLeavesNothingBehind) {
  temp_dir dir;
  dir.write("korvex.ini", kIni);
  dir.write("worktodo.txt", "Factor=66362159,40,48\n");
  if (!set_immutable(dir.file("worktodo.txt"), true))
    GTEST_SKIP() << "the immutable attribute needs root on a file system that has it";
  const auto r = run_program(in_dir(dir));
  set_immutable(dir.file("worktodo.txt"), false);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: clear_assignment() / modify_assignment(): can't rename "
                       "workfiles (\"__worktodo__.tmp\" to \"worktodo.txt\": Operation not "
                       "permitted)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Starting trial factoring"), std::string::npos);
  for (const char* left :
       {"__worktodo__.tmp", "M66362159.ckp", "M66362159.rec", "results.txt", "results.json.txt"})
    EXPECT_FALSE(dir.exists(left)) << left;

  const auto again = run_program(in_dir(dir));
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 1u);
}

// worktodo.add without a worktodo.txt: merged at the next check into a new
// workfile (never taken at its first sighting), and its work is done.
// A worktodo.add that nobody has changed for a whole WorkFileAddDelay is
// complete: merged at the first check, without the wait for a second one.
TEST(Faults, AddFileUnchangedForADelayIsMergedAtOnce) {
  temp_dir dir;
  dir.write("korvex.ini", std::string(kIni) + "WorkFileAddDelay=600\n");
  dir.write("worktodo.add", "Factor=66362159,40,44\n");
  const timeval old[2] = {{std::time(nullptr) - 700, 0}, {std::time(nullptr) - 700, 0}};
  ASSERT_EQ(utimes(dir.file("worktodo.add").c_str(), old), 0);
  auto o = in_dir(dir);
  o.timeout_seconds = 200;  // far below the 600 s a second sighting would take
  const auto r = run_program(o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("waiting 600 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no factor for M66362159 from 2^40 to 2^44"), std::string::npos) << r.out;
  EXPECT_FALSE(dir.exists("worktodo.add"));
}

TEST(Faults, AddFileIsMergedWhenThereIsNoWorkfile) {
  temp_dir dir;
  dir.write("korvex.ini", std::string(kIni) + "WorkFileAddDelay=30\n");
  dir.write("worktodo.add", "Factor=66362159,40,44\n");
  const auto r = run_program(in_dir(dir));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("no factor for M66362159 from 2^40 to 2^44"), std::string::npos) << r.out;
  EXPECT_FALSE(dir.exists("worktodo.add"));
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_EQ(count_lines(dir.read("results.json.txt")), 1u);
}

// An exponent below the GPU sieve's minimum does not block the queue: it is
// factored with the CPU sieve after a warning (exactly the oracle's factors),
// and the next assignment runs with the GPU sieve.
TEST(Faults, ExponentBelowTheGpuSieveMinimumRunsWithTheCpuSieve) {
  temp_dir dir;
  dir.write("korvex.ini", std::string(kIni) + "SieveOnGPU=1\n");
  dir.write("worktodo.txt", "Factor=100003,1,36\nFactor=66362159,40,44\n");
  const auto r = run_program(in_dir(dir));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("WARNING: GPU sieve requested but current settings don't allow exponents "
                       "below\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("         M100003 is factored with the CPU sieve.\n"), std::string::npos);
  const std::string results = dir.read("results.txt");
  EXPECT_NE(results.find("for M100003 from 2^ 1 to 2^36 [korvex 0.23.4 75bit_mul32]"),
            std::string::npos)
      << results;
  EXPECT_NE(
      results.find("no factor for M66362159 from 2^40 to 2^44 [korvex 0.23.4 75bit_mul32_gs]"),
      std::string::npos)
      << results;
  EXPECT_EQ(dir.read("worktodo.txt"), "");

  std::set<std::string> expected;
  for (uint64_t k : oracle::factor_ks(100003, 1, ((1ull << 35) - 1) / 100003))
    expected.insert(std::to_string(2 * k * 100003 + 1));
  std::set<std::string> reported;
  const std::regex factor("M100003 has a factor: ([0-9]+) ");
  for (auto it = std::sregex_iterator(results.begin(), results.end(), factor);
       it != std::sregex_iterator(); ++it)
    reported.insert((*it)[1]);
  EXPECT_EQ(reported, expected);
}

// Device failures end the run from the driver, each with its exit code and
// its last message; -st ends with the same code as a work run.
TEST(Faults, DeviceFailuresEndTheRunWithTheirCodes) {
  struct row {
    const char* name;
    const char* ini;
    const char* device;
    std::vector<std::string> args;
    int exit_code;
    std::string out_tail;  // the end of standard output
    std::string err;       // a regular expression for standard error
  };
  const std::string shared_memory =
      "ERROR: Not enough shared memory available!\n"
      "       Need 15441 bytes\n"
      "       You can lower GPUSieveProcessSize or increase GPUSievePrimes to lower\n"
      "       the amount of shared memory needed\n";
  const row rows[] = {
      // d_RES comes first (the CPU device's kernels read the host's k tables),
      // then the sieve's bit array
      {"gpu sieve allocation",
       "SieveOnGPU=1\n",
       "mp=2,fail_malloc=1",
       {},
       255,
       "",
       "gpusieve\\.cpp\\([0-9]+\\) : CUDA Runtime API error 2: out of memory\\.\n"},
      {"stream error in the start-up self-test",
       "SieveOnGPU=0\n",
       "mp=2,fail_stream_query=0",
       {},
       1,
       "ERROR: stream 0 reported error 4: unspecified launch failure\n"
       "ERROR: cudaGetLastError() returned 4: unspecified launch failure\n",
       ""},
      {"shared memory", "SieveOnGPU=1\n", "mp=2,smem=8192", {}, 1, shared_memory, ""},
      {"shared memory in -st", "SieveOnGPU=1\n", "mp=2,smem=8192", {"-st"}, 1, shared_memory, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    dir.write("korvex.ini", std::string(kIni) + r.ini);
    dir.write("worktodo.txt", "Factor=66362159,40,48\n");
    run_options o = in_dir(dir, r.args);
    o.env["KORVEX_CPU_DEVICE"] = r.device;
    const auto result = run_program(o);
    EXPECT_EQ(result.exit_code, r.exit_code) << result.out << result.err;
    EXPECT_EQ(result.out.substr(result.out.size() - std::min(result.out.size(), r.out_tail.size())),
              r.out_tail)
        << result.out;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(r.err))) << result.err;
    EXPECT_EQ(dir.read("worktodo.txt"), "Factor=66362159,40,48\n");
    EXPECT_FALSE(dir.exists("results.txt"));
  }
}
