// Test support: files read whole, and the lines of a text that contain a
// piece.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel::testing {

// The whole file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of text (without their line feeds) that contain piece.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& piece) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(piece) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace ostrel::testing
