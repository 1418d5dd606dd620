// Writing factor lines and stage records exactly once, across failed
// writes, crashes and restarts, through the mark of stage_mark.h.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/stage_result.h"
#include "output/results.h"

struct run_settings;
struct assignment_stage;
struct stage_progress;

// After class `cls` found factors (normal work; factors_string and
// factor_count already count them): marks the class, appends its factor
// lines (from take_factor_lines) to results.txt, writes its checkpoint and drops the mark. A crash
// anywhere in between is completed by settle_class_mark, so the class never
// runs again and its lines stand once. 0, or 1 after the error message (the
// mark stays for the next run).
int record_class_factors(const run_settings* settings, const assignment_stage* stage,
                         const stage_progress* progress, int cls, int factor_count,
                         results_piece lines);

// Completes a class mark of the exponent left by a crash: its lines into
// results.txt, its checkpoint (with Checkpoints on). 0, or 1 after the error.
int settle_class_mark(const run_settings* settings, uint32_t exponent);

// At the end of a stage (normal work): prints the result line, writes the mark,
// then the record into each results file. 0 when both hold it; otherwise
// the error names the file that failed, and the mark stays for the next run.
int record_stage(const run_settings* settings, const assignment_stage* stage,
                 const stage_progress* progress, int factor_count);

// Before a stage runs: settles the stage mark an earlier run of the
// exponent left. When it is this stage's and the stage is still in the
// workfile, which has changed since only by appended lines (from_workfile;
// for -tf work every such mark), the stage counts
// as done: its record is completed where a results file misses it, a
// message says so, factors_string and total_time are restored and the stage
// is finished with its factor count. Any other mark is stale and removed
// without writing anything. Nothing: run the stage; an error: a write
// failed (message printed).
std::optional<stage_result> settle_stage_mark(const run_settings* settings, assignment_stage* stage,
                                              stage_progress* progress, bool from_workfile);

// At start-up: completes class marks, removes stage marks whose stage the
// workfile no longer holds (their record was written and the line updated)
// and damaged marks. Marks of stages still in the workfile wait for their
// assignment. 0, or 1 when a write failed (message printed).
int settle_marks_at_start(const run_settings* settings, bool from_workfile);

// For -tf work: a mark whose record is complete belongs to an earlier run
// and is removed (the user asked for the range again); one whose record is
// still incomplete stays, so that the stage is completed, not run again.
void forget_finished_stage_mark(uint32_t exponent);
