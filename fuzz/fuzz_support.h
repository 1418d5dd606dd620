// Shared by the fuzz targets: a scratch directory to work in, quiet stdout,
// and a check that stops the run with a message when an invariant breaks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

// Makes a fresh directory the working directory (removed at exit) and sends
// stdout to /dev/null: the code under test prints its warnings there.
inline void enter_scratch_directory() {
  std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  pattern += "/korvex-fuzz-XXXXXX";
  static std::string path = pattern;
  if (mkdtemp(path.data()) == nullptr || chdir(path.c_str()) != 0) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  });
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
}

inline void write_file(const char* name, const std::string& content) {
  FILE* f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline std::string read_file(const char* name) {
  std::string out;
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return out;
  char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
  std::fclose(f);
  return out;
}

inline bool exists(const char* name) { return access(name, F_OK) == 0; }

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

}  // namespace fuzz
