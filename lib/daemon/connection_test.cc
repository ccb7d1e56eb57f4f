// Line-buffered connection: framing, over-long lines, output, time-outs.
#include "lib/daemon/connection.h"

#include <cerrno>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/winsock.h"

namespace ostrel {
namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, &a), 0); }
  ~Pair() {
    close(a);
    close(b);
  }
};

// Feeds the chunks one write at a time and collects every line read.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks, int size, int limit) {
  Pair p;
  CONNECTION* c = conn_new(p.a, size, limit, CONN_BLOCKING);
  EXPECT_NE(c, nullptr);
  std::vector<std::string> out;
  for (const std::string& chunk : chunks) {
    EXPECT_EQ(write(p.b, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Read until this chunk is consumed: blocking reads, so stop once no
    // data is waiting and no line is buffered.
    for (;;) {
      char* line;
      int len;
      if (!conn_has_line(c)) {
        int waiting = 0;
        ioctl(p.a, FIONREAD, &waiting);
        if (waiting == 0) break;
      }
      EXPECT_EQ(conn_read_line(c, &line, &len), 0);
      if (line) out.emplace_back(line, len);
    }
  }
  conn_free(c);
  return out;
}

TEST(ConnectionTest, LineFraming) {
  struct Case {
    const char* id;
    std::vector<std::string> chunks;
    int size, limit;
    std::vector<std::string> want;
  };
  std::string big(1100, 'x');
  std::string fits(1023, 'y');
  const Case cases[] = {
      {"two-in-one", {"LIST\r\nKILL 5\n"}, 16, 1024, {"LIST\r\n", "KILL 5\n"}},
      {"split-across-reads", {"KI", "LL 7", "\r\n"}, 16, 1024, {"KILL 7\r\n"}},
      {"grows-without-limit", {std::string(100, 'a') + "\n"}, 8, -1, {std::string(100, 'a') + "\n"}},
      {"exactly-limit-kept", {fits + "\n"}, 1024, 1024, {fits + "\n"}},
      {"over-limit-dropped", {big, "\nLIST\n"}, 1024, 1024, {"LIST\n"}},
      {"over-limit-then-rest-same-read", {big + "\nA\nB\n"}, 1024, 1024, {"A\n", "B\n"}},
      {"small-buffer-grows-to-limit", {std::string(30, 'z') + "\n"}, 8, 32, {std::string(30, 'z') + "\n"}},
      {"small-buffer-over-limit", {std::string(40, 'z') + "\nok\n"}, 8, 32, {"ok\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(lines_of(c.chunks, c.size, c.limit), c.want);
  }
}

TEST(ConnectionTest, RefusesBadArguments) {
  errno = 0;
  EXPECT_EQ(conn_new(-1, 16, -1, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(conn_new(0, 0, -1, 0), nullptr);
  EXPECT_EQ(conn_new(0, 16, 0, 0), nullptr);
  EXPECT_EQ(conn_new(0, 16, -2, 0), nullptr);
}

TEST(ConnectionTest, EndOfInputAfterLastLine) {
  Pair p;
  CONNECTION* c = conn_new(p.a, 16, -1, CONN_BLOCKING);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(write(p.b, "a\npartial", 9), 9);
  shutdown(p.b, SHUT_WR);
  char* line;
  int len;
  ASSERT_EQ(conn_read_line(c, &line, &len), 0);
  EXPECT_EQ(std::string(line, len), "a\n");
  int r;
  do r = conn_read_line(c, &line, &len);
  while (r == 0 && !line);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(c->state, CONN_EOF);
  conn_free(c);
}

TEST(ConnectionTest, OutputCountersAndFlush) {
  Pair p;
  int in = 0, out = 0;
  CONNECTION* c = conn_new(p.a, 4, -1, 0);  // non-blocking
  ASSERT_NE(c, nullptr);
  c->in_count = &in;
  c->out_count = &out;
  // Lines larger than the growth step make the buffer grow in steps.
  ASSERT_EQ(conn_write_line(c, "OK", -1), 0);
  ASSERT_EQ(conn_write_line(c, "123456789 abc", 9), 0);
  EXPECT_EQ(conn_out_pending(c), 4 + 11);
  ASSERT_EQ(conn_flush(c), 0);
  EXPECT_EQ(conn_out_pending(c), 0);
  EXPECT_EQ(out, 15);
  char buf[32] = {};
  ASSERT_EQ(read(p.b, buf, sizeof buf), 15);
  EXPECT_STREQ(buf, "OK\r\n123456789\r\n");

  // Non-blocking read with nothing there: no line, not an error.
  char* line;
  int len;
  EXPECT_EQ(conn_read_line(c, &line, &len), 0);
  EXPECT_EQ(line, nullptr);
  ASSERT_EQ(write(p.b, "x\n", 2), 2);
  ASSERT_EQ(conn_read_line(c, &line, &len), 0);
  EXPECT_EQ(in, 2);
  conn_free(c);
}

TEST(ConnectionTest, WaitTimesOutWithWouldBlock) {
  Pair p;
  CONNECTION* c = conn_new(p.a, 16, -1, CONN_BLOCKING);
  ASSERT_NE(c, nullptr);
  conn_set_timeout(c, 1);
  EXPECT_EQ(conn_wait_readable(c), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(write(p.b, "z", 1), 1);
  EXPECT_EQ(conn_wait_readable(c), 0);
  conn_free(c);
}

}  // namespace
}  // namespace ostrel
