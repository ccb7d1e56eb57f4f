// Starting programs and duplicating handles into another process.
// Programs always start from an argument vector: no command interpreter
// ever sees the arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/fileinfo.h"
#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD DETACHED_PROCESS = 0x00000008u;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200u;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100u;
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1u;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2u;

struct STARTUPINFOA {
  DWORD cb;
  DWORD dwFlags;       // STARTF_USESTDHANDLES
  HANDLE hStdInput;    // null: none (the null device)
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;      // always null here: callers may close it regardless
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Starts path (a path of the host, not mapped) with the argument vector argv (argv[0] included). The new process gets
// the standard handles of si (when STARTF_USESTDHANDLES; else the null
// device) and no other descriptor; DETACHED_PROCESS starts it in a session
// of its own. cwd (a path of the host) null: the caller's. The process handle waits and gives
// the exit code.
BOOL process_create(const char* path, const std::vector<std::string>& argv, DWORD flags,
                    const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi);

// The user a program is started as: its uid and gid, no supplementary
// groups. Only root may start a program as another user.
struct ProcessIdentity {
  unsigned uid;
  unsigned gid;
};
// As process_create, as identity (null: as the caller).
BOOL process_create_as(const ProcessIdentity* identity, const char* path, const std::vector<std::string>& argv,
                       DWORD flags, const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi);

// The command line is split into words (blanks separate, double quotes
// group, as the platform's run-time library splits it) and started with
// process_create; application null: the first word is the program. The
// program and cwd are system paths, mapped under the drive root.
BOOL CreateProcessA(const char* application, char* command_line, SECURITY_ATTRIBUTES* process_sa,
                    SECURITY_ATTRIBUTES* thread_sa, BOOL inherit_handles, DWORD flags,
                    void* environment, const char* cwd, STARTUPINFOA* si, PROCESS_INFORMATION* pi);
std::vector<std::string> split_command_line(const char* line);
// CreateProcessA's work, as identity (null: as the caller).
// What a start may add: the inheritable handles (platform/process/inherit.h) under
// their values, and an environment block ("NAME=value\0...\0\0"; null: the
// caller's environment).
// ignored_signals: host signals (bit n - 1 for signal n, 1..31) the program
// starts with ignored, as a program started by one that ignores them; every
// other signal starts with its default action.
// withheld: an inheritable handle that this start does not pass on (a
// connection meant for the caller's own kind of program, not for a host
// program it starts).
struct ProcessStartExtras {
  bool inherit_handles = false;
  const char* environment = nullptr;
  uint32_t ignored_signals = 0;
  HANDLE withheld = nullptr;
};
BOOL process_create_line(const ProcessIdentity* identity, const char* application, const char* command_line,
                         DWORD flags, const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi,
                         const ProcessStartExtras* extras = nullptr);
// process_create_as with the extras. CREATE_SUSPENDED (thread.h) starts the
// child stopped before its exec: pi->hThread is then its primary thread,
// which ResumeThread lets run (and which reports a failed exec: 0xFFFFFFFF
// with the error); closing it unresumed ends the child (code 127).
BOOL process_start(const ProcessIdentity* identity, const char* path, const std::vector<std::string>& argv,
                   DWORD flags, const char* cwd, const STARTUPINFOA* si, PROCESS_INFORMATION* pi,
                   const ProcessStartExtras* extras);
// ResumeThread's work for the primary thread of a process created
// suspended: false when thread is no such handle.
bool process_resume_start(HANDLE thread, DWORD* previous);
// A child process that ends at once with code (its low 8 bits): a process
// handle and id to stand for a program that ended before it started.
BOOL process_start_ended(DWORD code, PROCESS_INFORMATION* pi);
// Replaces this process's image by path (a host path) with argv and the
// environment block (null: the current environment), the inheritable handles
// passed under their values, the host signals of ignored_signals (as in
// ProcessStartExtras) ignored by the new image; returns only on failure
// (FALSE, last error), with the signals' actions as they were. A new image
// that takes nothing over (host_image: a program that does not end the
// holds an exec leaves, see sync_leave_table_at_exec) has every hold of this
// one ended once the exec has taken place. withheld: an inheritable handle
// the new image does not take (its descriptor closes at the exec, and stays
// open when the exec fails).
BOOL process_exec(const char* path, const std::vector<std::string>& argv, const char* environment,
                  uint32_t ignored_signals = 0, bool host_image = false, HANDLE withheld = nullptr);

// Times of a process (a child, ended or not, or the caller): creation and
// exit as FILETIMEs, kernel and user time in 100 ns units; exit is zero
// while the process runs.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit_time, FILETIME* kernel, FILETIME* user);

// Same process: a new handle for the same file, socket or pipe descriptor.
// From another process into this one: a file, pipe or socket handle of that
// process (its value names its descriptor, handles.h) becomes a handle of
// this one over the same open file; the process handle needs
// PROCESS_DUP_HANDLE, and the host must let this process reach that one's
// descriptors.
// Another process: the descriptor is queued for that process and travels
// with the next message written down a pipe whose peer is that process
// (pipe_write with the queue of process_take_queued_fds); *target gets
// the descriptor's position in the queue. A section, event, mutex or
// semaphore goes to another process as a hold granted to it and a token
// value in *target (sync_grant_token), which that process adopts
// (sync_open_token); from another process, source is such a token and this
// process gets a handle of its own, when that process holds the section.
// Other kernel objects cannot go to another process (ERROR_NOT_SUPPORTED).
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);
// As DuplicateHandle into another process, for a socket (a descriptor).
BOOL duplicate_socket_to_process(HANDLE target_process, int sock, DWORD* position);
// Takes the descriptors queued for a process id (the caller closes them
// once sent).
std::vector<int> process_take_queued_fds(DWORD pid);

// A close-on-exec copy of descriptor fd of the process of a process handle
// (with PROCESS_DUP_HANDLE), or -1 with the last error.
int process_fetch_fd(HANDLE process, int fd);

// Process id behind a process handle (0 when none).
DWORD process_id_of(HANDLE process);

}  // namespace ostrel
