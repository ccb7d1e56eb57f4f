// Test support: TCP connections to and listeners on ports of this host's
// loopback address.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace ostrel::testing {

// Sends text on the connected socket, shuts its sending side and closes it
// once the peer has taken the end of the stream (FIN_WAIT2, waited for up
// to about a second): what is left of the socket then is only what the
// kernel keeps of it, which names no user. False when the send or the shut
// failed.
inline bool send_shut_and_close(int s, const std::string& text) {
  bool sent = send(s, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && shutdown(s, SHUT_WR) == 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  for (int i = 0; sent && i < 1000; ++i) {
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_FIN_WAIT2) break;
    usleep(1000);
  }
  close(s);
  return sent;
}

// A connected socket (closed on exec), or -1 when the connection failed.
inline int connect_loopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A socket listening on the port (the address reusable at once, closed on
// exec), or -1 with errno telling why.
inline int listen_loopback(int port, int backlog) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
    int saved = errno;
    close(s);
    errno = saved;
    return -1;
  }
  return s;
}

// Both ends of a new TCP connection over the loopback address; false when
// it could not be made.
inline bool loopback_pair(int fds[2]) {
  fds[0] = fds[1] = -1;
  int listener = listen_loopback(0, 1);
  if (listener < 0) return false;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    fds[0] = connect_loopback(ntohs(a.sin_port));
    if (fds[0] >= 0) fds[1] = accept(listener, nullptr, nullptr);
  }
  close(listener);
  if (fds[1] >= 0) return true;
  if (fds[0] >= 0) close(fds[0]);
  fds[0] = -1;
  return false;
}

}  // namespace ostrel::testing
