// dgramward's per-port time-outs and the order of its session tree.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "lib/daemon/ctl_testutil.h"
#include "proxies/generic/generic.h"

namespace ostrel {
namespace {

struct TimeoutCase {
  const char* id;
  const char* config;
  int port;
  int timeout;
};

const TimeoutCase kTimeouts[] = {
    {"default", "", 7000, 60},
    {"dns", "", 53, 20},
    {"ntp", "", 123, 1200},
    {"global", "dgramward.timeout = 5\n", 7000, 5},
    {"global-not-for-dns", "dgramward.timeout = 5\n", 53, 20},
    {"per-port", "dgramward.timeout = 5\ndgramward.7000/udp.timeout = 9\n", 7000, 9},
    {"per-port-dns", "dgramward.53/udp.timeout = 2\n", 53, 2},
    {"other-port-untouched", "dgramward.53/udp.timeout = 2\n", 54, 60},
};

class DgramTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(DgramTimeout, FromTheSettings) {
  TempRoot root("dgramtest", GetParam().config);
  EXPECT_EQ(dgram_port_timeout(GetParam().port), GetParam().timeout);
}

INSTANTIATE_TEST_SUITE_P(Table, DgramTimeout, ::testing::ValuesIn(kTimeouts),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           std::string name = info.param.id;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(DgramSession, OrdersByRemotePortThenAddressThenLocalPort) {
  DGRAM_SOCKET low = {}, high = {};
  low.port = htons(53);
  high.port = htons(5353);
  auto session = [](const char* address, int port, DGRAM_SOCKET* socket) {
    UDP_SESSION s = {};
    s.remote.sin_family = AF_INET;
    s.remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &s.remote.sin_addr);
    s.socket = socket;
    return s;
  };
  UDP_SESSION a = session("192.0.2.10", 1000, &low), b = session("192.0.2.10", 1000, &high),
              c = session("192.0.2.11", 1000, &low), d = session("192.0.2.10", 999, &high);
  EXPECT_EQ(dgram_session_compare(&a, &a), 0);
  EXPECT_LT(dgram_session_compare(&a, &b), 0);  // local port decides last
  EXPECT_LT(dgram_session_compare(&b, &c), 0);  // address before local port
  EXPECT_GT(dgram_session_compare(&a, &d), 0);  // remote port first
  UDP_SESSION same = session("192.0.2.10", 1000, &low);
  EXPECT_EQ(dgram_session_compare(&a, &same), 0);
}

}  // namespace
}  // namespace ostrel
