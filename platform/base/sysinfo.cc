// Version and processor information from uname(2) and sysconf(3).
#include "platform/base/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/decimal.h"
#include "platform/base/error.h"

namespace ostrel {

void version_from_release(const char* release, OSVERSIONINFOA* info) {
  unsigned fields[3] = {0, 0, 0};
  const char* p = release;
  const char* rest = release;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && *p++ != '.') break;
    // Each number as scanf's %u reads one, without the C library's
    // scanning, whose code is pages of its own that a start would reach
    // for this alone.
    unsigned long long value = 0;
    p = read_decimal(p, &value);
    if (!p) break;
    fields[i] = static_cast<unsigned>(value);
    if (i == 2) rest = p;
  }
  while (*rest == '-' || *rest == '.' || *rest == '+') ++rest;
  info->dwMajorVersion = fields[0];
  info->dwMinorVersion = fields[1];
  info->dwBuildNumber = fields[2];
  copy_cut(info->szCSDVersion, sizeof info->szCSDVersion, rest);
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
