// Fuzzes the key-field replacement of the password tools. Each input line
// gets a new field: everything outside the old field stays as it was and
// the field read back is the new one. The input is then a key file: setting
// the field of its first line's peer changes that line only (or appends a
// line), and a failed change leaves the file as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_root.h"
#include "platform/base/paths.h"
#include "tests/support/files.h"
#include "tools/rewrite.h"

namespace {

void quiet(const char*) {}
const ostrel::REWRITE_TEXTS TEXTS = {quiet, "reading skerrow", "Couldn't find Skerrow %s in skerrow's file\n",
                                     "Can't open Skerrow keys file for updating\n"};

void check_line(const std::string& line, const std::string& field) {
  using namespace ostrel;
  std::string out = rewrite_replace_field(line, field);
  size_t start, length;
  if (!rewrite_field_span(line, &start, &length)) {
    if (out != line) __builtin_trap();
    return;
  }
  if (out.compare(0, start, line, 0, start) != 0) __builtin_trap();
  if (out.compare(start, field.size(), field) != 0) __builtin_trap();
  if (out.compare(start + field.size(), std::string::npos, line, start + length) != 0) __builtin_trap();
  size_t start2, length2;
  if (!rewrite_field_span(out, &start2, &length2) || start2 != start || length2 != field.size()) __builtin_trap();
}

void check_file(const std::string& before, const std::string& field) {
  using namespace ostrel;
  std::string first = before.substr(0, before.find('\n'));
  size_t p = first.find_first_not_of(" \t\r\f\v");
  if (p == std::string::npos) return;
  std::string name = first.substr(p, first.find_first_of(": \t\r\f\v", p) - p);
  if (name.empty() || name.find('\0') != std::string::npos) return;
  ostrel_fuzz::write_system_file("/Velmor/Ostrel/sg/skerrowkeys", before.data(), before.size());
  std::string path = map_path("/Velmor/Ostrel/sg/skerrowkeys");
  std::string append = name + ":" + field + ":::\n";
  int r = rewrite_set_field(path, rewrite_match_peer, name.c_str(), field, append, TEXTS);
  std::string after = ostrel::testing::read_file(path);
  if (r == REWRITE_FAILED) {
    if (after != before) __builtin_trap();
  } else if (r == REWRITE_APPENDED) {
    std::string expected = before + (!before.empty() && before.back() != '\n' ? "\n" : "") + append;
    if (after != expected) __builtin_trap();
  } else {
    // One line changed: the same text before it, the same text after it.
    size_t a = 0;
    while (a < before.size() && a < after.size() && before[a] == after[a]) a++;
    size_t b = 0;
    while (b < before.size() - a && b < after.size() - a && before[before.size() - 1 - b] == after[after.size() - 1 - b])
      b++;
    std::string old_middle = before.substr(a, before.size() - a - b);
    std::string new_middle = after.substr(a, after.size() - a - b);
    if (old_middle.find('\n') != std::string::npos || new_middle.find('\n') != std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::config_root();
  if (size == 0) return 0;
  // The first byte picks the new field: 16 to 128 hexadecimal digits.
  static const char hex[] = "0123456789ABCDEF";
  std::string field;
  for (size_t i = 0; i < 16u * (1 + data[0] % 8); i++) field += hex[(data[0] + i * 7) % 16];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    check_line(text.substr(at, end - at), field);
    at = end + 1;
  }
  if (size <= 4096) check_file(text, field);
  return 0;
}
