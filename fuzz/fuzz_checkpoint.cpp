// The checkpoint reader and the reader of a recorded stage's mark on
// arbitrary bytes, for the exponent and bit levels the content names (so
// that the fuzzer gets past the header): a file either accepts holds values
// in range, and writing those values back produces the very same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/checkpoint.h"
#include "engine/stage_mark.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  unsigned exponent = 66362159;
  int bit_min = 70, bit_max = 71;
  std::sscanf(text.c_str(), "M%u %d %d", &exponent, &bit_min, &bit_max);
  char name[32];
  std::snprintf(name, sizeof name, "M%u.ckp", exponent);
  fuzz::write_file(name, text);

  char list[501];
  std::memset(list, 'x', sizeof list);
  uint64_t time = 7;
  int cls = -5, factors = -5;
  const int valid = checkpoint_read(exponent, bit_min, bit_max, list, &time, &cls, &factors);
  if (valid) {
    FUZZ_CHECK(valid == 1);
    FUZZ_CHECK(cls >= 0 && cls < 4620 && factors >= 0);
    FUZZ_CHECK(std::memchr(list, '\0', sizeof list) != nullptr);
    std::remove(name);
    checkpoint_write(list, exponent, bit_min, bit_max, cls, factors, time);
    FUZZ_CHECK(fuzz::read_file(name) == text);
  } else {
    FUZZ_CHECK(cls == -5 && factors == -5 && time == 7 && list[0] == 'x');  // left as they were
  }
  checkpoint_delete(exponent);
  FUZZ_CHECK(!fuzz::exists(name));

  char mark_name[32];
  std::snprintf(mark_name, sizeof mark_name, "M%u.rec", exponent);
  fuzz::write_file(mark_name, text);
  stage_mark mark;
  if (stage_mark_read(exponent, &mark)) {
    FUZZ_CHECK(mark.exponent == exponent && mark.factors >= 0);
    FUZZ_CHECK(mark.last_class >= 0 && mark.last_class < 4620);
    std::remove(mark_name);
    FUZZ_CHECK(stage_mark_write(mark) == 0);
    // an older build's mark ("workfile ..." for its kind) is written back in today's form
    if (text.find("\nworkfile ") == std::string::npos)
      FUZZ_CHECK(fuzz::read_file(mark_name) == text);
  }
  stage_mark_remove(exponent);
  FUZZ_CHECK(!fuzz::exists(mark_name));
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_directory();
  return 0;
}
