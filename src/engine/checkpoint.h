// Checkpoint files "M<exponent>.ckp".
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t checkpoint_checksum(const char* data, size_t length);
// list: at least 501 bytes
int checkpoint_read(uint32_t exponent, int bit_min, int bit_max, char* list, uint64_t* time,
                    int* cls, int* factors);
void checkpoint_write(const char* list, uint32_t exponent, int bit_min, int bit_max, int cls,
                      int factors, uint64_t time);
void checkpoint_delete(uint32_t exponent);

// A stage whose result record is on disk but whose assignment line may not
// be updated yet is marked by renaming its final checkpoint to "M<exp>.rec",
// so that a crash in between never records the stage twice. The driver
// clears the mark once the assignment file is updated.
int checkpoint_mark_recorded(uint32_t exponent);  // 0 on success
int checkpoint_read_recorded(uint32_t exponent, int bit_min, int bit_max, char* list,
                             uint64_t* time, int* cls, int* factors);
void checkpoint_clear_recorded(uint32_t exponent);
