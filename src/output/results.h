// Factor lines and per-stage result records (results.txt, results.json.txt).
#pragma once

struct mystuff_t;

// Both return 0 when everything that had to reach the results files was
// written, flushed and synced, and non-zero when a results file could not be
// opened or written (a warning has then been printed).
int report_factor(mystuff_t* mystuff, int n, const char* factor_text);
int report_result(mystuff_t* mystuff, int factor_count);
