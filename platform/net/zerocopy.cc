// Linux form of the socket-to-socket moves: splice(2) between a socket and
// a pipe of our own. Moving pages into a socket raises SIGPIPE on a
// connection the peer has reset (the call has no MSG_NOSIGNAL), so a
// thread that sends this way keeps SIGPIPE blocked and takes the signal
// its own failed send left pending.
#include "platform/net/zerocopy.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace ostrel {

namespace {

std::atomic<bool> refuse_all{false};

// Blocks SIGPIPE for the calling thread once.
void block_sigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

// Takes the SIGPIPE a failed send of this thread left pending.
void drop_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero = {0, 0};
  int saved = errno;
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
  errno = saved;
}

}  // namespace

int zc_pipe_open(ZC_PIPE* p) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  // A larger pipe takes more of a busy socket's queue in one move; where
  // the host refuses the size the default one serves.
  (void)fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(ZC_PIPE_SIZE));
  p->read_end = fds[0];
  p->write_end = fds[1];
  return 0;
}

void zc_pipe_close(ZC_PIPE* p) {
  if (p->read_end >= 0) close(p->read_end);
  if (p->write_end >= 0) close(p->write_end);
  p->read_end = p->write_end = -1;
}

ssize_t zc_from_socket(int sock, ZC_PIPE* p, size_t max) {
  if (refuse_all.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  return splice(sock, nullptr, p->write_end, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

ssize_t zc_to_socket(ZC_PIPE* p, int sock, size_t max) {
  if (refuse_all.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  block_sigpipe();
  ssize_t n = splice(p->read_end, nullptr, sock, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0 && errno == EPIPE) drop_sigpipe();
  return n;
}

bool zc_refused(int err) { return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP; }

void zc_set_refuse(bool refuse) { refuse_all.store(refuse, std::memory_order_relaxed); }

}  // namespace ostrel
