// Reading gsp.cf into streamward's listening table: TCP lines only, options
// in the owner word, open sockets of the old table taken over or closed,
// and the bound on the number of services.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/daemon/listen.h"
#include "proxies/generic/generic.h"
#include "tests/support/ctl_testutil.h"

namespace ostrel {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(StreamReadConfig, TakesTcpLinesAndHandsOverOpenSockets) {
  TempRoot root("streamtest");
  root.write(GSP_CF_PATH, "# services\n7000/tcp ANY +\n53/udp 198.51.100.10\n7002 host\n23/tcp\nbogus/xyz\n"
                          "7003/tcp x countdeny\n");
  auto* old = static_cast<LISTENER*>(calloc(2, sizeof(LISTENER)));
  int kept = socket(AF_INET, SOCK_STREAM, 0), dropped = socket(AF_INET, SOCK_STREAM, 0);
  old[0] = {LISTENER_OPEN, LISTENER_STREAM, 7000, kept, 0};
  old[1] = {LISTENER_OPEN, LISTENER_STREAM, 7001, dropped, 0};
  LISTENER* table = old;
  ASSERT_EQ(stream_read_config(&table, 2), 2);
  EXPECT_EQ(table[0].port, 7000);
  EXPECT_EQ(table[0].sock, kept);
  EXPECT_TRUE(table[0].flags & LISTENER_OPEN);
  EXPECT_EQ(table[0].owner, GSP_PLUS);
  EXPECT_EQ(table[1].port, 7003);
  EXPECT_EQ(table[1].sock, -1);
  EXPECT_FALSE(table[1].flags & LISTENER_OPEN);
  EXPECT_EQ(table[1].owner, GSP_COUNTDENY);
  EXPECT_TRUE(is_open(kept));
  EXPECT_FALSE(is_open(dropped));
  EXPECT_EQ(root.lines_with("424 streamward: Line 5: can't use TCP port 23").size(), 1u) << root.log();
  EXPECT_EQ(root.lines_with("423 streamward: Line 6: bad protocol xyz").size(), 1u) << root.log();
  close(kept);
  free(table);
}

// A comment longer than the line buffer is skipped whole: its tail was once
// read as a line and served.
TEST(StreamReadConfig, OverlongCommentServesNothing) {
  TempRoot root("streamtest");
  root.write(GSP_CF_PATH, "7000/tcp\n#" + std::string(GSP_LINE_MAX, 'x') + " 7001/tcp 198.51.100.10\n7002/tcp\n");
  LISTENER* table = nullptr;
  ASSERT_EQ(stream_read_config(&table, 0), 2);
  EXPECT_EQ(table[0].port, 7000);
  EXPECT_EQ(table[1].port, 7002);
  EXPECT_EQ(root.lines_with("301 Internal warning: /Velmor/Ostrel/sg/gsp.cf: line 2 is longer than").size(), 1u)
      << root.log();
  free(table);
}

// The ports of the system's own daemons are never served, whatever the
// switches say: "419/tcp" once took the control daemon's port.
TEST(StreamReadConfig, SystemDaemonPortsAreRefused) {
  TempRoot root("streamtest", "streamward.allow_reserved_services = yes\n");
  root.write(GSP_CF_PATH, "419/tcp\n414/tcp ANY\n7000/tcp\n");
  LISTENER* table = nullptr;
  ASSERT_EQ(stream_read_config(&table, 0), 1);
  EXPECT_EQ(table[0].port, 7000);
  EXPECT_EQ(root.lines_with("424 streamward: Line 1: can't use TCP port 419").size(), 1u) << root.log();
  EXPECT_EQ(root.lines_with("424 streamward: Line 2: can't use TCP port 414").size(), 1u) << root.log();
  free(table);
}

TEST(StreamReadConfig, KeepsAtMostAThousandServices) {
  TempRoot root("streamtest");
  std::string text;
  for (int port = 10000; port < 11002; ++port) text += std::to_string(port) + "/tcp\n";
  root.write(GSP_CF_PATH, text);
  LISTENER* table = nullptr;
  ASSERT_EQ(stream_read_config(&table, 0), STREAM_MAX_SERVICES);
  EXPECT_EQ(table[STREAM_MAX_SERVICES - 1].port, 10999);
  EXPECT_EQ(root.lines_with("301 Internal warning: streamward: Line 1001: more than 1000 services").size(), 1u)
      << root.log().substr(0, 500);
  free(table);
}

}  // namespace
}  // namespace ostrel
