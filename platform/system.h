// Host and module information.
#pragma once

#include "platform/types.h"

namespace ostrel {

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
// The NT computer name: the host name cut at its first '.', upper case,
// at most 15 characters.
BOOL GetComputerNameA(char* buffer, DWORD* size);
// The running program's path in the system's form (under the drive root it
// is given as "/Velmor/..."; elsewhere its Linux path). module must be null.
DWORD GetModuleFileNameA(void* module, char* buffer, DWORD size);
// Short (8.3) form of a path; returns the length or 0 on failure.
DWORD GetShortPathNameA(const char* long_path, char* short_path, DWORD size);

DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);
BOOL SetEnvironmentVariableA(const char* name, const char* value);

}  // namespace ostrel
