// Daemon start of the emulation programs: the stop-event watcher, the child
// reaper of the Gopher proxy and the taking over of a socket that the Telnet
// launcher accepted.
//
// The launcher sets "farlinkd_ctrl" (its descriptor of the accepted socket)
// and "farlinkd_pid" (its process id) in the environment of the process it
// starts, then waits for "OstrelFarlinkdEvent". The started process copies
// the descriptor into itself, makes it its descriptors 0, 1 and 2 and sets
// the event.
#pragma once

#include "lib/daemon/sysio.h"

namespace ostrel {

constexpr const char* FARLINKD_EVENT_NAME = "OstrelFarlinkdEvent";
constexpr const char* FARLINKD_CTRL_VARIABLE = "farlinkd_ctrl";
constexpr const char* FARLINKD_PID_VARIABLE = "farlinkd_pid";

// Highest descriptor number that can be copied out of another process.
constexpr int ZAN_MAX_FD = 999;

// ZanDupProcessFd, which copies the launcher's descriptor, is declared in
// sysio.h.

// The emulation build of daemonize (called by daemonize in the UNIX
// flavour): the watcher unless no_watch, the child reaper for "burrowd",
// the launcher's socket for "ftp" and "telnet".
int daemonize_emulation(int exit_status, int log_flag, const char* ident, int no_watch);

// SIGCHLD handler: collects every ended child without blocking.
void daemonize_reaper(int signal_number);

}  // namespace ostrel
