// What the crash-safe file steps cost per stage, on the disk of a folder
// (argument; default: a scratch folder under the current one).
//  - a class that found factors: its line appended and its checkpoint
//    written (the baseline) against the same with the class's mark before
//    and its removal after;
//  - the workfile's update after a stage: a synced replace of the file (the
//    baseline) against modify_assignment with its lock file, its check for
//    another program's edit and the carrying over of late appends.
// Runs alternate; medians of milliseconds per step.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/checkpoint.h"
#include "engine/stage_mark.h"
#include "output/results.h"
#include "platform/durable_file.h"
#include "work/workfile.h"

namespace {

double ms_of(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "bench_durable.scratch";
  mkdir(folder.c_str(), 0755);
  if (chdir(folder.c_str()) != 0) return 1;
  constexpr int kRounds = 40;
  const std::string line =
      "M66362159 has a factor: 1180591620514060890449 [TF:70:71:korvex 0.23.4 barrett76_mul32]\n";
  std::string work;
  for (int i = 0; i < 20; ++i) work += "Factor=" + std::to_string(66362159 + 2 * i) + ",70,72\n";

  std::vector<double> line_plain, line_marked, update_plain, update_locked;
  for (int round = 0; round < kRounds; ++round) {
    line_plain.push_back(ms_of([&] {
      results_piece piece{"results.txt", 0, line};
      results_piece_write(piece);
      checkpoint_write("\"1180591620514060890449\"", 66362159, 70, 71, round, 1, 1000);
    }));
    line_marked.push_back(ms_of([&] {
      stage_mark mark;
      mark.kind = stage_mark_kind::finished_class;
      mark.exponent = 66362159, mark.bit_min = 70, mark.bit_max = 71, mark.last_class = round;
      mark.factors = 1, mark.factors_list = "\"1180591620514060890449\"", mark.time = 1000;
      mark.pieces = {{"results.txt", 0, line}};
      stage_mark_write(mark);
      results_piece_write(mark.pieces[0]);
      checkpoint_write("\"1180591620514060890449\"", 66362159, 70, 71, round, 1, 1000);
      stage_mark_remove(66362159);
    }));
    update_plain.push_back(ms_of([&] { replace_file("worktodo.txt", "__worktodo__.tmp", work); }));
    update_locked.push_back(ms_of([&] {
      modify_assignment("worktodo.txt", 66362159, 70, 72, 71);
      modify_assignment("worktodo.txt", 66362159, 71, 72, 0);
    }));
    replace_file("worktodo.txt", "__worktodo__.tmp", work);
    update_locked.back() /= 2;  // two updates were timed
  }
  std::printf("factor class: line + checkpoint %.2f ms, with the class mark %.2f ms (x%.2f)\n",
              median(line_plain), median(line_marked), median(line_marked) / median(line_plain));
  std::printf("workfile update: synced replace %.2f ms, modify_assignment %.2f ms (x%.2f)\n",
              median(update_plain), median(update_locked),
              median(update_locked) / median(update_plain));
  for (const char* name : {"results.txt", "M66362159.ckp", "worktodo.txt"}) std::remove(name);
  return 0;
}
