// The work-file rewriter and the worktodo.add merge on arbitrary files.
// Input: two control bytes (which assignment, which new level), then the
// workfile; an optional 0xFF byte starts the add file's content.
//  - modify_assignment finds exactly the assignments the parser accepts,
//    leaves no temporary file, keeps every line after the assignment, and
//    the changed line parses back with the new level;
//  - the merge appends the add file byte for byte (after ending a last line
//    that had no line end) and deletes it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "work/assignment.h"
#include "work/workfile.h"

namespace {

struct line {
  int code;
  assignment_line record;
  std::string text;
  size_t rest;
};

std::vector<line> lines_of(const std::string& text) {
  std::vector<line> out;
  FILE* f =
      text.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  FUZZ_CHECK(f != nullptr);
  for (;;) {
    line l{};
    l.code = parse_assignment_line(f, &l.text, &l.record, &l.rest);
    if (l.code == ASSIGNMENT_EOF) break;
    out.push_back(l);
  }
  std::fclose(f);
  return out;
}

void check_modify(const std::string& work, uint8_t which, uint8_t level_byte) {
  const std::vector<line> before = lines_of(work);
  std::vector<size_t> assignments;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i].code == ASSIGNMENT_OK) assignments.push_back(i);

  unsigned exponent = 66362159, bit_min = 70, bit_max = 72;  // usually not in the file
  size_t target = before.size();
  if (!assignments.empty() && which % 8 != 0) {
    const line& l = before[assignments[which % assignments.size()]];
    exponent = l.record.exponent, bit_min = l.record.bit_min, bit_max = l.record.bit_max;
  }
  for (size_t i = 0; i < before.size() && target == before.size(); ++i)
    if (before[i].code == ASSIGNMENT_OK && before[i].record.exponent == exponent &&
        before[i].record.bit_min == bit_min && before[i].record.bit_max == bit_max)
      target = i;
  const int new_bit_min =
      level_byte % 2 ? 0 : (int)(bit_min + level_byte % (bit_max - bit_min + 1));
  const bool modify = (int)bit_min < new_bit_min && new_bit_min < (int)bit_max;

  fuzz::write_file("worktodo.txt", work);
  const int r =
      (int)modify_assignment("worktodo.txt", exponent, (int)bit_min, (int)bit_max, new_bit_min)
          .status;
  FUZZ_CHECK(!fuzz::exists("__worktodo__.tmp") && !fuzz::exists("worktodo.txt.lck"));
  const std::string after = fuzz::read_file("worktodo.txt");
  if (target == before.size()) {
    FUZZ_CHECK(r == 5);
    FUZZ_CHECK(after == work);
    return;
  }
  FUZZ_CHECK(r == 0);
  std::string tail;  // everything after the assignment stays as it was
  for (size_t i = target + 1; i < before.size(); ++i) tail += before[i].text;
  FUZZ_CHECK(after.size() >= tail.size());
  FUZZ_CHECK(after.compare(after.size() - tail.size(), tail.size(), tail) == 0);
  if (modify) {
    const std::string changed = rewritten_assignment_line(
        before[target].record, before[target].text, before[target].rest, new_bit_min);
    FUZZ_CHECK(after.size() >= tail.size() + changed.size());
    FUZZ_CHECK(
        after.compare(after.size() - tail.size() - changed.size(), changed.size(), changed) == 0);
    assignment_line again{};
    FUZZ_CHECK(parse_assignment_text(changed, &again) == ASSIGNMENT_OK);
    FUZZ_CHECK(again.exponent == exponent && again.bit_min == (unsigned)new_bit_min &&
               again.bit_max == bit_max);
  } else {
    FUZZ_CHECK(after.size() < work.size());
  }
}

void check_merge(const std::string& work, const std::string& add) {
  fuzz::write_file("worktodo.txt", work);
  fuzz::write_file("worktodo.add", add);
  int state = 0;
  FUZZ_CHECK(process_add_file(0, "worktodo.add", "worktodo.txt", &state, 0) ==
                 add_file_status::ok &&
             state == 1);
  FUZZ_CHECK(fuzz::read_file("worktodo.txt") == work);  // never at the first sighting
  FUZZ_CHECK(process_add_file(0, "worktodo.add", "worktodo.txt", &state, 0) ==
                 add_file_status::ok &&
             state == 0);
  std::string merged = work;
  if (!merged.empty() && merged.back() != '\n') merged += '\n';
  merged += add;
  FUZZ_CHECK(fuzz::read_file("worktodo.txt") == merged);
  FUZZ_CHECK(!fuzz::exists("worktodo.add") && !fuzz::exists("__worktodo__.tmp"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = rest.find('\xff');
  const std::string work = rest.substr(0, split);
  check_modify(work, data[0], data[1]);
  if (split != std::string::npos) check_merge(work, rest.substr(split + 1));
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_directory();
  return 0;
}
