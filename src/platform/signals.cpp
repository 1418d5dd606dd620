// Stop requests by SIGINT/SIGTERM. The handler uses only async-signal-safe
// calls (write, _exit) and touches nothing but the stop counter.
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

volatile sig_atomic_t* volatile handler_stop = nullptr;
volatile sig_atomic_t handler_newline_first = 0;

void write_text(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDOUT_FILENO, text, left);
    if (n <= 0) return;  // nothing sensible to do about a broken console here
    text += n;
    left -= (size_t)n;
  }
}

void signal_handler(int signum) {
  volatile sig_atomic_t* stop = handler_stop;
  if (stop == nullptr) _exit(1);
  if (handler_newline_first) write_text("\n");
  *stop = *stop + 1;  // both signals are blocked while the handler runs
  if (*stop == 1) {
    write_text(signum == SIGTERM ? "received signal \"SIGTERM\"\n"
                                 : "received signal \"SIGINT\"\n");
    write_text("korvex will exit once the current class is finished.\n");
    write_text("press ^C again to exit immediately\n");
  } else {
    write_text("korvex will exit NOW!\n");
    _exit(1);
  }
}

}  // namespace

void install_signal_handlers(volatile sig_atomic_t* stop, int print_mode) {
  handler_newline_first = print_mode == 1;
  handler_stop = stop;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = signal_handler;
  // no SA_RESETHAND: the handler stays installed for the next signal of either kind;
  // SA_RESTART: file reads and writes of the main flow are not cut short
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
