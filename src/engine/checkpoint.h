// Checkpoint files "M<exponent>.ckp".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/results.h"

uint32_t checkpoint_checksum(const char* data, size_t length);
// list: at least 501 bytes
int checkpoint_read(uint32_t exponent, int bit_min, int bit_max, char* list, uint64_t* time,
                    int* cls, int* factors);
void checkpoint_write(const char* list, uint32_t exponent, int bit_min, int bit_max, int cls,
                      int factors, uint64_t time);
void checkpoint_delete(uint32_t exponent);

// The mark of a stage whose end has been recorded ("M<exp>.rec"): written
// before its result record goes into the results files and kept until the
// assignment file no longer holds the stage, so that neither a crash nor a
// failed write ever records a stage twice or leaves a file without it.
struct stage_mark {
  uint32_t exponent = 0;
  int bit_min = 0, bit_max = 0;
  int last_class = 0, factors = 0;
  std::string factors_list;  // factors_string at the end of the stage
  uint64_t time = 0;
  std::string workfile;  // workfile_identity() of the workfile when the stage ended
  std::vector<results_piece> pieces;
};

// The workfile as a text that changes whenever the file is replaced or
// written: device, inode, size, modification time; "none" when missing.
std::string workfile_identity(const char* path);
int stage_mark_write(const stage_mark& mark);                // 0 on success
int stage_mark_read(uint32_t exponent, stage_mark* mark);  // 1 when there is a valid one
void checkpoint_clear_recorded(uint32_t exponent);
