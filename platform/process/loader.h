// Loader notifications: the process and thread attach and detach routines
// of the modules loaded into a process. A module registers its routine
// once; thread start and end (CreateThread) run every routine with
// DLL_THREAD_ATTACH and DLL_THREAD_DETACH in that thread, and ExitProcess
// runs them with DLL_PROCESS_DETACH, once, before the process ends. The
// process attach is the module's own start (its constructor on Linux).
// Also the process's error mode.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

using LoaderRoutine = void (*)(DWORD reason);

// At most 16 routines; false when the table is full.
bool loader_register(LoaderRoutine routine);
// Runs every registered routine with the reason: attaches in registration
// order, detaches in reverse. The process detach runs only once.
void loader_notify(DWORD reason);

constexpr UINT SEM_FAILCRITICALERRORS = 0x0001u;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002u;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000u;
// Sets the mode and returns the one before (there are no error boxes here:
// the mode is kept for those who ask).
UINT SetErrorMode(UINT mode);

}  // namespace ostrel
