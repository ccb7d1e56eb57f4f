// Process token privileges and the system shutdown.
//
// The only privilege is the shutdown privilege; a process may enable it when
// it may reboot the machine (it runs as root). InitiateSystemShutdownA needs
// it enabled. On a real installation (drive root "/") it reboots or halts
// through the system's own shutdown program, the delay rounded up to whole
// minutes; under any other drive root (every test tree, the demo) it only
// appends one line describing the request to "/Velmor/Ostrel/shutdown.requests"
// of the drive root, so nothing run there can stop the machine:
//   "shutdown delay=SECONDS force=0|1 reboot=0|1 message=TEXT"
#pragma once

#include "platform/types.h"

namespace ostrel {

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

constexpr DWORD TOKEN_QUERY = 0x0008u;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020u;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002u;
constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_BAD_NETPATH = 53;

// The system path of the file that records requests outside a real
// installation.
constexpr const char* SHUTDOWN_REQUESTS_PATH = "/Velmor/Ostrel/shutdown.requests";

// Only the calling process's token can be opened (GetCurrentProcess()).
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// system must be null or empty.
BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid);
// Succeeds with the last error ERROR_SUCCESS when every named privilege was
// set, or with ERROR_NOT_ALL_ASSIGNED when the process may not hold one.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* state, DWORD length,
                           TOKEN_PRIVILEGES* previous, DWORD* return_length);
// machine null or empty: this machine; others fail with ERROR_BAD_NETPATH.
BOOL InitiateSystemShutdownA(const char* machine, const char* message, DWORD timeout_seconds, BOOL force,
                             BOOL reboot);

}  // namespace ostrel
