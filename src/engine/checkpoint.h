// Checkpoint files "M<exponent>.ckp".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

uint32_t checkpoint_checksum(const char* data, size_t length);

// What the reader made of an existing file (`none`: there is no file).
enum class checkpoint_verdict {
  valid,
  none,
  unreadable,
  other_stage,
  bad_checksum,
  unknown_format
};
// "unreadable", "of another exponent or bit range", "bad checksum", "unknown format"
const char* checkpoint_verdict_text(checkpoint_verdict verdict);

// list: at least 501 bytes. 1 when a valid checkpoint of exactly this stage
// exists; *verdict (when given) says why not.
int checkpoint_read(uint32_t exponent, int bit_min, int bit_max, char* list, uint64_t* time,
                    int* cls, int* factors, checkpoint_verdict* verdict = nullptr);
void checkpoint_write(const char* list, uint32_t exponent, int bit_min, int bit_max, int cls,
                      int factors, uint64_t time);
void checkpoint_delete(uint32_t exponent);
// Keeps a rejected checkpoint as "M<p>.ckp.bad" (so that its first rewrite
// does not destroy what may be hours of work) and says so in one line.
void checkpoint_set_aside(uint32_t exponent, checkpoint_verdict verdict);

// The checkpoint line (with its checksum) and its strict parser, shared
// with the stage mark. checkpoint_parse_line returns the verdict and, when
// valid, the values.
std::string checkpoint_line(uint32_t exponent, int bit_min, int bit_max, int cls, int factors,
                            const char* list, uint64_t time);
checkpoint_verdict checkpoint_parse_line(const char* content, size_t length, uint32_t exponent,
                                         int bit_min, int bit_max, char* list, uint64_t* time,
                                         int* cls, int* factors);
// Strict decimal reader over [*pos, end): digits only, no overflow.
bool checkpoint_read_u64(const char*& pos, const char* end, uint64_t* value);
