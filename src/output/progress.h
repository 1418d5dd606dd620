#pragma once

struct mystuff_t;

// header when due and one progress line after a finished class
void print_progress_line(mystuff_t* mystuff);
