// A forked child whose stdout the test reads, for code that signals or exits.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

namespace korvex_test {

class child {
 public:
  // Runs `body` in a child process with stdout on a pipe; the child then exits with 0.
  explicit child(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      body();
      std::fflush(stdout);
      _exit(0);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until the output contains `text`; false on timeout or end of output.
  bool wait_for(const std::string& text, double seconds) {
    const auto end = deadline(seconds);
    while (out_.find(text) == std::string::npos)
      if (!read_some(end)) return false;
    return true;
  }

  void signal(int sig) { kill(pid_, sig); }

  // Reads to the end of the output and reaps the child: its exit code,
  // -signal when a signal ended it, -1000 on timeout.
  int finish(double seconds) {
    const auto end = deadline(seconds);
    while (read_some(end)) {
    }
    if (clock::now() >= end) return -1000;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  const std::string& out() const { return out_; }

 private:
  using clock = std::chrono::steady_clock;

  static clock::time_point deadline(double seconds) {
    return clock::now() + std::chrono::milliseconds((long long)(seconds * 1000));
  }

  bool read_some(clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, (int)left.count()) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, (size_t)n);
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

}  // namespace korvex_test
