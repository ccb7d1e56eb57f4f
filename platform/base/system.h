// Host and module information.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

// The NT computer name: the host name cut at its first '.', upper case,
// at most 15 characters.
BOOL GetComputerNameA(char* buffer, DWORD* size);
// The running program's path in the system's form (under the drive root it
// is given as "/Velmor/..."; elsewhere its Linux path) for a null module;
// for a module of LoadLibraryA (library.h) the path it was loaded from,
// ERROR_MOD_NOT_FOUND once it is no longer loaded.
DWORD GetModuleFileNameA(void* module, char* buffer, DWORD size);
// Short (8.3) form of a path; returns the length or 0 on failure.
DWORD GetShortPathNameA(const char* long_path, char* short_path, DWORD size);

// The process environment. Names compare as the host's (case matters).
// "=X:" names the hidden variable of drive X's current directory: what was
// set under it, else the drive's current directory (curdir.h).
DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);
BOOL SetEnvironmentVariableA(const char* name, const char* value);
// The block "NAME=value\0...\0\0", the drive variables set first; from
// malloc, given back with FreeEnvironmentStringsA. Null when out of memory.
char* GetEnvironmentStringsA();
BOOL FreeEnvironmentStringsA(char* block);
// From here on the process environment is kept by the platform, apart
// from the C library's environ (which a runtime then fills with its own
// form of the variables); it starts as a copy of environ. The
// environment that children get without a block of their own follows it.
void environment_make_private();
// The entries of the process environment ("NAME=value"), without the
// drive variables.
std::vector<std::string> environment_strings();
// The same entries, each with its NUL after it, for a reader that keeps
// some by pointer. An entry inside [lasting_begin, lasting_end) lies in
// the block that environment_make_private copied the inherited entries
// into: that block is never written again nor freed, so the entry may be
// kept as long as the process lives. Any other entry is copied into
// spill, which the view owns; the range is empty until the environment is
// private.
struct EnvironmentView {
  std::vector<std::string_view> entries;
  const char* lasting_begin = nullptr;
  const char* lasting_end = nullptr;
  std::string spill;
};
EnvironmentView environment_view();
// Replaces each "%NAME%" by the value of the environment variable NAME
// (names compare without regard to case); an unknown name, and a '%' with
// no partner, stay as they are. Returns the size needed, the NUL included
// (the text is copied only when it fits), or 0 on failure.
DWORD ExpandEnvironmentStringsA(const char* source, char* destination, DWORD size);
// The expansion itself.
std::string expand_environment_strings(const std::string& source);

// The computer name made from a host name (cut at its first '.', upper
// case, at most MAX_COMPUTERNAME_LENGTH characters).
std::string computer_name_of(const std::string& host_name);
// The short (8.3) form of a path, computed from its text alone: a component
// that is no valid short name becomes "NAME~1.EXT".
std::string short_path_of(const std::string& path);

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
// The granularity at which views of sections may start.
constexpr DWORD SYSTEM_ALLOCATION_GRANULARITY = 65536;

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
// Processors: those this process may run on (at least 1).
void GetSystemInfo(SYSTEM_INFO* info);

}  // namespace ostrel
