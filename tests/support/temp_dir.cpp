/*
 * Creates and removes scratch directories, reads and writes whole files in them byte for byte, and
 * can make one the working directory for the length of a scope.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvex_test {

temp_dir::temp_dir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/korvex-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // With an error code, remove_all reports file system errors without throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void temp_dir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f << content;
}

std::string temp_dir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool temp_dir::exists(const std::string& name) const {
  struct stat st;
  return ::stat(file(name).c_str(), &st) == 0;
}

scratch_cwd::scratch_cwd() {
  char old[4096];
  if (getcwd(old, sizeof old) == nullptr || chdir(dir_.path().c_str()) != 0)
    throw std::runtime_error("cannot enter scratch directory");
  old_ = old;
}

scratch_cwd::~scratch_cwd() {
  // Runs before the member dir_ is destroyed, so the process has left the directory when it is
  // removed.
  if (chdir(old_.c_str()) != 0) std::perror("chdir");
}

}  // namespace korvex_test
