// Version and processor information from uname(2) and sysconf(3).
#include "platform/base/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/error.h"

namespace ostrel {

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
  unsigned major = 0, minor = 0, build = 0;
  int used = 0;
  sscanf(u.release, "%u.%u.%u%n", &major, &minor, &build, &used);
  const char* rest = u.release + used;
  while (*rest == '-' || *rest == '.' || *rest == '+') ++rest;
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", rest);
  return TRUE;
}

DWORD GetVersion() {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return 0;
  return (info.dwMajorVersion & 0xFF) | (info.dwMinorVersion & 0xFF) << 8 | (info.dwBuildNumber & 0x7FFF) << 16;
}

}  // namespace ostrel
