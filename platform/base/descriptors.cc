// Close-on-exec descriptors in one step and per-thread priority, over the
// host's calls.
#include "platform/base/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/base/error.h"

namespace ostrel {

int pipe_cloexec(int fds[2], bool nonblocking) {
  if (platform_should_fail_errno("pipe_cloexec")) return -1;
  return pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
}

int accept_cloexec(int listener, sockaddr* peer, socklen_t* length) {
  if (platform_should_fail_errno("accept_cloexec")) return -1;
  return accept4(listener, peer, length, SOCK_CLOEXEC);
}

int thread_set_nice(int nice) {
  if (platform_should_fail_errno("thread_set_nice")) return -1;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

}  // namespace ostrel
