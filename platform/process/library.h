// Add-in libraries loaded by path: LoadLibraryA, FreeLibrary, the address
// of one of their routines, and the path a loaded module came from
// (GetModuleFileNameA, system.h, asks here for a module it is given).
#pragma once

#include <string>

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

// The path is the system's own (mapped under the drive root when it begins
// with '/' or '\'). Null with ERROR_MOD_NOT_FOUND when it does not load.
// Loading a library twice gives the same module. A null path, or the
// running program's own, gives the program's image (its exported names
// and those of the libraries loaded with it). A library the process holds
// already answers also to the host path it was loaded from (the name an
// add-in records of itself); no library is loaded from outside the drive.
void* LoadLibraryA(const char* path);
// As LoadLibraryA, for a path that other users' processes may have named
// (read from memory they can write): a library the process holds already,
// or its own image, is given as LoadLibraryA gives it; another is loaded
// only when the file and every folder above it belong to root or to the
// process's effective user and no one else may write them (a folder with
// the sticky bit may be writable by others), so no other user can have put
// it there or change it. Else null with ERROR_ACCESS_DENIED (or
// ERROR_MOD_NOT_FOUND when there is no such file).
void* LoadLibraryCheckedA(const char* path);
BOOL FreeLibrary(void* module);
void* GetProcAddress(void* module, const char* name);
// The path of a module that LoadLibraryA gave and that is still loaded.
bool library_path_of(void* module, std::string* path);

}  // namespace ostrel
