// The operating system's version and the machine's processor, as the
// system's programs ask for them: the platform is always the NT platform,
// the version is the kernel's (major, minor, build from its release, the
// rest of the release as the service-pack text).
#pragma once

#include "platform/types.h"

#if __has_include("platform/section.h")
// GetSystemInfo lives with the sections where those are built.
#include "platform/section.h"
#else
#include <cstdint>
#endif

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

#if !__has_include("platform/section.h")
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  uintptr_t dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
void GetSystemInfo(SYSTEM_INFO* info);
#endif

}  // namespace ostrel
