/*
 * Runs a program in a child process and collects its stdout, stderr and exit state. run_program
 * forks; the child rewires its standard streams and environment and calls execv, while the parent
 * polls both pipes until each is at its end, sending due signals and enforcing the deadline
 * between reads. Only then does it reap the child and sort its status into exit code or signal.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvex_test {

std::string korvex_binary() {
  if (const char* p = std::getenv("KORVEX_BINARY")) return p;
#ifdef KORVEX_BINARY
  return KORVEX_BINARY;
#else
  return "korvex";
#endif
}

run_result run_program(const run_options& o) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const std::string program = o.program.empty() ? korvex_binary() : o.program;

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
    // o.env is already applied here, so a KORVEX_CPU_DEVICE given there counts too: a value x
    // becomes x,flavour=fast, and one that names a flavour stays as it is.
    if (!o.selftest_both_arithmetics) {
      const char* device = std::getenv("KORVEX_CPU_DEVICE");
      std::string config = device != nullptr ? device : "";
      if (config.find("flavour=") == std::string::npos)
        setenv("KORVEX_CPU_DEVICE",
               (config.empty() ? "flavour=fast" : config + ",flavour=fast").c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
  }
  // While the parent holds a write end, read cannot report end of file and the loop below would
  // not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);

  run_result r;
  size_t next_action = 0;
  // a build that runs slower (sanitizers) stretches every run's time alike
  const char* scale_text = std::getenv("KORVEX_TEST_TIME_SCALE");
  const double scale =
      scale_text != nullptr && std::atof(scale_text) > 0 ? std::atof(scale_text) : 1;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds((long)(o.timeout_seconds * scale * 1000));
  bool out_open = true, err_open = true;
  auto fire_actions = [&]() {
    // Searches the whole output so far, so a pattern split over two reads is still found, and
    // several due actions fire in one pass.
    while (next_action < o.signals.size() &&
           r.out.find(o.signals[next_action].pattern) != std::string::npos) {
      kill(pid, o.signals[next_action].signal);
      ++next_action;
    }
  };
  fire_actions();
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // The 100 ms limit brings the deadline check round even when the child prints nothing.
    const int timeout_ms = 100;
    poll(fds, 2, timeout_ms);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, (size_t)n);
      } else if (n == 0 || (n < 0 && errno != EINTR)) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    fire_actions();
    // timed_out makes the kill happen once; the loop then goes on draining the pipes, so output
    // already written is kept.
    if (std::chrono::steady_clock::now() > deadline && !r.timed_out) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  return r;
}

}  // namespace korvex_test
