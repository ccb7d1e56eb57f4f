// Moving bytes between TCP sockets through a kernel pipe: what is queued
// moves, an empty socket says so, the end of input reads as 0, and the test
// seam refuses the calls as a host without them would.
#include "platform/net/zerocopy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/net.h"

namespace ostrel {
namespace {

// A connected pair of non-blocking TCP sockets over the loopback interface.
void tcp_pair(int fds[2]) {
  ASSERT_TRUE(testing::loopback_pair(fds));
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
}

TEST(Zerocopy, MovesQueuedBytesAndSeesTheEnd) {
  int in[2], out[2];
  tcp_pair(in);
  tcp_pair(out);
  ZC_PIPE p;
  ASSERT_EQ(zc_pipe_open(&p), 0);
  ssize_t n = zc_from_socket(in[1], &p, ZC_PIPE_SIZE);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EAGAIN);

  const std::string text = "through the pipe";
  ASSERT_EQ(send(in[0], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  size_t moved = 0;
  while (moved < text.size()) {
    n = zc_from_socket(in[1], &p, ZC_PIPE_SIZE);
    if (n < 0 && errno == EAGAIN) continue;  // still on its way over loopback
    ASSERT_GT(n, 0);
    moved += static_cast<size_t>(n);
  }
  EXPECT_EQ(moved, text.size());
  // Part of it, then the rest.
  ASSERT_EQ(zc_to_socket(&p, out[0], 4), 4);
  ASSERT_EQ(zc_to_socket(&p, out[0], text.size()), static_cast<ssize_t>(text.size() - 4));
  std::string got;
  char buffer[64];
  while (got.size() < text.size()) {
    n = recv(out[1], buffer, sizeof buffer, 0);
    if (n < 0 && errno == EAGAIN) continue;
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, text);

  shutdown(in[0], SHUT_WR);
  do {
    n = zc_from_socket(in[1], &p, ZC_PIPE_SIZE);
  } while (n < 0 && errno == EAGAIN);
  EXPECT_EQ(n, 0);

  zc_pipe_close(&p);
  zc_pipe_close(&p);
  EXPECT_EQ(p.read_end, -1);
  for (int s : {in[0], in[1], out[0], out[1]}) close(s);
}

TEST(Zerocopy, RefusedWhileTheSeamIsSet) {
  int in[2];
  tcp_pair(in);
  ZC_PIPE p;
  ASSERT_EQ(zc_pipe_open(&p), 0);
  ASSERT_EQ(send(in[0], "x", 1, 0), 1);
  zc_set_refuse(true);
  EXPECT_EQ(zc_from_socket(in[1], &p, ZC_PIPE_SIZE), -1);
  EXPECT_TRUE(zc_refused(errno));
  EXPECT_EQ(zc_to_socket(&p, in[0], 1), -1);
  EXPECT_TRUE(zc_refused(errno));
  zc_set_refuse(false);
  EXPECT_FALSE(zc_refused(EAGAIN));
  zc_pipe_close(&p);
  for (int s : in) close(s);
}

}  // namespace
}  // namespace ostrel
