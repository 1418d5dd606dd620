// Files shipped with the sources (korvex.ini), as the tests read them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace korvex_test {

// the content of `name` in the source tree, empty when missing
inline std::string source_file(const std::string& name) {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace korvex_test
