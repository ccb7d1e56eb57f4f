// Version and processor information from uname(2) and sysconf(3).
#include "platform/base/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error.h"

namespace ostrel {
namespace {

// One number as scanf's %u reads it: blanks, a sign, at least one digit; a
// value past the largest one reads as the largest, a negative one wraps.
// Read without the C library's scanning, whose code is pages of its own
// that a program's start would reach for this alone.
bool scan_unsigned(const char** at, unsigned* out) {
  const char* p = *at;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return false;
  unsigned long long value = 0;
  bool over = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (~0ull - digit) / 10) over = true;
    else value = value * 10 + digit;
  }
  if (over) value = ~0ull;
  else if (negative) value = 0 - value;
  *out = static_cast<unsigned>(value);
  *at = p;
  return true;
}

}  // namespace

void version_from_release(const char* release, OSVERSIONINFOA* info) {
  unsigned fields[3] = {0, 0, 0};
  const char* p = release;
  const char* rest = release;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && *p++ != '.') break;
    if (!scan_unsigned(&p, &fields[i])) break;
    if (i == 2) rest = p;
  }
  while (*rest == '-' || *rest == '.' || *rest == '+') ++rest;
  info->dwMajorVersion = fields[0];
  info->dwMinorVersion = fields[1];
  info->dwBuildNumber = fields[2];
  size_t n = strnlen(rest, sizeof info->szCSDVersion - 1);
  memcpy(info->szCSDVersion, rest, n);
  info->szCSDVersion[n] = '\0';
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  if (platform_should_fail("GetVersionExA")) return FALSE;
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct utsname u;
  if (uname(&u) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  version_from_release(u.release, info);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return TRUE;
}

DWORD GetVersion() {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return 0;
  return (info.dwMajorVersion & 0xFF) | (info.dwMinorVersion & 0xFF) << 8 | (info.dwBuildNumber & 0x7FFF) << 16;
}

}  // namespace ostrel
