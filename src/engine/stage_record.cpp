#include "engine/stage_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/params.h"
#include "core/stage_progress.h"
#include "core/run_settings.h"
#include "core/stage.h"
#include "engine/checkpoint.h"
#include "engine/stage_mark.h"
#include "output/output.h"
#include "output/results.h"
#include "platform/durable_file.h"
#include "work/workfile.h"

namespace {

// Writes the pieces not yet in their files; false after the error message
// naming each file that failed.
bool write_pieces(const run_settings* settings, const stage_mark& mark) {
  std::string failed;
  for (const results_piece& piece : mark.pieces) {
    const int error = results_piece_write(piece, piece.file == settings->jsonresultfile);
    if (error == 0) continue;
    print_and_log(settings, "WARNING: cannot write to \"%s\" (%s)\n", piece.file.c_str(),
                  std::strerror(error));
    failed += (failed.empty() ? "\"" : " and \"") + piece.file + "\"";
  }
  if (failed.empty()) return true;
  if (mark.kind == stage_mark_kind::finished_class)
    print_and_log(settings, "ERROR: a factor of %s%u could not be written to %s, stopping\n", "M",
                  mark.exponent, failed.c_str());
  else
    print_and_log(settings,
                  "ERROR: the result of %s%u from 2^%d to 2^%d could not be written to %s, "
                  "stopping\n",
                  "M", mark.exponent, mark.bit_min, mark.bit_max, failed.c_str());
  std::fflush(nullptr);
  return false;
}

// The workfile as "<size> <CRC of its content> <device> <inode> <mtime>";
// "none" when it cannot be read.
std::string workfile_digest(const char* path) {
  std::string content;
  struct stat st;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && ::fstat(fd, &st) == 0 && read_from(fd, 0, &content) == 0;
  if (fd >= 0) ::close(fd);
  if (!read) return "none";
  char text[128];
  std::snprintf(text, sizeof text, "%zu %08X %llu %llu %lld.%09ld", content.size(),
                checkpoint_checksum(content.data(), content.size()), (unsigned long long)st.st_dev,
                (unsigned long long)st.st_ino, (long long)st.st_mtim.tv_sec,
                (long)st.st_mtim.tv_nsec);
  return text;
}

// Whether the workfile is still the one the stage ended with, or that one
// with lines appended (an assignment client adds work): then the stage's
// line is the very line the record belongs to. Any other change (the line
// taken out and added again, say) makes the work new.
bool workfile_extends(const char* path, const std::string& digest) {
  if (digest.empty()) return true;  // a mark of an earlier build does not know it
  const std::string now = workfile_digest(path);
  if (now == digest) return true;
  size_t then_size = 0, now_size = 0;
  unsigned then_crc = 0;
  if (std::sscanf(digest.c_str(), "%zu %X", &then_size, &then_crc) != 2 ||
      std::sscanf(now.c_str(), "%zu", &now_size) != 1 || now_size <= then_size)
    return false;
  std::string content;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && read_from(fd, 0, &content) == 0;
  if (fd >= 0) ::close(fd);
  return read && content.size() > then_size &&
         checkpoint_checksum(content.data(), then_size) == then_crc;
}

// Whether a stage mark still belongs to its line in the workfile.
bool mark_is_current(const run_settings* settings, const stage_mark& mark) {
  switch (workfile_holds_stage(settings->workfile, mark.exponent, mark.bit_min, mark.bit_max)) {
    case workfile_lookup::absent:
      return false;  // the line was updated: the record was complete before that
    case workfile_lookup::unreadable:
      return true;  // nothing can be told: kept
    case workfile_lookup::present:
      break;
  }
  return workfile_extends(settings->workfile, mark.workfile_digest);
}

bool all_present(const stage_mark& mark) {
  for (const results_piece& piece : mark.pieces)
    if (!results_piece_present(piece)) return false;
  return true;
}

stage_mark mark_of(stage_mark_kind kind, const assignment_stage* stage, int cls, int factors,
                   uint64_t time) {
  stage_mark mark;
  mark.kind = kind;
  mark.exponent = stage->exponent;
  mark.bit_min = stage->bit_min;
  mark.bit_max = stage->bit_max_current;
  mark.last_class = cls >= 0 && cls < NUM_CLASSES ? cls : 0;
  mark.factors = factors;
  mark.factors_list = stage->factors_string;
  mark.time = time;
  return mark;
}

// The mark first: without it a failure or crash below could write the
// results twice or lose them.
bool write_mark(const run_settings* settings, const stage_mark& mark, const char* what) {
  const int error = stage_mark_write(mark);
  if (error == 0) return true;
  print_and_log(settings,
                "ERROR: cannot write \"%s%u.rec\" (%s), %s of %s%u from 2^%d to 2^%d is "
                "not recorded, stopping\n",
                "M", mark.exponent, std::strerror(error), what, "M", mark.exponent, mark.bit_min,
                mark.bit_max);
  return false;
}

}  // namespace

int record_class_factors(const run_settings* settings, const assignment_stage* stage,
                         const stage_progress* progress, int cls, int factor_count,
                         results_piece lines) {
  stage_mark mark =
      mark_of(stage_mark_kind::finished_class, stage, cls, factor_count, progress->total_time);
  if (!lines.bytes.empty()) mark.pieces.push_back(std::move(lines));
  if (!write_mark(settings, mark, "a factor")) return 1;
  if (!write_pieces(settings, mark)) return 1;
  if (settings->checkpoints == 1)
    checkpoint_write(stage->factors_string, stage->exponent, stage->bit_min, stage->bit_max_current,
                     cls, factor_count, progress->total_time);
  stage_mark_remove(stage->exponent);
  return 0;
}

int settle_class_mark(const run_settings* settings, uint32_t exponent) {
  stage_mark mark;
  if (!stage_mark_read(exponent, &mark) || mark.kind != stage_mark_kind::finished_class) return 0;
  if (!write_pieces(settings, mark)) return 1;
  if (settings->checkpoints == 1)
    checkpoint_write(mark.factors_list.c_str(), exponent, mark.bit_min, mark.bit_max,
                     mark.last_class, mark.factors, mark.time);
  stage_mark_remove(exponent);
  return 0;
}

int record_stage(const run_settings* settings, const assignment_stage* stage,
                 const stage_progress* progress, int factor_count) {
  stage_mark mark = mark_of(stage_mark_kind::finished_stage, stage, progress->class_number,
                            factor_count, progress->total_time);
  mark.pieces = stage_result_record(settings, stage, progress, factor_count);
  mark.workfile_digest = workfile_digest(settings->workfile);
  if (!write_mark(settings, mark, "the result")) return 1;
  if (!write_pieces(settings, mark)) return 1;
  checkpoint_delete(stage->exponent);  // the mark has taken its place
  return 0;
}

std::optional<stage_result> settle_stage_mark(const run_settings* settings, assignment_stage* stage,
                                              stage_progress* progress, bool from_workfile) {
  stage_mark mark;
  bool damaged = false;
  if (!stage_mark_read(stage->exponent, &mark, &damaged)) {
    if (damaged) stage_mark_remove(stage->exponent);  // nothing it says can be trusted
    return std::nullopt;
  }
  if (mark.kind != stage_mark_kind::finished_stage) return std::nullopt;  // the class loop's
  const bool this_stage = mark.bit_min == stage->bit_min && mark.bit_max == stage->bit_max_current;
  // The stage's line is updated only after its record is complete: a line
  // that moved on means the mark outlived its update (a crash between the
  // two), and its record must never be written again; a workfile changed
  // otherwise than by appends holds new work.
  const bool pending = this_stage && (!from_workfile || mark_is_current(settings, mark));
  if (!pending) {
    stage_mark_remove(stage->exponent);
    return std::nullopt;
  }
  if (!write_pieces(settings, mark)) return stage_result{stage_outcome::error};
  std::snprintf(stage->factors_string, sizeof stage->factors_string, "%s",
                mark.factors_list.c_str());
  progress->total_time = mark.time;
  print_and_log(settings, "the result of this stage was already written to the results files\n\n");
  checkpoint_delete(stage->exponent);
  return stage_result{stage_outcome::finished, mark.factors};
}

int settle_marks_at_start(const run_settings* settings, bool from_workfile) {
  int status = 0;
  for (const uint32_t exponent : stage_marks_in_folder()) {
    stage_mark mark;
    bool damaged = false;
    if (!stage_mark_read(exponent, &mark, &damaged)) {
      if (damaged) stage_mark_remove(exponent);
    } else if (mark.kind == stage_mark_kind::finished_class) {
      status |= settle_class_mark(settings, exponent);
    } else if (from_workfile && !mark_is_current(settings, mark)) {
      stage_mark_remove(exponent);
    }
  }
  return status;
}

void forget_finished_stage_mark(uint32_t exponent) {
  stage_mark mark;
  if (stage_mark_read(exponent, &mark) &&
      (mark.kind == stage_mark_kind::finished_class || !all_present(mark)))
    return;
  stage_mark_remove(exponent);
}
