// The mark "M<exponent>.rec": results that are on their way into the results
// files, written before them, so that a crash or a failed write at any
// moment neither loses them nor writes them twice.
//
// Two kinds, never both at once (a class's mark is gone before the next class):
//  - `finished_class`: a class that found factors. It holds the class's
//    factor lines and the checkpoint of the class; it lives from before the
//    lines are appended until the checkpoint is written.
//  - `finished_stage`: a stage whose result record is being written. It
//    holds the record and the stage's end state, and lives until the
//    assignment file no longer holds the stage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output/results.h"

enum class stage_mark_kind { finished_class, finished_stage };

struct stage_mark {
  stage_mark_kind kind = stage_mark_kind::finished_stage;
  uint32_t exponent = 0;
  int bit_min = 0, bit_max = 0;
  int last_class = 0, factors = 0;
  std::string factors_list;  // factors_string after the class or stage
  uint64_t time = 0;
  // finished_stage: "<size> <CRC>" of the workfile when the stage ended
  // (empty when unknown), to tell its own later state from another's edit
  std::string workfile_digest;
  std::vector<results_piece> pieces;
};

// 0, or the errno value of the write that failed
int stage_mark_write(const stage_mark& mark);
// true when there is a complete mark of the exponent; *damaged tells a mark
// that exists but cannot be trusted from none at all
bool stage_mark_read(uint32_t exponent, stage_mark* mark, bool* damaged = nullptr);
bool stage_mark_exists(uint32_t exponent);
void stage_mark_remove(uint32_t exponent);
// the exponents of the marks in the working folder
std::vector<uint32_t> stage_marks_in_folder();
