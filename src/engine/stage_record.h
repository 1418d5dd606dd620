// Recording the end of a stage exactly once in each results file, across
// failed writes, crashes and restarts (through the mark of checkpoint.h).
#pragma once

#include <cstdint>
#include <optional>

#include "engine/stage_result.h"

struct run_settings;
struct assignment_stage;
struct stage_progress;

// At the end of a stage (normal work): prints the result line, writes the mark,
// then the record into each results file. 0 when both hold it; otherwise
// the error names the file that failed, and the mark stays for the next run.
int record_stage(const run_settings* settings, const assignment_stage* stage,
                 const stage_progress* progress, int factor_count);

// Before a stage runs (normal work): settles a mark left by an earlier run of the
// exponent. A record it holds that is missing from a results file is written
// first. When the mark is for this very stage and either its record was
// incomplete or the workfile is still as it was when the stage ended (its
// line not yet updated), the stage counts as done: a message says so,
// factors_string and total_time are restored and the stage is finished with
// its factor count. Any other mark is stale (its line was updated, or the
// work is new) and is removed. Nothing: run the stage; an error: a write failed.
std::optional<stage_result> settle_recorded_stage(const run_settings* settings, assignment_stage* stage,
                          stage_progress* progress);

// For work that does not come from the workfile (-tf): a mark whose record
// is complete belongs to an earlier run and is removed; one whose record is
// still incomplete stays, so that the stage is completed, not run again.
void forget_finished_stage_mark(uint32_t exponent);
// Whether a mark of the exponent exists at all.
bool stage_mark_exists(uint32_t exponent);
