// SIGINT/SIGTERM: the first signal asks for a stop after the current class,
// the second ends the process at once with exit code 1.
#pragma once

#include <csignal>

// Every signal adds one to *stop. With print_mode 1 (compact progress line)
// the messages start on a new line.
void install_signal_handlers(volatile sig_atomic_t* stop, int print_mode);
