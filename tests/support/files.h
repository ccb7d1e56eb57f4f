// Test support: files read whole.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::testing {

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ostrel::testing
