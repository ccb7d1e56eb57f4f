// The programs the control daemon starts: the VPN program, and outside
// programs whose output it reads through the command runner. Programs are
// started from their fixed paths under the drive root with argument
// vectors; no shell is involved.
#pragma once

#include <sys/types.h>

namespace ostrel {

constexpr const char* VPN_PROGRAM = "/Velmor/Ostrel/bin/vpn.exe";
constexpr const char* TRACEROUTE_PROGRAM = "/Velmor/Ostrel/bin/traceroute.exe";
constexpr const char* ARP_PROGRAM = "/Velmor/Ostrel/bin/arp.exe";
constexpr const char* PING_PROGRAM = "/Velmor/Ostrel/bin/ping.exe";

// Whether an outside program is there (under the drive root): a unit
// without it runs none, by choice; one that is there and fails is a fault.
bool outside_program_present(const char* system_path);

// Starts the VPN program with "enable" (1) or "disable" (2) as a child of
// the daemon (its end is logged by the child reaper); -1 when it could not.
// A unit without the program runs none: the first call says so once.
int vpn_change(int how);

// Starts a program (system path, argument vector with argv[0]) as a
// detached process: its end goes to wait_detached, not to the child
// reaper's log. stdout_fd, when not -1, becomes its standard output and
// standard error. Returns the process id, or -1 with errno set.
pid_t spawn_detached(const char* system_path, char* const argv[], int stdout_fd);
// Waits for a detached process to end: its wait status, -1 when it is no
// detached process.
int wait_detached(pid_t pid);
// For the child reaper, which collected child pid with status: true when
// it is a detached process, whose status is then kept for its wait (the
// reaper reports nothing of it).
bool detached_reaped(pid_t pid, int status);
// Collects detached processes that ended (called from the timer).
void reap_detached();

// The command runner: the program's output read line by line.
struct RUNNER {
  int fd = -1;
  pid_t pid = -1;
  bool after_cr = false;
};
// mode must be "r" (any case); false when the program could not start.
bool runner_open(RUNNER* runner, const char* system_path, char* const argv[], const char* mode);
// One line into buffer (at most size - 1 bytes), ended by a carriage
// return or a line feed, stored as a line feed; a line feed directly after
// a carriage return belongs to that line end. False at the end of output.
bool runner_gets(RUNNER* runner, char* buffer, int size);
void runner_close(RUNNER* runner);

}  // namespace ostrel
