#include "platform/net/winsock.h"

#include "platform/base/error.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace ostrel {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(Winsock, StartupVersionsAndCounting) {
  struct Row {
    WORD asked;
    int result;
    WORD granted;
  } rows[] = {
      {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
      {MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
      {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
      {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},
      {MAKEWORD(1, 0), WSAVERNOTSUPPORTED, 0},
      {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
  };
  int base = wsa_startup_count();
  int started = 0;
  for (const Row& r : rows) {
    WSADATA d;
    EXPECT_EQ(WSAStartup(r.asked, &d), r.result) << std::hex << r.asked;
    if (r.result == 0) {
      EXPECT_EQ(d.wVersion, r.granted) << std::hex << r.asked;
      ++started;
    }
  }
  EXPECT_EQ(wsa_startup_count(), base + started);
  for (int i = 0; i < started; ++i) EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(Winsock, RefusedConnectIs10061) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in a = loopback(419);  // nothing listens inside this namespace
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(closesocket(s), 0);
}

TEST(Winsock, LastErrorOverrideHoldsUntilNextFailure) {
  WSASetLastError(WSAEDISCON);
  EXPECT_EQ(WSAGetLastError(), WSAEDISCON);
  WSASetLastError(0);
  EXPECT_EQ(WSAGetLastError(), 0);
  // A later failing call is reported, not the stale value.
  EXPECT_EQ(closesocket(-1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEBADF);
  struct Row {
    int err, code;
  } rows[] = {{ETIMEDOUT, WSAETIMEDOUT}, {EWOULDBLOCK, WSAEWOULDBLOCK}, {EINPROGRESS, WSAEINPROGRESS},
              {EADDRINUSE, WSAEADDRINUSE}, {ECONNRESET, WSAECONNRESET},     {EHOSTUNREACH, WSAEHOSTUNREACH},
              {WSAECONNREFUSED, WSAECONNREFUSED}};
  for (const Row& r : rows) EXPECT_EQ(wsa_error_from_errno(r.err), r.code) << r.err;
}

TEST(Winsock, CloseIoctlAndHostName) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(closesocket(fds[0]), SOCKET_ERROR);  // not a socket
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  close(fds[0]);
  close(fds[1]);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  unsigned long on = 1;
  ASSERT_EQ(ioctlsocket(sv[0], FIONBIO, &on), 0);
  char c;
  EXPECT_EQ(recv(sv[0], &c, 1, 0), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(send(sv[1], "abc", 3, 0), 3);
  unsigned long avail = 0;
  ASSERT_EQ(ioctlsocket(sv[0], FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 3u);
  EXPECT_EQ(ioctlsocket(sv[0], 0x1234, &avail), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(sv[0]);
  closesocket(sv[1]);

  char host[256];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  int len = static_cast<int>(strlen(host));
  EXPECT_EQ(gethostname(host, len), SOCKET_ERROR);  // no room for the NUL
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

// The socket option and the waitless read report through the last error,
// and each fails on demand under its name.
TEST(Winsock, OptionAndWaitlessReadReportAndFailOnDemand) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int size = 65536;
  EXPECT_EQ(wsa_setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  EXPECT_EQ(wsa_setsockopt(sv[0], SOL_SOCKET, 0x7777, &size, sizeof size), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  platform_fail_next("setsockopt", ERROR_ACCESS_DENIED);
  EXPECT_EQ(wsa_setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);

  char buffer[8];
  EXPECT_EQ(wsa_recv_nowait(sv[0], buffer, sizeof buffer), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(send(sv[1], "abc", 3, 0), 3);
  platform_fail_next("recv", ERROR_ACCESS_DENIED);
  EXPECT_EQ(wsa_recv_nowait(sv[0], buffer, sizeof buffer), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  EXPECT_EQ(wsa_recv_nowait(sv[0], buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  closesocket(sv[1]);
  EXPECT_EQ(wsa_recv_nowait(sv[0], buffer, sizeof buffer), 0);
  closesocket(sv[0]);
}

}  // namespace
}  // namespace ostrel
