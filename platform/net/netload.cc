// Linux forms of the load calls: somaxconn from /proc, the accept queue from
// TCP_INFO (for a listener the kernel reports the queue's fill and size in
// the unacked and sacked fields), SO_LINGER 0 for the reset, accept4 and
// the socket type's SOCK_NONBLOCK for non-blocking sockets, an eventfd for
// the wake descriptor, and the thread's attributes for its stack.
#include "platform/net/netload.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace ostrel {

int net_listen_queue_max() {
  int value = 0;
  if (FILE* f = fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (fscanf(f, "%d", &value) != 1) value = 0;
    fclose(f);
  }
  return value >= 128 ? value : (SOMAXCONN >= 128 ? SOMAXCONN : 128);
}

int net_listen_queue_fill(int sock, int* waiting, int* size) {
  tcp_info info = {};
  socklen_t len = sizeof info;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  if (info.tcpi_state != TCP_LISTEN) {
    errno = EINVAL;
    return -1;
  }
  if (waiting) *waiting = static_cast<int>(info.tcpi_unacked);
  if (size) *size = static_cast<int>(info.tcpi_sacked);
  return 0;
}

void net_close_reset(int sock) {
  linger off = {1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  close(sock);
}

int net_accept_nonblocking(int listener, sockaddr* address, socklen_t* length) {
  return accept4(listener, address, length, SOCK_NONBLOCK);
}

int net_socket_nonblocking(int family, int type, int protocol) {
  return socket(family, type | SOCK_NONBLOCK, protocol);
}

size_t thread_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  pthread_attr_destroy(&attr);
  return size;
}

int wake_create() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void wake_signal(int fd) {
  uint64_t one = 1;
  // A full counter is readable already: the failure needs no handling.
  if (write(fd, &one, sizeof one) < 0) return;
}

void wake_close(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace ostrel
