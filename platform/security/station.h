// The window station of a process: here only what a console program asks
// of it, whether the station is visible (WSF_VISIBLE). A process started as
// a service (or by one) runs on a station that no user sees: its service
// environment (OSTREL_SERVICE_NAME, service.h) says so; every other process
// is on the visible station of the terminal it was started from.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

using HWINSTA = HANDLE;

constexpr int UOI_FLAGS = 1;
constexpr DWORD WSF_VISIBLE = 0x0001u;

struct USEROBJECTFLAGS {
  BOOL fInherit;
  BOOL fReserved;
  DWORD dwFlags;
};

// The process's station: a value that needs no closing.
HWINSTA GetProcessWindowStation();
// Only UOI_FLAGS of the process's station: ERROR_INVALID_HANDLE for another
// object, ERROR_INVALID_PARAMETER for another index, ERROR_INSUFFICIENT_BUFFER
// (with *needed) when length is too small.
BOOL GetUserObjectInformationA(HANDLE object, int index, void* info, DWORD length, DWORD* needed);

}  // namespace ostrel
