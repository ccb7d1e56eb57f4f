// Other processes by number, and children started without an exit signal:
// the few process calls the system needs beyond starting programs. Each
// honours platform_fail_next under its own name and, failing, returns -1
// (or false) with errno set.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostrel {

// A pin on a running process: a descriptor that keeps naming exactly that
// process even when its number is later reused. -1 (ESRCH) when no such
// process runs. The caller closes it.
int process_pin_open(pid_t pid);
// Sends sig (0: only tests that it still runs) to the pinned process.
int process_pin_signal(int pin, int sig);

// The effective uid that process pid runs as; -1 (ESRCH) when no such
// process runs. The pid may be reused once the process ends: a caller that
// holds a pin checks after this that the pinned process still runs.
int process_owner(pid_t pid, uid_t* uid);

// The processes of process group `group` (none when it has none).
std::vector<pid_t> process_group_members(pid_t group);

// A copy, in this process, of descriptor fd of process pid (the caller must
// be allowed to trace that process).
int process_copy_descriptor(pid_t pid, int fd);

// True when process pid holds a descriptor for the socket with this inode.
bool process_holds_socket(pid_t pid, unsigned long inode);

// The host path of the program this process runs; empty when unknown.
std::string process_own_program();
// The same for process pid (0: this process); empty when unknown or not
// permitted.
std::string process_program(pid_t pid);

// A child (as fork) that sends its parent no signal when it ends, so a
// reaper collecting every child does not take it: only
// process_wait_quiet sees it end. That holds only while it runs no other
// program: an exec gives it the ordinary end signal, and then such a
// reaper takes it too.
pid_t process_start_quiet();
// Waits for a child of process_start_quiet: its status in *status and the
// pid; with no_hang 0 when it still runs. -1 with errno on failure.
pid_t process_wait_quiet(pid_t pid, int* status, bool no_hang);

// True when a child of this process has ended and waits to be reaped; the
// child stays unreaped.
bool process_child_ended_unreaped();

}  // namespace ostrel
