// The hand-over of the Telnet options and the relay's first bytes, over
// socket pairs standing in for the client and the server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/daemon/stats.h"
#include "proxies/telnet/ttyward.h"

namespace ostrel {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}
const std::string IAC = bytes({255});

// What is waiting on a socket right now.
std::string pending(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

void put(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

struct HandoverCase {
  const char* id;
  bool plain;
  unsigned char echo_state;
  std::string neg;          // the client's commands from the dialog
  std::string client_sent;  // waiting from the client before the hand-over
  std::string server_sent;  // the server's first data, then its end
  std::string to_client;    // what the client gets in all
  std::string to_server;    // what the server gets in all
};

TEST(Session, HandoverTable) {
  const std::string will_ttype = IAC + bytes({251, 24});
  const std::string do_echo = IAC + bytes({253, 1});
  const HandoverCase cases[] = {
      {"plain-forwards-the-buffer", true, TN_DO, do_echo + will_ttype, "", "hello", "hello", do_echo + will_ttype},
      {"port-swallows-the-echo-answer-telnet-server", false, TN_DO, do_echo + will_ttype,
       IAC + bytes({254, 1}) + "x", IAC + bytes({253, 24}), IAC + bytes({252, 1}) + IAC + bytes({253, 24}),
       "x" + will_ttype},
      {"port-drops-the-buffer-for-a-line-server", false, TN_DO, do_echo + will_ttype, IAC + bytes({254, 1}) + "x",
       "220 ready\r\n", IAC + bytes({252, 1}) + "220 ready\r\n", "x"},
      {"port-other-bytes-before-the-answer-go-on", false, TN_DO, do_echo, "ab" + IAC + bytes({253, 1}), "ok",
       IAC + bytes({252, 1}) + "ok", "ab"},
      {"port-without-do-echo-keeps-the-buffer", false, TN_DONT, will_ttype, "", IAC + bytes({253, 24}),
       IAC + bytes({253, 24}), will_ttype},
  };
  for (const HandoverCase& c : cases) {
    SCOPED_TRACE(c.id);
    int client[2], server[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server), 0);
    STATS_INFO* stats = stats_alloc();
    static TTY_SESSION s;
    session_init(&s, stats);
    s.client_in = s.client_out = client[0];
    s.server = server[0];
    s.idle = 10;
    s.handover_timeout = 1;
    s.service.plain = c.plain;
    s.service.port = 2525;
    s.dialog.echo_state = c.echo_state;
    memcpy(s.dialog.neg, c.neg.data(), c.neg.size());
    s.dialog.neg_len = c.neg.size();
    if (!c.client_sent.empty()) put(client[1], c.client_sent);

    handover_options(&s);
    put(server[1], c.server_sent);
    shutdown(server[1], SHUT_WR);
    relay(&s);

    EXPECT_EQ(pending(client[1]), c.to_client);
    EXPECT_EQ(pending(server[1]), c.to_server);
    EXPECT_EQ(stats->to_server, static_cast<int32_t>(c.to_server.size()));
    EXPECT_EQ(stats->to_client, static_cast<int32_t>(c.to_client.size()));
    for (int fd : {client[0], client[1], server[0], server[1]}) close(fd);
    free(stats);
  }
}

TEST(Session, RelayDropsTheRestOfTheLastLineEndOnce) {
  const struct {
    const char* id;
    unsigned char partner;
    std::string first;
    std::string to_server;
  } cases[] = {
      {"lf-after-cr", '\n', "\nls\r\n", "ls\r\n"},
      {"nul-after-cr", '\n', std::string("\0ls", 3), "ls"},
      {"other-byte-kept", '\n', "ls", "ls"},
      {"none-expected", 0, "\nls", "\nls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    int client[2], server[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server), 0);
    STATS_INFO* stats = stats_alloc();
    static TTY_SESSION s;
    session_init(&s, stats);
    s.client_in = s.client_out = client[0];
    s.server = server[0];
    s.dialog.partner = c.partner;
    put(client[1], c.first);
    shutdown(client[1], SHUT_WR);
    relay(&s);
    EXPECT_EQ(pending(server[1]), c.to_server);
    for (int fd : {client[0], client[1], server[0], server[1]}) close(fd);
    free(stats);
  }
}

}  // namespace
}  // namespace ostrel
