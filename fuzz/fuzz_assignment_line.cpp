// The assignment-line parser on arbitrary bytes: the file is cut into lines
// at its line feeds with nothing lost, every accepted line is a valid range,
// and a line rewritten one level up (as after a stage) parses back to the
// same assignment.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "work/assignment.h"
#include "work/workfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FILE* f = size > 0 ? fmemopen(const_cast<char*>(text.data()), size, "r") : std::tmpfile();
  FUZZ_CHECK(f != nullptr);
  std::string joined;
  for (;;) {
    std::string line;
    assignment_line record{};
    size_t rest = 0;
    const int code = parse_assignment_line(f, &line, &record, &rest);
    if (code == ASSIGNMENT_EOF) break;
    FUZZ_CHECK(code >= ASSIGNMENT_OK && code <= ASSIGNMENT_COMMENT);
    FUZZ_CHECK(!line.empty());
    const size_t feed = line.find('\n');
    FUZZ_CHECK(feed == std::string::npos || feed == line.size() - 1);
    joined += line;
    if (code != ASSIGNMENT_OK) continue;

    FUZZ_CHECK(rest <= line.size());
    FUZZ_CHECK(record.bit_min < record.bit_max && record.bit_max <= 255);
    FUZZ_CHECK(std::strlen(record.key) <= ASSIGNMENT_KEY_MAX);
    for (unsigned level = record.bit_min + 1; level < record.bit_max; level += 7) {
      const std::string rewritten = rewritten_assignment_line(record, line, rest, (int)level);
      assignment_line again{};
      size_t again_rest = 0;
      FUZZ_CHECK(parse_assignment_text(rewritten, &again, &again_rest) == ASSIGNMENT_OK);
      FUZZ_CHECK(again.exponent == record.exponent);
      FUZZ_CHECK(again.bit_min == level && again.bit_max == record.bit_max);
      FUZZ_CHECK(std::strcmp(again.key, record.key) == 0);
      FUZZ_CHECK(rewritten.compare(again_rest, std::string::npos, line, rest) == 0);
    }
  }
  std::fclose(f);
  FUZZ_CHECK(joined == text);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_directory();
  return 0;
}
