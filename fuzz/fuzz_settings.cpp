// The settings file on arbitrary bytes: the readers on keys of the file, and
// the loader over every key. Every value the loader keeps is within its
// limits, and a string read never overruns its buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "core/run_record.h"
#include "fuzz_support.h"
#include "output/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::write_file("korvex.ini", text);

  // the readers, on a key named at the start of the file or on a fixed one
  const std::string key = text.substr(0, std::min(text.find_first_of("=\n"), (size_t)40));
  for (const std::string& k : {key, std::string("SievePrimes"), std::string("V5UserID")}) {
    int value = 12345;
    ini_read_int(k.c_str(), "korvex.ini", &value);
    for (int limit : {1, 2, 50, 250}) {
      char buffer[260];
      std::memset(buffer, 'x', sizeof buffer);
      if (ini_read_string("korvex.ini", k.c_str(), buffer, limit) == 0)
        FUZZ_CHECK(std::memchr(buffer, '\0', (size_t)limit) != nullptr);
      FUZZ_CHECK(buffer[limit] == 'x');
    }
  }

  unlink("korvex.log");  // when the input turns logging on
  static run_record m;
  m = run_record{};
  m.settings.verbosity = size > 0 ? data[0] % 4 : 1;
  FUZZ_CHECK(load_settings(&m.settings, &m.progress, open_log_file) == 0);
  FUZZ_CHECK(m.settings.sieve_primes_min <= m.progress.sieve_primes &&
             m.progress.sieve_primes <= m.settings.sieve_primes_max);
  FUZZ_CHECK(m.settings.num_streams >= 1 && m.settings.num_streams <= 10);
  FUZZ_CHECK(std::memchr(m.settings.v5_user_id, '\0', sizeof m.settings.v5_user_id) != nullptr);
  FUZZ_CHECK(std::memchr(m.settings.computer_id, '\0', sizeof m.settings.computer_id) != nullptr);
  FUZZ_CHECK(std::memchr(m.progress.progress_format, '\0', sizeof m.progress.progress_format) !=
             nullptr);
  close_log_file(&m.settings);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_scratch_directory();
  return 0;
}
