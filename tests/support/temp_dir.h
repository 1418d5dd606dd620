// Test helpers: a temporary directory, and one made the working directory.
#pragma once

#include <string>

namespace korvex_test {

// A fresh directory under /tmp, removed with its contents at destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;  // empty when missing
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// Makes a fresh temporary directory the working directory while it lives.
class scratch_cwd {
 public:
  scratch_cwd();
  scratch_cwd(const scratch_cwd&) = delete;
  scratch_cwd& operator=(const scratch_cwd&) = delete;
  ~scratch_cwd();
  const temp_dir& dir() const { return dir_; }

 private:
  temp_dir dir_;
  std::string old_;
};

}  // namespace korvex_test
