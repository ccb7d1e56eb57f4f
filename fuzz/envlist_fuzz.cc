// The path lists of environment values: any text splits into elements
// that join back to the same text when it holds no ';', and the path test
// of each element agrees with the list's, read from the elements or from
// the value in place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulation/runtime/zan_envlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::zan;
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> elements = envlist_split(text);
  if (elements.empty()) __builtin_trap();
  bool has_semicolon = text.find(';') != std::string::npos;
  size_t total = elements.size() - 1;
  for (const std::string& e : elements) {
    total += e.size();
    if (has_semicolon && e.find(';') != std::string::npos) __builtin_trap();
  }
  if (total != text.size()) __builtin_trap();
  if (!has_semicolon && envlist_join(elements) != text) __builtin_trap();
  bool all = envlist_all_paths(elements);
  bool any = false, bad = false;
  for (const std::string& e : elements) {
    if (e.empty()) continue;
    if (envlist_is_absolute(e)) any = true;
    else bad = true;
  }
  if (all != (any && !bad)) __builtin_trap();
  if (envlist_value_all_paths(text) != all) __builtin_trap();
  return 0;
}
