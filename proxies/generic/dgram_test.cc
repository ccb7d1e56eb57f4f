// dgramward's per-port time-outs, the order of its session tree and the
// expiry of idle sessions on a clock the test moves.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "proxies/generic/generic.h"
#include "tests/support/ctl_testutil.h"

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

// The sessions every expiry case starts from, all last used at 1000 except
// "older"; the time-outs are those of a plain port, DNS and NTP.
struct IdleSession {
  const char* name;
  int port;
  time_t last;
  int timeout;
};
const IdleSession kIdle[] = {
    {"plain", 4001, 1000, 60}, {"dns", 4002, 1000, 20}, {"ntp", 4003, 1000, 1200}, {"older", 4004, 990, 60}};

struct ExpiryCase {
  const char* id;
  time_t now;
  int level;
  const char* ended;  // names of the sessions that end, blank-separated
  int next;           // seconds until the next one is due
};

// Due at level L: last + timeout * (4 - L) / 4.
const ExpiryCase kExpiry[] = {
    {"fresh", 1000, 0, "", 20},
    {"one-second-before", 1019, 0, "", 1},
    {"at-the-time-out", 1020, 0, "dns", 30},
    {"older-first", 1050, 0, "dns older", 10},
    {"level1-three-quarters", 1020, 1, "dns", 15},
    {"level1-older", 1035, 1, "dns older", 10},
    {"level2-half", 1030, 2, "plain dns older", 570},
    {"level2-long-time-out-kept", 1599, 2, "plain dns older", 1},
    {"all-idle", 2200, 0, "plain dns ntp older", 3600},
};

time_t fake_now = 0;
time_t fake_clock() { return fake_now; }

UDP_SESSION* idle_session(const IdleSession& idle, DGRAM_SOCKET* local) {
  auto* s = static_cast<UDP_SESSION*>(calloc(1, sizeof(UDP_SESSION)));
  if (s == nullptr) return nullptr;
  s->remote.sin_family = AF_INET;
  s->remote.sin_port = htons(static_cast<uint16_t>(idle.port));
  inet_pton(AF_INET, "192.0.2.10", &s->remote.sin_addr);
  s->socket = local;
  s->last = idle.last;
  s->timeout = idle.timeout;
  snprintf(s->label, sizeof s->label, "%s", idle.name);
  return s;
}

class DgramExpiry : public ::testing::TestWithParam<ExpiryCase> {
 protected:
  void SetUp() override {
    local_.port = htons(7000);
    dgram_set_clock(fake_clock);
  }
  void TearDown() override {
    fake_now = 1000000;  // ends every session the case left
    dgram_expire(0);
    dgram_set_clock(nullptr);
  }
  DGRAM_SOCKET local_ = {};
};

TEST_P(DgramExpiry, EndsWhatIsDueAtTheLevel) {
  const ExpiryCase& c = GetParam();
  std::set<std::string> kept;
  std::string ended = std::string(" ") + c.ended + " ";
  for (const IdleSession& idle : kIdle) {
    UDP_SESSION* s = idle_session(idle, &local_);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(dgram_session_add(s));
    if (ended.find(std::string(" ") + idle.name + " ") == std::string::npos) kept.insert(idle.name);
  }
  fake_now = c.now;
  EXPECT_EQ(dgram_expire(c.level), c.next);
  // A session still in the tree refuses another for the same remote; a
  // probe that gets in ends with the rest at tear-down.
  std::set<std::string> left;
  for (const IdleSession& idle : kIdle) {
    UDP_SESSION* probe = idle_session({idle.name, idle.port, 0, 1}, &local_);
    ASSERT_NE(probe, nullptr);
    if (!dgram_session_add(probe)) {
      free(probe);
      left.insert(idle.name);
    }
  }
  EXPECT_EQ(left, kept);
}

INSTANTIATE_TEST_SUITE_P(Table, DgramExpiry, ::testing::ValuesIn(kExpiry),
                         [](const ::testing::TestParamInfo<ExpiryCase>& info) {
                           std::string name = info.param.id;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(DgramClock, RealTimeUnlessATestSetsItsOwn) {
  dgram_set_clock(nullptr);
  time_t before = time(nullptr);
  time_t now = dgram_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, time(nullptr));
  dgram_set_clock(fake_clock);
  fake_now = 42;
  EXPECT_EQ(dgram_now(), 42);
  dgram_set_clock(nullptr);
}

}  // namespace
}  // namespace ostrel
