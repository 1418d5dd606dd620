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
// failed write leaves the file as it was. take_lock: under "<file>.lck",
// for a file that other programs rewrite. Returns 0 or an errno value.
int results_piece_write(const results_piece& piece, bool take_lock = false);
bool results_piece_present(const results_piece& piece);

// Prints the factor line; in normal work its results-file form joins the
// factor lines of the class, which the class loop takes with
// take_factor_lines and writes once the class is marked (stage_mark.h).
void report_factor(const run_settings* settings, const assignment_stage* stage,
                   const stage_progress* progress, int n, const char* factor_text);
// The factor lines reported since the last call, as a piece for the end of results.txt.
results_piece take_factor_lines(const run_settings* settings);
// 0 when the record reached the results files, written, flushed and synced;
// non-zero when a results file could not be opened or written (a warning
// has then been printed).
int report_result(const run_settings* settings, const assignment_stage* stage,
                  const stage_progress* progress, int factor_count);
