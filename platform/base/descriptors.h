// Descriptors created close-on-exec in one step (no window in which a
// program started by another thread could inherit them), and the priority
// of the calling thread. Each honours platform_fail_next under its own name
// and, failing, returns -1 with errno set.
#pragma once

#include <sys/socket.h>

namespace ostrel {

// pipe(2) whose two ends are close-on-exec and, with nonblocking, in
// non-blocking mode.
int pipe_cloexec(int fds[2], bool nonblocking);

// accept(2) giving a close-on-exec socket.
int accept_cloexec(int listener, sockaddr* peer, socklen_t* length);

// Sets the scheduling priority of the calling thread alone (a nice value:
// lower runs sooner).
int thread_set_nice(int nice);

}  // namespace ostrel
