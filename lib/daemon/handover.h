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

namespace ostrel {

constexpr const char* FARLINKD_EVENT_NAME = "OstrelFarlinkdEvent";
constexpr const char* FARLINKD_CTRL_VARIABLE = "farlinkd_ctrl";
constexpr const char* FARLINKD_PID_VARIABLE = "farlinkd_pid";

// Highest descriptor number that can be copied out of another process.
constexpr int ZAN_MAX_FD = 999;

// A new descriptor of the calling process for the open file behind
// descriptor fd of process source_pid (the source keeps its own). Only the
// calling process can be the target. Returns -1 with errno set: ESRCH for an
// unknown process, EBADF for a descriptor that is not open there or lies
// outside 0 to ZAN_MAX_FD, EINVAL for a target other than the caller, EPERM
// when the caller may not reach into the source.
int ZanDupProcessFd(int source_pid, int fd, int target_pid);

// The emulation build of daemonize (called by daemonize in the UNIX
// flavour): the watcher unless no_watch, the child reaper for "burrowd",
// the launcher's socket for "ftp" and "telnet".
int daemonize_emulation(int exit_status, int log_flag, const char* ident, int no_watch);

// SIGCHLD handler: collects every ended child without blocking.
void daemonize_reaper(int signal_number);

}  // namespace ostrel
