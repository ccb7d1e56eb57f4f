// Reading gsp.cf into streamward's listening table: TCP lines only, options
// in the owner word, open sockets of the old table taken over or closed,
// and the bound on the number of services. A process at its connection
// limit by its count: only the connections still open count.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/daemon/listen.h"
#include "lib/daemon/restart.h"
#include "lib/daemon/stats.h"
#include "platform/sync/readyset.h"
#include "proxies/generic/generic.h"
#include "tests/support/child_check.h"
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

// A relayed connection of the loop under test, counted as the accept loop
// counts it; its end gives the place back as stream_end does.
struct Counted {
  int client[2] = {-1, -1};  // [0] the client, [1] the relay's end
  int server[2] = {-1, -1};
  STATS_INFO* stats = nullptr;
  CSVR_INFO csvr = {};
  bool ended = false;
};

// A connection that both ends have closed counts under the limit until its
// loop has read that. A process full by its count reads those closes before
// its check says it is full (which calls for a successor and stops the
// accepts) and before an accept round stops; one whose connections are open
// is full. Each case runs in a child of its own: the restart state is
// process-wide.
TEST(StreamLimit, OnlyConnectionsStillOpenCount) {
  struct Case {
    const char* id;
    int both_closed;  // relays whose client and server both closed
    int half_closed;  // then relays whose client alone closed
    long room;        // places free once the closes are read
  } cases[] = {
      {"all-open", 0, 0, 0},
      {"half-closed-still-open", 0, 2, 0},
      {"one-closed", 1, 1, 1},
      {"all-closed", 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempRoot root("streamtest", "streamtest.csvr.limit_level = 3\nstreamtest.csvr.fork_level = 100\n");
    auto scenario = [&c] {
      char* argv[] = {const_cast<char*>("/opt/bin/streamtest.exe"), const_cast<char*>("7001"), nullptr};
      REQUIRE_EQ(csvr_daemon_init(2, argv), 0);
      REQUIRE_EQ(stream_loop_init(), 0);
      Counted relays[3];
      for (Counted& r : relays) {
        REQUIRE_EQ(csvr_daemon_take_room(), 1);
        REQUIRE_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, r.client), 0);
        REQUIRE_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, r.server), 0);
        r.stats = stats_alloc();
        REQUIRE_EQ(stream_relay_start(
                       r.client[1], r.server[1], r.stats, &r.csvr, 0,
                       [](void* argument, const char*) {
                         auto* ended = static_cast<Counted*>(argument);
                         ended->ended = true;
                         close(ended->client[1]);
                         close(ended->server[1]);
                         csvr_daemon_count(-1);
                       },
                       &r),
                   0);
      }
      REQUIRE_EQ(csvr_daemon_room(), 0);
      // The loop takes the relays into its set; then the closes arrive
      // while it is busy elsewhere.
      READY_EVENT events[4];
      REQUIRE_EQ(stream_loop_run(0, events, 4), 0);
      int i = 0;
      for (; i < c.both_closed; ++i) {
        close(relays[i].client[0]);
        close(relays[i].server[0]);
      }
      for (int k = 0; k < c.half_closed; ++k, ++i) shutdown(relays[i].client[0], SHUT_WR);
      REQUIRE_EQ(csvr_daemon_room(), 0);
      // The check that decides whether the process is full.
      REQUIRE_EQ(stream_check_open(), c.room > 0 ? 1 : 0);
      REQUIRE_EQ(csvr_daemon_room(), c.room);
      // A place is taken while one is free, and once the room is used up
      // the loop stops: reading the closes again frees nothing more.
      bool closes_read = false;
      for (long k = 0; k < c.room; ++k) REQUIRE_EQ(stream_take_room_open(&closes_read), 1);
      REQUIRE_EQ(stream_take_room_open(&closes_read), 0);
      REQUIRE_EQ(closes_read, 1);
      REQUIRE_EQ(stream_check_open(), 0);
      for (int k = 0; k < 3; ++k) REQUIRE_EQ(relays[k].ended, k < c.both_closed);
      _exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace ostrel
