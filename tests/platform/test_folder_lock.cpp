// The folder lock: held by one process at a time, gone with its process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    const char taken = folder_lock_acquire(path.c_str()) == FOLDER_LOCKED ? 'y' : 'n';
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
int try_in_child(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) _exit((int)folder_lock_acquire(path.c_str()));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FolderLock, OneHolderAndNoStaleLockAfterKillNine) {
  korvex_test::temp_dir dir;
  const std::string path = dir.file("korvex.lock");
  EXPECT_EQ(try_in_child(path), FOLDER_LOCKED) << "free, and created when missing";
  EXPECT_TRUE(dir.exists("korvex.lock"));

  const pid_t pid = holder(path);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(try_in_child(path), FOLDER_BUSY);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(try_in_child(path), FOLDER_LOCKED) << "the lock died with its process";

  EXPECT_EQ(try_in_child(dir.file("no/such/dir/korvex.lock")), FOLDER_LOCK_FAILED);
}

}  // namespace
