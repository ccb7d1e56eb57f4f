// The system shutdown. InitiateSystemShutdownA needs the shutdown privilege
// enabled (token.h), which only a root process may enable. On a real
// installation (drive root "/") it reboots or halts through the system's own
// shutdown program, the delay rounded up to whole minutes; under any other
// drive root (every test tree, the demo) it only appends one line describing
// the request to "/Velmor/Ostrel/shutdown.requests" of the drive root, so nothing run there can stop the machine:
//   "shutdown delay=SECONDS force=0|1 reboot=0|1 message=TEXT"
#pragma once

#include "platform/security/token.h"
#include "platform/base/types.h"

namespace ostrel {

// The system path of the file that records requests outside a real
// installation.
constexpr const char* SHUTDOWN_REQUESTS_PATH = "/Velmor/Ostrel/shutdown.requests";

// machine null or empty: this machine; others fail with ERROR_BAD_NETPATH.
BOOL InitiateSystemShutdownA(const char* machine, const char* message, DWORD timeout_seconds, BOOL force,
                             BOOL reboot);

}  // namespace ostrel
