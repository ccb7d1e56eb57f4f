// Test support: a descriptor handed from one process to another over a
// UNIX socket, as a process of another user hands over what it opened.
#pragma once

#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace ostrel::testing {

// Sends one byte with fd attached (fd < 0: the byte alone, so the receiver
// is not left waiting); true when it went.
inline bool send_descriptor(int socket, int fd) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  if (fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return sendmsg(socket, &m, MSG_NOSIGNAL) == 1;
}

// The descriptor the other side sent (close-on-exec), -1 when none came.
inline int receive_descriptor(int socket) {
  char byte;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  int fd = -1;
  if (recvmsg(socket, &m, MSG_CMSG_CLOEXEC) == 1) {
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  return fd;
}

}  // namespace ostrel::testing
