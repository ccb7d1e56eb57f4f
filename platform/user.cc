// Message boxes on standard error.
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

}  // namespace ostrel
