// SIGINT/SIGTERM: the first signal asks for a stop after the current class,
// the second ends the process at once with exit code 1.
#pragma once

struct mystuff_t;

void install_signal_handlers(mystuff_t* mystuff);
