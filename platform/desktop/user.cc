// Message boxes on standard error, and upper-casing text.
#include "platform/desktop/user.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace ostrel {

int MessageBoxA(HWND, const char* text, const char* caption, UINT) {
  // One write, so that the line is not interleaved with other output, and
  // no allocation: a box often reports a heap found damaged.
  const char* head = caption ? caption : "Error";
  const char* body = text ? text : "";
  size_t body_length = strlen(body);
  bool ended = body_length > 0 && body[body_length - 1] == '\n';
  iovec parts[4] = {{const_cast<char*>(head), strlen(head)},
                    {const_cast<char*>(": "), 2},
                    {const_cast<char*>(body), body_length},
                    {const_cast<char*>("\n"), ended ? 0u : 1u}};
  size_t total = 0;
  for (const iovec& p : parts) total += p.iov_len;
  ssize_t n = writev(2, parts, 4);
  // A short write: the rest, piece by piece.
  size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  if (n >= 0 && done < total) {
    for (const iovec& p : parts) {
      if (done >= p.iov_len) {
        done -= p.iov_len;
        continue;
      }
      const char* at = static_cast<const char*>(p.iov_base) + done;
      size_t left = p.iov_len - done;
      done = 0;
      while (left > 0) {
        ssize_t w = write(2, at, left);
        if (w <= 0) return IDOK;
        at += w;
        left -= static_cast<size_t>(w);
      }
    }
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
