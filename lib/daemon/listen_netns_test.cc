// Listening sockets, backlogs, the 122 line and listen cookies.
#include "lib/daemon/listen.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/netload.h"
#include "tests/support/ctl_testutil.h"
#include "tests/support/net.h"

namespace ostrel {
namespace {

// The backlog of a listening port as the kernel reports it.
int backlog_of(int port) {
  std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char state[32] = {};
  int recvq = -1, sendq = -1;
  if (p) {
    if (fscanf(p, "%31s %d %d", state, &recvq, &sendq) != 3) sendq = -1;
    pclose(p);
  }
  return sendq;
}

TEST(ListenTest, PortsText) {
  LISTENER* l = nullptr;
  ASSERT_EQ(user_listen_ports(&l, " 80,443\t80 x 8080,,99999"), 3);
  EXPECT_EQ(l[0].port, 80);
  EXPECT_EQ(l[1].port, 443);
  EXPECT_EQ(l[2].port, 8080);
  EXPECT_EQ(l[0].type, LISTENER_STREAM);
  EXPECT_EQ(l[0].sock, -1);
  free(l);
  std::string many;
  for (int i = 1; i <= 70; ++i) many += std::to_string(1000 + i) + " ";
  ASSERT_EQ(user_listen_ports(&l, many.c_str()), 63);
  free(l);
}

TEST(ListenTest, OpenBacklogAndCookie) {
  TempRoot root("listentest", "listen_queue.2001 = 3\nlisten_queue.2002 = 200\n");
  LISTENER l[3] = {};
  l[0] = {0, LISTENER_STREAM, 2001, -1, 0};
  l[1] = {0, LISTENER_STREAM, 2002, -1, 0};
  l[2] = {0, LISTENER_DGRAM, 2003, -1, 0};
  ASSERT_EQ(user_listen(l, 3, 1), 0);
  for (auto& e : l) EXPECT_TRUE(e.flags & LISTENER_OPEN);
  EXPECT_EQ(backlog_of(2001), net_listen_queue_max());  // 4 or less means the default
  EXPECT_GE(net_listen_queue_max(), 128);
  EXPECT_EQ(backlog_of(2002), 200);
  EXPECT_EQ(root.lines_with("122 Daemon listening on port(s): 2001/tcp, 2002/tcp, 2003/udp").size(), 1u);
  HANDLE mutex = user_accept_mutex();
  ASSERT_NE(mutex, nullptr);

  // A port already taken stays closed and is counted.
  LISTENER busy = {0, LISTENER_STREAM, 2001, -1, 0};
  EXPECT_EQ(user_listen(&busy, 1, 1), 1);
  EXPECT_FALSE(busy.flags & LISTENER_OPEN);

  char buf[256];
  ASSERT_NE(user_listen_cookie(l, 3, buf, sizeof buf, 0), nullptr);
  char want[256];
  snprintf(want, sizeof want, "-listen-cookie=4,%d/2001/1,%d/2002/1,%d/2003/2,%u/0/99", l[0].sock, l[1].sock,
           l[2].sock, handle_value(mutex));
  EXPECT_STREQ(buf, want);
  EXPECT_EQ(user_listen_cookie(l, 3, buf, 63, 0), nullptr);

  // Parsed back with the mutex kept as an entry, and without it.
  LISTENER* parsed = nullptr;
  ASSERT_EQ(user_listen_parse_cookie(&parsed, (std::string("-restart") + want).c_str(), 1), 4);
  EXPECT_EQ(parsed[2].type, LISTENER_DGRAM);
  EXPECT_EQ(parsed[3].type, LISTENER_MUTEX);
  free(parsed);
  ASSERT_NE(user_listen_cookie(l, 3, buf, sizeof buf, 1), nullptr);
  ASSERT_EQ(user_listen_parse_cookie(&parsed, buf, 0), 3);
  EXPECT_EQ(parsed[1].sock, l[1].sock);
  EXPECT_EQ(parsed[1].port, 2002);
  EXPECT_TRUE(parsed[1].flags & LISTENER_OPEN);
  free(parsed);

  // Accept sets keep-alive.
  int c = testing::connect_loopback(2002);
  ASSERT_GE(c, 0);
  sockaddr_in peer;
  int s = user_accept(&l[1], &peer);
  ASSERT_GE(s, 0);
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  close(s);
  close(c);
  EXPECT_EQ(user_listen_nonblock(l, 3), 3);
  EXPECT_EQ(user_accept(&l[1], nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  for (auto& e : l) close(e.sock);
}

// Options set on the listener reach every connection accepted from it, so
// the accept sets none of its own; the non-blocking accept's socket is
// non-blocking from the start. A datagram entry takes no option.
TEST(ListenTest, ConnectionsInheritTheListenersOptions) {
  TempRoot root("listentest", "");
  LISTENER l[2] = {};
  l[0] = {0, LISTENER_STREAM, 2005, -1, 0};
  l[1] = {0, LISTENER_DGRAM, 2006, -1, 0};
  ASSERT_EQ(user_listen(l, 2, 0), 0);
  user_listen_inherit(l, 2, LISTENER_KEEPALIVE | LISTENER_OOBINLINE);
  EXPECT_EQ(l[0].flags, LISTENER_OPEN | LISTENER_KEEPALIVE | LISTENER_OOBINLINE);
  EXPECT_EQ(l[1].flags, LISTENER_OPEN);
  auto option = [](int s, int name) {
    int on = 0;
    socklen_t len = sizeof on;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, name, &on, &len), 0);
    return on != 0;
  };
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking accept" : "accept");
    int c = testing::connect_loopback(2005);
    ASSERT_GE(c, 0);
    sockaddr_in peer{};
    int s = nonblocking ? user_accept_nonblocking(&l[0], &peer) : user_accept(&l[0], &peer);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(option(s, SO_KEEPALIVE));
    EXPECT_TRUE(option(s, SO_OOBINLINE));
    EXPECT_EQ((fcntl(s, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(s);
    close(c);
  }
  ASSERT_EQ(user_listen_nonblock(l, 2), 2);
  EXPECT_EQ(user_accept_nonblocking(&l[0], nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  for (auto& e : l) close(e.sock);
}

// A full accept queue is emptied down to room for more by resetting the
// oldest connections, which their clients see at once.
TEST(ListenTest, FullQueueIsRefusedWithAReset) {
  TempRoot root("listentest", "listen_queue.2004 = 5\n");
  LISTENER l = {0, LISTENER_STREAM, 2004, -1, 0};
  ASSERT_EQ(user_listen(&l, 1, 0), 0);
  ASSERT_EQ(user_listen_nonblock(&l, 1), 1);
  EXPECT_EQ(user_listen_refuse_overflow(&l), 0);  // empty
  int waiting = -1, size = -1;
  std::vector<int> clients;
  // The kernel completes one more connection than the backlog.
  for (int i = 0; i < 6; ++i) {
    int c = testing::connect_loopback(2004);
    ASSERT_GE(c, 0);
    clients.push_back(c);
  }
  ASSERT_EQ(net_listen_queue_fill(l.sock, &waiting, &size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(waiting, 6);
  int refused = user_listen_refuse_overflow(&l);
  EXPECT_GE(refused, 2);
  ASSERT_EQ(net_listen_queue_fill(l.sock, &waiting, &size), 0);
  EXPECT_LT(waiting, size);
  EXPECT_EQ(waiting, 6 - refused);
  // The first client was refused: its read fails with a reset, not a wait.
  char byte;
  EXPECT_EQ(recv(clients[0], &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // The rest are still queued and served in order.
  int s = user_accept(&l, nullptr);
  EXPECT_GE(s, 0);
  close(s);
  for (int c : clients) close(c);
  close(l.sock);
  EXPECT_EQ(net_listen_queue_fill(0, &waiting, &size), -1);
}

TEST(ListenTest, BadCookies) {
  TempRoot root("listentest");
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int f = open("/dev/null", O_RDONLY);
  struct Case {
    const char* id;
    std::string text;
    int result;
    const char* message;
  } cases[] = {
      {"no-cookie", "-restart", -1, nullptr},
      {"three-announced-two-held", "-listen-cookie=3," + std::to_string(s) + "/80/1,1/81/1", -1,
       "401 Internal error: Unable to parse listen-cookie -listen-cookie=3,"},
      {"not-a-socket-dropped", "-listen-cookie=2," + std::to_string(f) + "/80/1," + std::to_string(s) + "/81/1", 1,
       "401 Internal error: Passed descriptor is not a socket ("},
      {"negative-count", "-listen-cookie=-1", -1, "Unable to parse listen-cookie"},
      {"huge-count", "-listen-cookie=99999999", -1, "Unable to parse listen-cookie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    size_t before = c.message ? root.lines_with(c.message).size() : 0;
    LISTENER* l = nullptr;
    EXPECT_EQ(user_listen_parse_cookie(&l, c.text.c_str(), 0), c.result);
    if (c.result > 0) { EXPECT_EQ(l[0].port, 81); }
    free(l);
    if (c.message) { EXPECT_EQ(root.lines_with(c.message).size(), before + 1); }
  }
  close(s);
  close(f);
}

}  // namespace
}  // namespace ostrel
