// relaygate as a program on the unit, in front of the real wardhub: query
// lines written and answers read through the encrypted stream, the greeting
// that carries a failed connect, and the letters it does not know.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <string>

#include "remote_lab.h"

namespace ostrel {
namespace {

using rmlab::LISTED;
using rmlab::num;
using rmlab::Raw;

class Relaygate : public rmlab::UnitTest {
 protected:
  Relaygate() : UnitTest("relaygate") {}
  void SetUp() override {
    UnitTest::SetUp();
    if (HasFatalFailure()) return;
    unit_.file("/Velmor/Ostrel/sg/gateway.cf", "<> allow (telnet noauth)\n");
    unit_.file("/Velmor/Ostrel/bin/vpn.exe", "#!/bin/sh\nexit 0\n");
    chmod(unit_.path("/Velmor/Ostrel/bin/vpn.exe").c_str(), 0755);
  }

  // Starts wardhub with relaygate in front of it; returns once both run.
  void start_with_wardhub() {
    unit_.start_controlled({rmlab::test_bin("wardhub"), "--", rmlab::test_bin("relaygate")});
    ASSERT_TRUE(unit_.wait_log("101 Ostrel Network Security Management System")) << unit_.log();
    ASSERT_TRUE(unit_.wait_log("relaygate: 117 Daemon starting")) << unit_.log();
  }
  // A raw session once relaygate greets.
  bool open_raw(Raw& raw) {
    return testing::eventually(
        [&] {
          raw.end();
          return raw.open(net_->ns(), LISTED, 416) && raw.greet().size() == RM_REPLY_HEAD;
        },
        20000, 100);
  }
};

TEST_F(Relaygate, RelaysQueriesToWardhub) {
  ASSERT_NO_FATAL_FAILURE(start_with_wardhub());
  {
    Raw raw;
    ASSERT_TRUE(open_raw(raw));
    EXPECT_EQ(raw.ask('C', num(0) + num(0) + "/Velmor/Ostrel/sg/config.cf" + '\0'), "-1/46");
    EXPECT_EQ(raw.ask('E', num(0)), "0/0");
    EXPECT_EQ(raw.ask('E', num(4097)), "-1/20");
    // End of stream instead of B.
    raw.end();
    EXPECT_TRUE(unit_.wait_log("116 relaygate: remote management completed")) << unit_.log();
  }
  std::string out = unit_.client(net_->ns(), 416,
                                 "write Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001 1\\n\n"
                                 "read 4096\n"
                                 "bye\n");
  EXPECT_EQ(out, "session 0 0\nwrite 43 0\nread 24 0 [VOK telnet noauth .v300\\n]\nbye 0 0\n") << unit_.log();
}

TEST_F(Relaygate, WardhubDownIsReportedInTheGreeting) {
  unit_.start_controlled({rmlab::test_bin("relaygate")});
  ASSERT_TRUE(unit_.wait_log("117 Daemon starting")) << unit_.log();
  Raw raw;
  ASSERT_TRUE(testing::eventually([&] {
    raw.end();
    return raw.open(net_->ns(), LISTED, 416) && raw.record().size() == RM_REPLY_HEAD;
  }, 20000, 100));
  // The greeting carried -1 and wire code 7; then the close.
  Raw again;
  ASSERT_TRUE(again.open(net_->ns(), LISTED, 416));
  std::string g = again.greet();
  ASSERT_EQ(g.size(), RM_REPLY_HEAD);
  EXPECT_TRUE(rm_digest_ok(reinterpret_cast<const unsigned char*>(g.data()), g.size()));
  EXPECT_EQ(rm_get_number(reinterpret_cast<const unsigned char*>(g.data()) + 20), -1);
  EXPECT_EQ(rm_get_number(reinterpret_cast<const unsigned char*>(g.data()) + 32), 7);
  EXPECT_TRUE(again.closed());
  EXPECT_TRUE(unit_.log_has("401 Internal error: connect to wardhub failed (Connection refused)")) << unit_.log();
  // The client module sees the refusal as the greeting's error.
  EXPECT_EQ(unit_.client(net_->ns(), 416, "noop\n"), "session -1 ECONNREFUSED\n");
}

// A console that never answers the challenge is dropped after 10 s, and
// the next one is served.
TEST_F(Relaygate, SilentPeerIsDroppedAndTheNextServed) {
  ASSERT_NO_FATAL_FAILURE(start_with_wardhub());
  Raw idle;
  ASSERT_TRUE(open_raw(idle));
  std::string out = unit_.client(net_->ns(), 416,
                                 "write Vtelnet 192.0.2.5 c 192.0.2.9 s 70000001 1\\n\n"
                                 "read 4096\n"
                                 "bye\n");
  EXPECT_EQ(out, "session 0 0\nwrite 43 0\nread 24 0 [VOK telnet noauth .v300\\n]\nbye 0 0\n") << unit_.log();
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(unit_.log_has("401 Internal error: net read timed out")) << unit_.log();
}

}  // namespace
}  // namespace ostrel
