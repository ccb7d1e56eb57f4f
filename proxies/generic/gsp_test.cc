// gsp.cf lines: services, protocols, destinations, options and the
// reserved-port rule, with the messages of the lines that are skipped.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "proxies/generic/generic.h"
#include "tests/support/ctl_testutil.h"

namespace ostrel {
namespace {

struct LineCase {
  const char* id;
  const char* line;
  int result;
  int proto;
  int port;
  const char* destination;
  int options;
  const char* message;  // expected in the log, or null
};

const LineCase kLines[] = {
    {"comment", "# 7000/tcp", 0, 0, 0, "", 0, nullptr},
    {"blank", "   \n", 0, 0, 0, "", 0, nullptr},
    {"only-comment-after-blank", "  # nothing", 0, 0, 0, "", 0, nullptr},
    {"number-tcp", "7000/tcp\n", 1, IPPROTO_TCP, 7000, "ANY", 0, nullptr},
    {"number-udp-upper", "5353/UDP 198.51.100.10/53\n", 1, IPPROTO_UDP, 5353, "198.51.100.10/53", 0, nullptr},
    {"bare-number-is-neither", "7000 host\n", 1, 0, 7000, "host", 0, nullptr},
    {"name-tcp-by-entry", "telnet\n", 1, IPPROTO_TCP, 23, "ANY", 0, nullptr},
    {"name-with-udp", "domain/udp 198.51.100.10\n", 1, IPPROTO_UDP, 53, "198.51.100.10", 0, nullptr},
    {"plus", "7000/tcp ANY +\n", 1, IPPROTO_TCP, 7000, "ANY", GSP_PLUS, nullptr},
    {"options-comma-case", "7000/tcp ANY +,CountDeny\n", 1, IPPROTO_TCP, 7000, "ANY", GSP_PLUS | GSP_COUNTDENY,
     nullptr},
    {"options-after-hash-ignored", "7000/tcp x # + countdeny\n", 1, IPPROTO_TCP, 7000, "x", 0, nullptr},
    {"other-option-words-ignored", "7000/tcp x fast countdeny\n", 1, IPPROTO_TCP, 7000, "x", GSP_COUNTDENY, nullptr},
    {"bad-protocol", "7000/sctp\n", -1, 0, 0, "", 0, "423 test: Line 9: bad protocol sctp"},
    {"unknown-name-any", "nosuchservice\n", -1, 0, 0, "", 0, "425 test: Line 9: can't lookup service nosuchservice/any"},
    {"unknown-name-udp", "nosuchservice/udp\n", -1, 0, 0, "", 0,
     "425 test: Line 9: can't lookup service nosuchservice/udp"},
    {"port-out-of-range", "99999/tcp\n", -1, 0, 0, "", 0, "425 test: Line 9: can't lookup service 99999/tcp"},
};

class GspLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(GspLine, Parses) {
  const LineCase& c = GetParam();
  TempRoot root("gsptest");
  GSP_LINE out;
  ASSERT_EQ(gsp_parse_line("test", c.line, 9, &out), c.result);
  if (c.result == 1) {
    EXPECT_EQ(out.proto, c.proto);
    EXPECT_EQ(out.port, c.port);
    EXPECT_STREQ(out.destination, c.destination);
    EXPECT_EQ(out.options, c.options);
  }
  if (c.message) EXPECT_EQ(root.lines_with(c.message).size(), 1u) << root.log();
  else EXPECT_EQ(root.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, GspLine, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                           std::string name = info.param.id;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(GspReserved, Ports21And23NeedTheSwitch) {
  {
    TempRoot root("gsptest");
    EXPECT_TRUE(gsp_tcp_port_allowed("streamward", 7000, 1));
    EXPECT_FALSE(gsp_tcp_port_allowed("streamward", 23, 4));
    EXPECT_FALSE(gsp_tcp_port_allowed("streamward", 21, 5));
    EXPECT_EQ(root.lines_with("424 streamward: Line 4: can't use TCP port 23").size(), 1u) << root.log();
    EXPECT_EQ(root.lines_with("424 streamward: Line 5: can't use TCP port 21").size(), 1u) << root.log();
  }
  TempRoot root("gsptest", "streamward.allow_reserved_services = yes\n");
  EXPECT_TRUE(gsp_tcp_port_allowed("streamward", 23, 4));
  EXPECT_EQ(root.log(), "");
}

}  // namespace
}  // namespace ostrel
