// The TCP relay over socket pairs: bytes both ways with half-closes and
// counts, a kill that ends an idle relay, and the idle time-out.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/daemon/stats.h"
#include "proxies/generic/generic.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_all(int s) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool write_all(int s, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// The two sides of the relay: the client's and the server's application
// ends, and the relay's own ends.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server_), 0);
    stats_ = stats_alloc();
  }
  void TearDown() override {
    for (int s : {client_[0], client_[1], server_[0], server_[1]}) close(s);
    stats_free(stats_);
  }
  std::future<const char*> start(long idle) {
    return std::async(std::launch::async,
                      [this, idle] { return stream_relay(client_[1], server_[1], stats_, &csvr_, idle); });
  }
  int client_[2];  // [0] the client application, [1] the relay
  int server_[2];
  STATS_INFO* stats_ = nullptr;
  CSVR_INFO csvr_ = {};
};

TEST_F(Relay, CopiesBothWaysPassesHalfClosesAndCounts) {
  auto relay = start(0);
  const std::string up = pattern(1 << 20, 7), down = pattern((1 << 20) + 123, 11);
  // Both directions at once, so a relay that blocks one side on the other
  // would stall here.
  auto server_got = std::async(std::launch::async, [&] { return read_all(server_[0]); });
  auto client_got = std::async(std::launch::async, [&] { return read_all(client_[0]); });
  auto server_send = std::async(std::launch::async, [&] {
    bool ok = write_all(server_[0], down);
    return ok;
  });
  ASSERT_TRUE(write_all(client_[0], up));
  shutdown(client_[0], SHUT_WR);
  // The server sees the client's end of input while its own data still flows.
  EXPECT_EQ(server_got.get(), up);
  ASSERT_TRUE(server_send.get());
  shutdown(server_[0], SHUT_WR);
  EXPECT_EQ(client_got.get(), down);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(relay.get(), nullptr);
  EXPECT_EQ(stats_->from_client, static_cast<int32_t>(up.size()));
  EXPECT_EQ(stats_->to_server, static_cast<int32_t>(up.size()));
  EXPECT_EQ(stats_->from_server, static_cast<int32_t>(down.size()));
  EXPECT_EQ(stats_->to_client, static_cast<int32_t>(down.size()));
}

TEST_F(Relay, ServerAnswersAfterTheClientsEndOfInput) {
  auto relay = start(0);
  ASSERT_TRUE(write_all(client_[0], "question"));
  shutdown(client_[0], SHUT_WR);
  EXPECT_EQ(read_all(server_[0]), "question");
  ASSERT_TRUE(write_all(server_[0], "answer"));
  close(server_[0]);
  server_[0] = -1;
  EXPECT_EQ(read_all(client_[0]), "answer");
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(relay.get(), nullptr);
}

// The control server marks the block and calls its kill callback under its
// lock; a relay with a wake descriptor sleeps until then, one without looks
// at the mark between short waits.
TEST_F(Relay, KillEndsAnIdleRelayPromptly) {
  for (bool with_wake : {true, false}) {
    SCOPED_TRACE(with_wake ? "wake descriptor" : "kill mark only");
    csvr_ = {};
    if (with_wake) {
      ASSERT_GE(stream_kill_wake_init(&csvr_), 0);
    }
    auto relay = start(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(relay.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto killed = Clock::now();
    __atomic_or_fetch(&csvr_.flags, CSVR_KILLED, __ATOMIC_SEQ_CST);
    if (csvr_.kill) csvr_.kill(&csvr_);
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_STREQ(relay.get(), "Killed by operator");
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(1));
    stream_kill_wake_free(&csvr_);
    EXPECT_EQ(csvr_.kill, nullptr);
  }
}

TEST_F(Relay, IdleTimeoutEndsASilentRelay) {
  auto relay = start(1);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_STREQ(relay.get(), "Idle timeout");
}

TEST_F(Relay, BothSidesGoneEndsTheRelay) {
  auto relay = start(0);
  close(server_[0]);
  server_[0] = -1;
  // The closed server side reads as an end of input; the client then closes.
  close(client_[0]);
  client_[0] = -1;
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const char* end = relay.get();
  EXPECT_TRUE(end == nullptr || strcmp(end, "I/O Error on write") == 0) << end;
}

}  // namespace
}  // namespace ostrel
