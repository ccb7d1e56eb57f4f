// The TCP relay over connected pairs of Unix and of TCP sockets, with the
// kernel pipe allowed and refused: bytes both ways with half-closes and
// counts, a kill that ends an idle relay, and the idle time-out; on TCP,
// urgent data relayed inline and a reset peer. Then the relay threads:
// many relays on few threads, a kill that ends only its own relay, a
// relay that waits for its server's connect, and clients that send before
// and after it completes.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/daemon/stats.h"
#include "platform/net/zerocopy.h"
#include "proxies/generic/generic.h"
#include "proxies/generic/relay_test_io.h"
#include "tests/support/net.h"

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

struct RelayPath {
  bool tcp;
  bool pipe;  // the kernel pipe is allowed
};

std::string path_name(const ::testing::TestParamInfo<RelayPath>& info) {
  return std::string(info.param.tcp ? "Tcp" : "Unix") + (info.param.pipe ? "Pipe" : "Copy");
}

// The two sides of the relay: the client's and the server's application
// ends, and the relay's own ends.
class Relay : public ::testing::TestWithParam<RelayPath> {
 protected:
  void SetUp() override {
    ASSERT_EQ(stream_relay_pool_init(), 0);
    zc_set_refuse(!GetParam().pipe);
    if (GetParam().tcp) {
      ASSERT_TRUE(testing::loopback_pair(client_));
      ASSERT_TRUE(testing::loopback_pair(server_));
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client_), 0);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server_), 0);
    }
    stats_ = stats_alloc();
  }
  void TearDown() override {
    for (int s : {client_[0], client_[1], server_[0], server_[1]}) close(s);
    stats_free(stats_);
    zc_set_refuse(false);
  }
  std::future<const char*> start(long idle) {
    return std::async(std::launch::async,
                      [this, idle] { return stream_relay(client_[1], server_[1], stats_, &csvr_, idle); });
  }
  int client_[2] = {-1, -1};  // [0] the client application, [1] the relay
  int server_[2] = {-1, -1};
  STATS_INFO* stats_ = nullptr;
  CSVR_INFO csvr_ = {};
};

INSTANTIATE_TEST_SUITE_P(Paths, Relay,
                         ::testing::Values(RelayPath{false, true}, RelayPath{false, false}, RelayPath{true, true},
                                           RelayPath{true, false}),
                         path_name);

TEST_P(Relay, CopiesBothWaysPassesHalfClosesAndCounts) {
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

// Open descriptors of this process.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// A relay that has moved a burst and gone quiet holds neither buffer nor
// pipe: its descriptors are back to those it started with.
TEST_P(Relay, AnIdleRelayHoldsNoPipe) {
  if (!GetParam().pipe) GTEST_SKIP() << "the copy holds no descriptor";
  int before = open_descriptors();
  auto relay = start(0);
  const std::string burst = pattern(1 << 20, 3);
  auto server_got = std::async(std::launch::async, [&] {
    std::string got;
    char buffer[65536];
    while (got.size() < burst.size()) {
      ssize_t n = read(server_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  });
  ASSERT_TRUE(write_all(client_[0], burst));
  EXPECT_TRUE(server_got.get() == burst);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (open_descriptors() != before && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open_descriptors(), before);
  shutdown(client_[0], SHUT_WR);
  shutdown(server_[0], SHUT_WR);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(relay.get(), nullptr);
}

TEST_P(Relay, ServerAnswersAfterTheClientsEndOfInput) {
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

// The server answers in pieces, each waited for on its own, then ends
// while the client still sends: its waits past the first ones go on, and
// after its end the client's late bytes still reach it. From no piece
// before the end up to more pieces than the relay's first waits.
TEST_P(Relay, ServerPiecesThenEndThenLateClientBytes) {
  for (int pieces = 0; pieces <= 4; ++pieces) {
    SCOPED_TRACE(std::to_string(pieces) + " pieces");
    if (pieces > 0) {
      // A fresh pair of connections for each round.
      TearDown();
      SetUp();
      if (HasFatalFailure()) return;
    }
    auto relay = start(0);
    ASSERT_TRUE(send_text(client_[0], "request"));
    ASSERT_EQ(read_n(server_[0], 7), "request");
    for (int i = 0; i < pieces; ++i) {
      std::string piece = "piece " + std::to_string(i);
      ASSERT_TRUE(send_text(server_[0], piece));
      ASSERT_EQ(read_n(client_[0], piece.size()), piece);
    }
    shutdown(server_[0], SHUT_WR);
    EXPECT_EQ(read_n(client_[0], 1), "");  // the server's end, passed on
    ASSERT_TRUE(send_text(client_[0], "late"));
    EXPECT_EQ(read_n(server_[0], 4), "late");
    shutdown(client_[0], SHUT_WR);
    EXPECT_EQ(read_n(server_[0], 1), "");
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(relay.get(), nullptr);
  }
}

// The control server marks the block and calls its kill callback under its
// lock; the relay's thread, woken by it, ends the relay, which has been
// waiting with nothing to do.
TEST_P(Relay, KillEndsAnIdleRelay) {
  ASSERT_EQ(stream_kill_wake_init(&csvr_), 0);
  auto relay = start(0);
  ASSERT_TRUE(write_all(client_[0], "ping"));
  char got[4];
  ASSERT_EQ(read(server_[0], got, sizeof got), 4);
  ASSERT_EQ(relay.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  __atomic_or_fetch(&csvr_.flags, CSVR_KILLED, __ATOMIC_SEQ_CST);
  ASSERT_NE(csvr_.kill, nullptr);
  csvr_.kill(&csvr_);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_STREQ(relay.get(), "Killed by operator");
  stream_kill_wake_free(&csvr_);
  EXPECT_EQ(csvr_.kill, nullptr);
}

TEST_P(Relay, IdleTimeoutEndsASilentRelay) {
  auto relay = start(1);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_STREQ(relay.get(), "Idle timeout");
}

TEST_P(Relay, BothSidesGoneEndsTheRelay) {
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

// Urgent data goes on inline, in order, as streamward sets its sockets: in
// the middle of a burst and as the last byte before the end of input. The
// kernel pipe stops at urgent data, so this is where it hands over to the
// copy.
TEST_P(Relay, UrgentDataGoesOnInlineInOrder) {
  if (!GetParam().tcp) GTEST_SKIP() << "urgent data is TCP's";
  int on = 1;
  for (int s : {client_[1], server_[1]}) ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on), 0);
  auto relay = start(0);
  auto server_got = std::async(std::launch::async, [&] { return read_all(server_[0]); });
  const std::string first = pattern(1 << 20, 5), second = pattern(300000, 9);
  ASSERT_TRUE(write_all(client_[0], first));
  ASSERT_EQ(send(client_[0], "U", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  ASSERT_TRUE(write_all(client_[0], second));
  ASSERT_EQ(send(client_[0], "V", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  shutdown(client_[0], SHUT_WR);
  const std::string expected = first + "U" + second + "V";
  std::string got = server_got.get();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "relayed bytes differ";
  shutdown(server_[0], SHUT_WR);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(relay.get(), nullptr);
  EXPECT_EQ(stats_->from_client, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(stats_->to_server, static_cast<int32_t>(expected.size()));
}

// The server's last bytes, an urgent one among them, and its end are all
// queued before the relay's first wait: a read stops short at the urgent
// mark, which must not be taken for the end that follows the bytes.
TEST_P(Relay, UrgentMarkQueuedWithTheEndIsNotTheEnd) {
  if (!GetParam().tcp) GTEST_SKIP() << "urgent data is TCP's";
  int on = 1;
  for (int s : {client_[1], server_[1]}) ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on), 0);
  ASSERT_TRUE(write_all(server_[0], "head"));
  ASSERT_EQ(send(server_[0], "U", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  ASSERT_TRUE(write_all(server_[0], "tail"));
  shutdown(server_[0], SHUT_WR);
  // The end has reached the relay's socket before the relay starts.
  pollfd p{server_[1], POLLRDHUP, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  auto relay = start(0);
  EXPECT_EQ(read_all(client_[0]), "headUtail");
  shutdown(client_[0], SHUT_WR);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(relay.get(), nullptr);
  EXPECT_EQ(stats_->to_client, 9);
}

// The server's last bytes and its reset are both queued before the relay's
// first wait: the bytes go on and the reset ends the relay, which does not
// wait for the client as after an orderly end of input.
TEST_P(Relay, ResetQueuedBehindTheLastBytesEndsTheRelay) {
  if (!GetParam().tcp) GTEST_SKIP() << "a reset is TCP's";
  ASSERT_TRUE(write_all(server_[0], "last"));
  pollfd p{server_[1], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  linger hard{1, 0};
  ASSERT_EQ(setsockopt(server_[0], SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  close(server_[0]);
  server_[0] = -1;
  p = {server_[1], POLLERR, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  auto relay = start(0);
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the relay waits for the client";
  EXPECT_EQ(relay.get(), nullptr);
  // The relay's ends are the test's to close.
  close(client_[1]);
  client_[1] = -1;
  EXPECT_EQ(read_all(client_[0]), "last");
}

// A server that resets its connection while a burst flows to it ends the
// relay; the failed send raises no SIGPIPE, which would end the process.
TEST_P(Relay, ServerResetInABurstEndsTheRelay) {
  if (!GetParam().tcp) GTEST_SKIP() << "a reset is TCP's";
  auto relay = start(0);
  auto client_send = std::async(std::launch::async, [&] { return write_all(client_[0], pattern(16 << 20, 1)); });
  char some[4096];
  ASSERT_GT(read(server_[0], some, sizeof some), 0);
  linger reset = {1, 0};
  ASSERT_EQ(setsockopt(server_[0], SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(server_[0]);
  server_[0] = -1;
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const char* end = relay.get();
  EXPECT_TRUE(end == nullptr || strcmp(end, "I/O Error on write") == 0) << end;
  // The client's sends end once the relay's end of it is reset too.
  linger now = {1, 0};
  ASSERT_EQ(setsockopt(client_[1], SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
  close(client_[1]);
  client_[1] = -1;
  client_send.get();
}


// Threads of this process.
int threads_now() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// One relay of the pool tests: its two socket pairs (the test's ends at
// index 0), its statistics and kill record, and the end it reported.
struct PooledRelay {
  int client[2] = {-1, -1};
  int server[2] = {-1, -1};
  STATS_INFO* stats = nullptr;
  CSVR_INFO csvr = {};
  std::promise<const char*> end;
};

// Many relays at once run on the pool's few threads, not one each: every
// one carries its own bytes both ways and ends through its own callback,
// with the thread count unchanged by them.
TEST(RelayPool, ManyRelaysShareTheThreads) {
  ASSERT_EQ(stream_relay_pool_init(), 0);
  constexpr int kRelays = 200;
  std::vector<PooledRelay> all(kRelays);
  int before = threads_now();
  for (PooledRelay& o : all) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o.client), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o.server), 0);
    o.stats = stats_alloc();
    ASSERT_EQ(stream_relay_start(
                  o.client[1], o.server[1], o.stats, &o.csvr, 0,
                  [](void* argument, const char* end) { static_cast<PooledRelay*>(argument)->end.set_value(end); }, &o),
              0);
  }
  EXPECT_EQ(threads_now(), before);
  for (int i = 0; i < kRelays; ++i) {
    PooledRelay& o = all[i];
    std::string up = "up " + std::to_string(i), down = "down " + std::to_string(i);
    ASSERT_TRUE(write_all(o.client[0], up));
    shutdown(o.client[0], SHUT_WR);
    ASSERT_TRUE(write_all(o.server[0], down));
    shutdown(o.server[0], SHUT_WR);
  }
  for (int i = 0; i < kRelays; ++i) {
    PooledRelay& o = all[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(read_all(o.server[0]), "up " + std::to_string(i));
    EXPECT_EQ(read_all(o.client[0]), "down " + std::to_string(i));
    auto end = o.end.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(end.get(), nullptr);
    stream_kill_wake_free(&o.csvr);
    for (int s : {o.client[0], o.client[1], o.server[0], o.server[1]}) close(s);
    stats_free(o.stats);
  }
  EXPECT_EQ(threads_now(), before);
}

// A kill ends the killed relay only; the others of its thread go on.
TEST(RelayPool, KillEndsOnlyTheKilledRelay) {
  ASSERT_EQ(stream_relay_pool_init(), 0);
  std::vector<PooledRelay> all(3);
  for (PooledRelay& o : all) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o.client), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o.server), 0);
    o.stats = stats_alloc();
    // All three on one thread.
    ASSERT_EQ(stream_kill_wake_init(&o.csvr), 0);
    o.csvr.owner = all[0].csvr.owner;
    ASSERT_EQ(stream_relay_start(
                  o.client[1], o.server[1], o.stats, &o.csvr, 0,
                  [](void* argument, const char* end) { static_cast<PooledRelay*>(argument)->end.set_value(end); }, &o),
              0);
  }
  std::vector<std::future<const char*>> ends;
  for (PooledRelay& o : all) ends.push_back(o.end.get_future());
  __atomic_or_fetch(&all[1].csvr.flags, CSVR_KILLED, __ATOMIC_SEQ_CST);
  all[1].csvr.kill(&all[1].csvr);
  ASSERT_EQ(ends[1].wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_STREQ(ends[1].get(), "Killed by operator");
  for (int i : {0, 2}) {
    PooledRelay& o = all[i];
    ASSERT_TRUE(write_all(o.client[0], "still here"));
    shutdown(o.client[0], SHUT_WR);
    shutdown(o.server[0], SHUT_WR);
    EXPECT_EQ(read_all(o.server[0]), "still here");
    ASSERT_EQ(ends[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ends[i].get(), nullptr);
  }
  for (PooledRelay& o : all) {
    stream_kill_wake_free(&o.csvr);
    for (int s : {o.client[0], o.client[1], o.server[0], o.server[1]}) close(s);
    stats_free(o.stats);
  }
}


// A stream whose burst fills the relay's buffer moves from the shared
// thread to a bulk thread of its own, both ways: its bytes arrive whole
// across the move, it still passes small writes and half-closes after it,
// a kill still reaches it there, and the short relay left on the shared
// thread goes on meanwhile.
TEST(RelayPool, BulkStreamMovesAndStaysReachable) {
  ASSERT_EQ(stream_relay_pool_init(), 0);
  PooledRelay bulk, small;
  for (PooledRelay* o : {&bulk, &small}) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o->client), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o->server), 0);
    o->stats = stats_alloc();
    ASSERT_EQ(stream_relay_start(
                  o->client[1], o->server[1], o->stats, &o->csvr, 0,
                  [](void* argument, const char* end) { static_cast<PooledRelay*>(argument)->end.set_value(end); }, o),
              0);
  }
  auto read_n = [](int s, size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
      ssize_t got = read(s, buffer, std::min(sizeof buffer, n - out.size()));
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  };
  const std::string up = pattern(3 << 20, 3), down = pattern((2 << 20) + 77, 5);
  auto server_got = std::async(std::launch::async, [&] { return read_n(bulk.server[0], up.size()); });
  auto client_got = std::async(std::launch::async, [&] { return read_n(bulk.client[0], down.size()); });
  ASSERT_TRUE(write_all(bulk.client[0], up));
  ASSERT_TRUE(write_all(bulk.server[0], down));
  EXPECT_EQ(server_got.get(), up);
  EXPECT_EQ(client_got.get(), down);
  // The short relay on the shared thread, then the moved one, both ways.
  for (PooledRelay* o : {&small, &bulk}) {
    ASSERT_TRUE(write_all(o->client[0], "ping"));
    EXPECT_EQ(read_n(o->server[0], 4), "ping");
    ASSERT_TRUE(write_all(o->server[0], "pong"));
    EXPECT_EQ(read_n(o->client[0], 4), "pong");
  }
  shutdown(small.client[0], SHUT_WR);
  EXPECT_EQ(read_all(small.server[0]), "");
  shutdown(small.server[0], SHUT_WR);
  EXPECT_EQ(read_all(small.client[0]), "");
  auto small_end = small.end.get_future();
  ASSERT_EQ(small_end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(small_end.get(), nullptr);
  // Killed on the thread it moved to.
  auto bulk_end = bulk.end.get_future();
  __atomic_or_fetch(&bulk.csvr.flags, CSVR_KILLED, __ATOMIC_SEQ_CST);
  bulk.csvr.kill(&bulk.csvr);
  ASSERT_EQ(bulk_end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_STREQ(bulk_end.get(), "Killed by operator");
  EXPECT_EQ(bulk.stats->from_client, static_cast<int32_t>(up.size() + 4));
  EXPECT_EQ(bulk.stats->to_client, static_cast<int32_t>(down.size() + 4));
  for (PooledRelay* o : {&bulk, &small}) {
    stream_kill_wake_free(&o->csvr);
    for (int s : {o->client[0], o->client[1], o->server[0], o->server[1]}) close(s);
    stats_free(o->stats);
  }
}

// A relay handed a server socket whose connect is under way waits for it:
// a completed connect is told to the caller, who lets the relay start
// (what the client sent meanwhile goes on); a refused one ends the relay
// with the caller's end, and the client sees a reset, as the close with its
// bytes unread gives. On loopback a connect completes within its call, so
// the relay starts on the caller's thread; to a listener whose queue is
// full the SYN goes unanswered until the queue has room (its retry a
// second later), so the relay thread waits for it, and a listener that is
// gone by then refuses it late. Each case runs with the client's first
// bytes sent ahead of the connect's outcome (send_first) and without.
TEST(RelayPool, ConnectUnderWayStartsTheRelayOrEndsIt) {
  ASSERT_EQ(stream_relay_pool_init(), 0);
  int listener = testing::listen_loopback(7301, 4);
  ASSERT_GE(listener, 0);
  int clients = testing::listen_loopback(7305, 4);
  ASSERT_GE(clients, 0);
  struct Case {
    const char* id;
    uint16_t port;
    int error;        // told to the caller
    const char* end;  // of the relay
    bool queue_full;  // the listener's queue is full: the connect waits
    bool gone;        // the full listener closes while the connect waits
  } cases[] = {{"listening", 7301, 0, nullptr, false, false},
               {"refused", 7302, ECONNREFUSED, "Cannot connect to server", false, false},
               {"listener-queue-full", 7303, 0, nullptr, true, false},
               {"refused-late", 7306, ECONNREFUSED, "Cannot connect to server", true, true}};
  for (bool send_first : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.id) + (send_first ? " sent first" : ""));
      int full = -1;
      std::vector<int> fillers;
      if (c.queue_full) {
        full = testing::listen_loopback(c.port, 0);
        ASSERT_GE(full, 0);
        // One connection that nobody accepts fills the queue of a backlog of 0.
        fillers.push_back(testing::connect_loopback(c.port));
        for (int f : fillers) ASSERT_GE(f, 0);
      }
      struct One {
        int client[2] = {-1, -1};
        int server = -1;
        STATS_INFO* stats = nullptr;
        CSVR_INFO csvr = {};
        std::atomic<int> error{-1};
        std::promise<const char*> end;
      } o;
      // The client's connection: its far end, and the relay's socket.
      o.client[0] = testing::connect_loopback(7305);
      ASSERT_GE(o.client[0], 0);
      o.client[1] = accept(clients, nullptr, nullptr);
      ASSERT_GE(o.client[1], 0);
      ASSERT_TRUE(write_all(o.client[0], "sent early"));
      o.server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(c.port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int rc = connect(o.server, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
      if (c.queue_full) {
        pollfd p{o.server, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 0), 0) << "the connect completed: the queue was not full";
      }
      o.stats = stats_alloc();
      ASSERT_EQ(stream_relay_connecting(
                    o.client[1], o.server, o.stats, &o.csvr, 0,
                    [](void* argument, int error, const char** end) {
                      static_cast<One*>(argument)->error = error;
                      if (error != 0) *end = "Cannot connect to server";
                      return error == 0;
                    },
                    [](void* argument, const char* end) { static_cast<One*>(argument)->end.set_value(end); }, &o,
                    false, false, send_first),
                0);
      if (c.gone) {
        // Its SYN, sent again, finds no listener.
        close(full);
        full = -1;
      } else if (c.error == 0) {
        int from = c.queue_full ? full : listener;
        for (size_t i = 0; i < fillers.size(); ++i) {
          int taken = accept(from, nullptr, nullptr);
          ASSERT_GE(taken, 0);
          close(taken);
        }
        // The one left is the relay's, once its SYN is sent again.
        int accepted = accept(from, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        shutdown(o.client[0], SHUT_WR);
        EXPECT_EQ(read_all(accepted), "sent early");
        ASSERT_TRUE(write_all(accepted, "answer"));
        close(accepted);
        EXPECT_EQ(read_all(o.client[0]), "answer");
      }
      auto end = o.end.get_future();
      ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(o.error.load(), c.error);
      EXPECT_STREQ(end.get(), c.end);
      stream_kill_wake_free(&o.csvr);
      close(o.client[1]);
      if (c.error != 0) {
        char buffer[32];
        errno = 0;
        EXPECT_EQ(recv(o.client[0], buffer, sizeof buffer, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
      }
      for (int s : {o.client[0], o.server, full}) close(s);
      for (int f : fillers) close(f);
      stats_free(o.stats);
    }
  }
  close(listener);
  close(clients);
}

// Where clients have mostly not sent by the time the connect completes,
// their first bytes are waited for rather than read at once; a client that
// did send early is then relayed all the same. Ten late senders, then two
// early ones, each one connection through the relay started on this
// thread.
TEST(RelayPool, EarlyAndLateClientsAfterTheConnect) {
  ASSERT_EQ(stream_relay_pool_init(), 0);
  int listener = testing::listen_loopback(7304, 16);
  ASSERT_GE(listener, 0);
  for (int i = 0; i < 12; ++i) {
    bool late = i < 10;
    SCOPED_TRACE(std::string(late ? "late " : "early ") + std::to_string(i));
    struct One {
      int client[2] = {-1, -1};
      int server = -1;
      STATS_INFO* stats = nullptr;
      CSVR_INFO csvr = {};
      std::promise<const char*> end;
    } o;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o.client), 0);
    std::string request = "request " + std::to_string(i);
    if (!late) {
      ASSERT_TRUE(write_all(o.client[0], request));
      shutdown(o.client[0], SHUT_WR);
    }
    o.server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7304);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(o.server, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    o.stats = stats_alloc();
    ASSERT_EQ(stream_relay_connecting(
                  o.client[1], o.server, o.stats, &o.csvr, 0,
                  [](void*, int error, const char** end) {
                    if (error != 0) *end = "Cannot connect to server";
                    return error == 0;
                  },
                  [](void* argument, const char* end) { static_cast<One*>(argument)->end.set_value(end); }, &o),
              0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    if (late) {
      ASSERT_TRUE(write_all(o.client[0], request));
      shutdown(o.client[0], SHUT_WR);
    }
    EXPECT_EQ(read_all(accepted), request);
    ASSERT_TRUE(write_all(accepted, "answer"));
    close(accepted);
    EXPECT_EQ(read_all(o.client[0]), "answer");
    auto end = o.end.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(end.get(), nullptr);
    stream_kill_wake_free(&o.csvr);
    for (int s : {o.client[0], o.client[1], o.server}) close(s);
    stats_free(o.stats);
  }
  close(listener);
}

}  // namespace
}  // namespace ostrel
