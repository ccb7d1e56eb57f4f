// Calls over descriptors, paths and processes that the UNIX programs make
// differently on the host and over the emulation runtime. On the host they
// are the platform's (close-on-exec in one step, the drive root's paths);
// over the runtime the descriptors and paths are the runtime's own, so the
// runtime's calls make them (sysio.host.cc or sysio.zan.cc, whichever the
// program was built with).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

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

}  // namespace ostrel

// The descriptor number of the open file behind descriptor fd of process
// source_pid, copied into the calling process (the source keeps its own):
// the runtime's call over the runtime, a stand-in on the host (only the
// calling process can be the target; -1 with errno set: ESRCH for an
// unknown process, EBADF for a descriptor that is not open there or lies
// outside 0 to 999, EINVAL for a target other than the caller, EPERM when
// the caller may not reach into the source).
extern "C" int ZanDupProcessFd(int source_pid, int fd, int target_pid);
