// Factor lines and per-stage result records (results.txt, results.json.txt).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct run_settings;
struct assignment_stage;
struct stage_progress;

// A piece of a results file: `bytes` that belong at the end of `file`, which
// was `offset` bytes long when the record was made.
struct results_piece {
  std::string file;
  uint64_t offset;
  std::string bytes;
};

// The result record of a stage: prints its console line (except in the quiet self-test)
// and returns, in normal work, its pieces for results.txt and results.json.txt.
std::vector<results_piece> stage_result_record(const run_settings* settings,
                                               const assignment_stage* stage,
                                               const stage_progress* progress, int factor_count);
// Makes the piece stand in its file exactly once, synced: nothing when it is
// already there (from its offset on, or anywhere in a file cut shorter), the
// rest of it when the file ends with its beginning, else all of it. A
// failed write leaves the file as it was. Returns 0 or an errno value.
int results_piece_write(const results_piece& piece);
bool results_piece_present(const results_piece& piece);

// Both return 0 when everything that had to reach the results files was
// written, flushed and synced, and non-zero when a results file could not be
// opened or written (a warning has then been printed).
int report_factor(const run_settings* settings, const assignment_stage* stage,
                  const stage_progress* progress, int n, const char* factor_text);
int report_result(const run_settings* settings, const assignment_stage* stage,
                  const stage_progress* progress, int factor_count);
