// Process identity: a pid names the same process only while its start time
// is the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

// This process's pid, asked of the host once per process rather than on
// every call. A fork's child asks again: while a fork is under way (from
// its first prepare handler to this module's own handler in the child) the
// host is asked each time, so the fork handlers of every module get the
// child's pid in whatever order they run. Async-signal-safe.
int process_own_pid();
// Forgets it: for the child of a copy made without the fork handlers (a
// raw clone), before it asks.
void process_own_pid_forget();

// Start time (clock ticks since boot) of a live process; 0 when it is gone
// or has ended (a zombie).
uint64_t process_start_time(int pid);

// Reads a stat file of /proc (a process's or a thread's) into buf and
// returns where its fields after the command begin: the state, field 3.
// The command may hold blanks and parentheses, so it ends at the last ')'.
// Null when the file cannot be read.
const char* proc_stat_fields(const char* path, char* buf, size_t size);
// Field number field (3 or more) of what proc_stat_fields returned; null
// when the line has fewer fields.
const char* proc_stat_field(const char* fields, int field);

}  // namespace ostrel

namespace ostrel {

// The parent's pid of a live process; 0 when it is gone.
int process_parent_pid(int pid);

// What one read of a process's stat file says: its parent's pid (0 when
// the file cannot be read) and its start time (0 when it is gone or has
// ended, as process_start_time gives).
struct ProcessStat {
  int parent = 0;
  uint64_t start = 0;
};
ProcessStat process_stat(int pid);

// The pid of the process a descriptor of this process refers to as a
// pidfd; 0 when it is no pidfd (-1 when it refers to no process any more).
int pidfd_process_id(int fd);

// How many threads this process has now (parked ones included); 0 when
// it cannot be read. Allocates nothing, so it serves on the way out.
int process_thread_count();

// The signals 1..31 that this process ignores and those it catches (bit
// sig - 1 of each), from one read of its stat file rather than a call per
// signal; false when the file cannot be read.
bool process_signal_actions(uint32_t* ignored, uint32_t* caught);

// What the first read of this process's own stat file (by
// process_signal_actions) said that later reads need not ask again: the
// start time, the same for as long as the process lives, and the signals
// it ignored at that moment. False when no read was noted for this pid (a
// fork child notes its own).
struct OwnStatNote {
  uint64_t start = 0;
  uint32_t ignored = 0;
};
bool process_own_stat_noted(int pid, OwnStatNote* note);

}  // namespace ostrel

namespace ostrel {

// The kernel routine a thread of this process sleeps in ("do_nanosleep",
// "locks_lock_inode_wait", ...); "0" while it runs, "" when it is gone.
// Tests use it to see that a thread is blocked rather than guess by sleeping.
std::string thread_wait_channel(int tid);

}  // namespace ostrel

#include <vector>

namespace ostrel {

// The real user and group ids of a live process; false when it is gone.
bool process_real_ids(int pid, unsigned* uid, unsigned* gid);

// A process of the caller's pid namespace: its id and its command name.
struct ProcessEntry {
  int pid = 0;
  std::string name;
};
// Every process that /proc shows, in ascending id order.
std::vector<ProcessEntry> process_list();

// True when this process runs in a pid namespace of its own: not the
// machine's first pid namespace, and /proc is that namespace's, so what it
// lists are the namespace's processes only.
bool pid_namespace_private();
// True when this process's network namespace is not the machine's: it runs
// in a pid namespace of its own (made with its network namespace), or an
// ancestor runs in another network namespace.
bool network_namespace_private();

}  // namespace ostrel
