// Message boxes on standard error, and upper-casing text.
#include "platform/user.h"

#include <unistd.h>

#include <string>

namespace ostrel {

int MessageBoxA(HWND, const char* text, const char* caption, UINT) {
  std::string line = std::string(caption ? caption : "Error") + ": " + (text ? text : "");
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write, so that the line is not interleaved with other output.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return IDOK;
}

HWND GetActiveWindow() { return nullptr; }
HWND GetFocus() { return nullptr; }
HWND GetDesktopWindow() { return handle_from_value(0x10010u); }

DWORD CharUpperBuffA(char* text, DWORD length) {
  if (!text) return 0;
  for (DWORD i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) text[i] = static_cast<char>(c - 0x20);
  }
  return length;
}

}  // namespace ostrel
