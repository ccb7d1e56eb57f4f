// Calls over descriptors, paths and processes that the UNIX programs make
// differently on the host and over the emulation runtime. On the host they
// are the platform's (close-on-exec in one step, the drive root's paths);
// over the runtime the descriptors and paths are the runtime's own, so the
// runtime's calls make them (sysio.host.cc or sysio.zan.cc, whichever the
// program was built with).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "platform/files/changewatch.h"
#include "platform/net/peer.h"

namespace ostrel {

// accept giving a close-on-exec socket; -1 with errno set.
int sys_accept(int listener, sockaddr* peer, socklen_t* length);

// pipe whose two ends are close-on-exec and, with nonblocking, in
// non-blocking mode; -1 with errno set.
int sys_pipe(int fds[2], bool nonblocking);

// pread and pwrite: at the offset, leaving the descriptor's own offset as
// it was.
ssize_t sys_pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t sys_pwrite(int fd, const void* buffer, size_t count, off_t offset);

// flock of the descriptor's file (LOCK_SH, LOCK_EX, LOCK_UN, with LOCK_NB);
// -1 with errno set (EWOULDBLOCK when LOCK_NB finds it held). The runtime
// has no flock: over it, the host's lock of the file behind the runtime's
// descriptor, which other processes of either kind see.
int sys_flock(int fd, int operation);

// The owner of the other end of a loopback TCP connection (peer.h).
bool sys_peer_owner(int socket, LOOPBACK_PEER* out);

// Whether a file of this owner may hold what decides who passes: root's or
// the calling process's own user's.
inline bool sys_owner_trusted(unsigned owner) { return owner == 0 || owner == geteuid(); }

// The path to hand the file calls for a path of the system
// ("/Velmor/Ostrel/sg/config.cf"): on the host the path under the drive
// root (map_path); over the runtime the system's own path, which the
// runtime resolves on its current drive.
std::string sys_path(const std::string& system_path);

// The path to hand the file calls for a canonical host path under the
// drive root (as map_path_confined gives it): the same path on the host,
// the system's form of it over the runtime.
std::string sys_path_of(const std::string& host_path);

// sys_path of a path that must stay under the drive root: canonical (".",
// ".." and the links of its existing parts resolved); false when it leaves
// the root.
bool sys_path_confined(const std::string& system_path, std::string* out);

// Starts the program at path (a path sys_path gave) with argv, its
// descriptors and environment those of the caller; its process id, or -1
// with errno set.
pid_t sys_spawn(const char* path, char* const argv[]);

// The modification and change times of a status record as text, to the
// nanosecond where the build's record has them (over the runtime, whole
// seconds).
std::string sys_times_text(const struct stat& st);

// The user id of an account name, and the name of a user id (false when
// the account is unknown).
bool sys_user_id(const char* name, unsigned* uid);
bool sys_user_name(unsigned uid, std::string* name);

// A watch over the files of the system paths given, for a poll loop
// (platform/files/changewatch.h): on the host its descriptor turns readable
// when one of them may have changed. Over the runtime there is none (null,
// errno ENOSYS: the loop polls the runtime's descriptors), and the caller
// looks at the files every time.
FILE_CHANGE_WATCH* sys_change_watch_open(const char* const* system_paths, int count);

}  // namespace ostrel

// The descriptor number of the open file behind descriptor fd of process
// source_pid, copied into the calling process (the source keeps its own):
// the runtime's call over the runtime, a stand-in on the host (only the
// calling process can be the target; -1 with errno set: ESRCH for an
// unknown process, EBADF for a descriptor that is not open there or lies
// outside 0 to 999, EINVAL for a target other than the caller, EPERM when
// the caller may not reach into the source).
extern "C" int ZanDupProcessFd(int source_pid, int fd, int target_pid);
