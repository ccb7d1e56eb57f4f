// The value of the exec hand-over variable that names the files whose
// record locks the new image releases (zan_fd.h): file indexes as
// "high:low" pairs of hexadecimal numbers, each of 1 to 8 lower- or
// upper-case digits, joined by ','. Only the image before the exec writes
// it, so the reader takes exactly that form and nothing near it (no signs,
// blanks, "0x", empty items or a trailing ','), and at most one file per
// descriptor. No I/O, no state: the runtime and the fuzz target use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::zan {

using ExecUnlockFile = std::pair<uint32_t, uint32_t>;

// The value for the files given, in order ("" for none).
inline std::string exec_unlock_format(const std::vector<ExecUnlockFile>& files) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  auto hex = [&](uint32_t v) {
    char digits[8];
    int n = 0;
    do {
      digits[n++] = kDigits[v & 0xf];
      v >>= 4;
    } while (v);
    while (n) out += digits[--n];
  };
  for (const auto& [high, low] : files) {
    if (!out.empty()) out += ',';
    hex(high);
    out += ':';
    hex(low);
  }
  return out;
}

// The files a value names, in order, into *files; false, with *files empty,
// for a value not of that form or naming more than `limit` files. An empty
// value names none.
inline bool exec_unlock_parse(const char* value, size_t limit, std::vector<ExecUnlockFile>* files) {
  files->clear();
  if (!value) return false;
  // One number: 1 to 8 hexadecimal digits, moving p past them.
  auto number = [](const char*& p, uint32_t* v) {
    int n = 0;
    uint32_t out = 0;
    for (;; ++p, ++n) {
      char c = *p;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) break;
      if (n == 8) return false;
      out = out << 4 | static_cast<uint32_t>(d);
    }
    *v = out;
    return n > 0;
  };
  std::vector<ExecUnlockFile> out;
  for (const char* p = value; *p;) {
    uint32_t high = 0, low = 0;
    if (out.size() >= limit || !number(p, &high) || *p++ != ':' || !number(p, &low)) return false;
    out.emplace_back(high, low);
    if (*p == ',' && p[1]) ++p;
    else if (*p) return false;
  }
  *files = std::move(out);
  return true;
}

}  // namespace ostrel::zan
