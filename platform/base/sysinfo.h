// The operating system's version and the machine's processor, as the
// system's programs ask for them: the platform is always the NT platform,
// the version is the kernel's (major, minor, build from its release, the
// rest of the release as the service-pack text).
#pragma once

#include "platform/base/types.h"

// GetSystemInfo and SYSTEM_INFO: platform/base/system.h.
#include "platform/base/system.h"

namespace ostrel {

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};

// Fails with ERROR_INVALID_PARAMETER unless dwOSVersionInfoSize is the
// record's size.
BOOL GetVersionExA(OSVERSIONINFOA* info);
// The version as one word: major in the low byte, minor in the next, the
// build (15 bits) in the high word, whose top bit stays clear on NT.
DWORD GetVersion();

// The version fields of a kernel release ("6.1.0-13-amd64"): major, minor
// and build from its first three numbers, each as scanf's %u reads one;
// when all three are there, the rest after any '-', '.' and '+' is the
// service-pack text (cut to the field), else the whole release is. Fields
// not found are 0. GetVersionExA's reading of uname's release.
void version_from_release(const char* release, OSVERSIONINFOA* info);


}  // namespace ostrel
