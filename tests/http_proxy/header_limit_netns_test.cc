// The HTTP proxy ends a connection whose request header has not ended a
// minute after accept, silent or half sent, like one that sent nothing. A
// test of its own, so that its minute runs beside the other tests.
#include "tests/netlab/proxy_lab.h"

namespace ostrel::proxytest {
namespace {

class HeaderLimit : public ProxyLab {};

TEST_F(HeaderLimit, AnUnfinishedHeaderEndsAfterAMinute) {
  write("httpserv", "");
  start_commands({{"webwardd", "-n", "-t", "1"}});
  auto start = Clock::now();
  int silent = connect_from_client(client(), FW_CLIENT_ADDR, 80);
  int partial = connect_from_client(client(), FW_CLIENT_ADDR, 80);
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  const char half[] = "GET http://198.51.100.10/ HTTP/1.0\r\nUser-Agent: slow\r\n";
  ASSERT_EQ(send(partial, half, sizeof half - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof half - 1));
  // Still open well before the minute.
  EXPECT_FALSE(closed_within(silent, 2000));
  EXPECT_TRUE(closed_within(silent, 75000));
  EXPECT_TRUE(closed_within(partial, 5000));
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 59);
  close(silent);
  close(partial);
  EXPECT_TRUE(eventually([&] { return lines_with("119 Read of HTTP request: failed.").size() >= 2; }, 5)) << log();
  EXPECT_TRUE(eventually([&] { return lines_with("121 Statistics").size() >= 2; }, 5)) << log();
}

}  // namespace
}  // namespace ostrel::proxytest
