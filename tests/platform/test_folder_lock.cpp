// The folder lock: held by one process at a time, gone with its process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/folder_lock.h"
#include "support/process.h"

namespace {

// A child that takes the lock, reports through a pipe, and waits to be killed.
pid_t holder(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const char taken =
        folder_lock_acquire(path.c_str()).status == folder_lock_status::locked ? 'y' : 'n';
    if (write(fds[1], &taken, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(fds[1]);
  char taken = 0;
  const bool ok = read(fds[0], &taken, 1) == 1 && taken == 'y';
  close(fds[0]);
  return ok ? pid : -1;
}

// Tries the lock in a fresh child (a process holds its own lock again).
folder_lock_result try_in_child(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const folder_lock_result r = folder_lock_acquire(path.c_str());
    _exit((int)r.status * 100 + std::min(r.error, 99));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return {folder_lock_status::failed, -1};
  return {(folder_lock_status)(WEXITSTATUS(status) / 100), WEXITSTATUS(status) % 100};
}

TEST(FolderLock, OneHolderAndNoStaleLockAfterKillNine) {
  korvex_test::temp_dir dir;
  const std::string path = dir.file("korvex.lock");
  EXPECT_EQ(try_in_child(path).status, folder_lock_status::locked)
      << "free, and created when missing";
  EXPECT_TRUE(dir.exists("korvex.lock"));

  const pid_t pid = holder(path);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(try_in_child(path).status, folder_lock_status::busy);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(try_in_child(path).status, folder_lock_status::locked)
      << "the lock died with its process";
}

// A lock that cannot be taken says why: the error of the call that failed,
// not that of a fallback.
TEST(FolderLock, FailureCarriesTheRealReason) {
  korvex_test::temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("korvex.lock").c_str(), 0755), 0);
  const folder_lock_result directory = try_in_child(dir.file("korvex.lock"));
  EXPECT_EQ(directory.status, folder_lock_status::failed);
  EXPECT_EQ(directory.error, EISDIR);

  const folder_lock_result missing = try_in_child(dir.file("no/such/dir/korvex.lock"));
  EXPECT_EQ(missing.status, folder_lock_status::failed);
  EXPECT_EQ(missing.error, ENOENT);

  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_EQ(mkdir(dir.file("closed").c_str(), 0555), 0);
    const folder_lock_result closed = try_in_child(dir.file("closed/korvex.lock"));
    EXPECT_EQ(closed.status, folder_lock_status::failed);
    EXPECT_EQ(closed.error, EACCES) << "not the fallback's ENOENT";
  }
}

}  // namespace
