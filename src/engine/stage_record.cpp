#include "engine/stage_record.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/params.h"
#include "core/stage_progress.h"
#include "core/run_settings.h"
#include "core/stage.h"
#include "engine/checkpoint.h"
#include "engine/tf.h"
#include "output/output.h"
#include "output/results.h"

namespace {

// Writes the pieces not yet in their files; false after the error message
// naming each file that failed.
bool write_pieces(const run_settings* settings, const stage_mark& mark) {
  std::string failed;
  for (const results_piece& piece : mark.pieces) {
    const int error = results_piece_write(piece);
    if (error == 0) continue;
    print_and_log(settings, "WARNING: cannot write to \"%s\" (%s)\n", piece.file.c_str(),
                  std::strerror(error));
    failed += (failed.empty() ? "\"" : " and \"") + piece.file + "\"";
  }
  if (failed.empty()) return true;
  print_and_log(settings, "ERROR: the result of %s%u from 2^%d to 2^%d could not be written to %s, "
                   "stopping\n",
                "M", mark.exponent, mark.bit_min, mark.bit_max, failed.c_str());
  std::fflush(nullptr);
  return false;
}

bool all_present(const stage_mark& mark) {
  for (const results_piece& piece : mark.pieces)
    if (!results_piece_present(piece)) return false;
  return true;
}

}  // namespace

int record_stage(const run_settings* settings, const assignment_stage* stage,
                 const stage_progress* progress, int factor_count) {
  stage_mark mark;
  mark.pieces = stage_result_record(settings, stage, progress, factor_count);
  mark.exponent = stage->exponent;
  mark.bit_min = stage->bit_min;
  mark.bit_max = stage->bit_max_current;
  mark.last_class = progress->class_number >= 0 && progress->class_number < NUM_CLASSES ? progress->class_number : 0;
  mark.factors = factor_count;
  mark.factors_list = stage->factors_string;
  mark.time = progress->total_time;
  mark.workfile = workfile_identity(settings->workfile);
  if (stage_mark_write(mark) != 0) {
    // without the mark a failure or crash below could record the stage twice
    print_and_log(settings, "ERROR: cannot write \"%s%u.rec\", the result of %s%u from 2^%d to 2^%d is "
                     "not recorded, stopping\n",
                  "M", stage->exponent, "M", stage->exponent, stage->bit_min, stage->bit_max_current);
    return 1;
  }
  if (!write_pieces(settings, mark)) return 1;
  checkpoint_delete(stage->exponent);  // the mark has taken its place
  return 0;
}

std::optional<stage_result> settle_recorded_stage(const run_settings* settings,
                                                  assignment_stage* stage,
                                                  stage_progress* progress) {
  stage_mark mark;
  if (!stage_mark_read(stage->exponent, &mark)) {
    checkpoint_clear_recorded(stage->exponent);  // damaged: nothing it says can be trusted
    return std::nullopt;
  }
  const bool complete = all_present(mark);
  if (!complete && !write_pieces(settings, mark)) return stage_result{stage_outcome::error};
  const bool this_stage = mark.bit_min == stage->bit_min && mark.bit_max == stage->bit_max_current;
  if (this_stage && (!complete || mark.workfile == workfile_identity(settings->workfile))) {
    std::snprintf(stage->factors_string, sizeof stage->factors_string, "%s", mark.factors_list.c_str());
    progress->total_time = mark.time;
    print_and_log(settings, "the result of this stage was already written to the results files\n\n");
    checkpoint_delete(stage->exponent);
    return stage_result{stage_outcome::finished, mark.factors};
  }
  checkpoint_clear_recorded(stage->exponent);
  return std::nullopt;
}

void forget_finished_stage_mark(uint32_t exponent) {
  stage_mark mark;
  if (stage_mark_read(exponent, &mark) && !all_present(mark)) return;
  checkpoint_clear_recorded(exponent);
}

bool stage_mark_exists(uint32_t exponent) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%u.rec", "M", exponent);
  FILE* f = std::fopen(name, "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}
