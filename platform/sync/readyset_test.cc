// The readiness set: a socket is reported with its key while it is ready,
// a change of events takes effect, one taken out is not reported even after
// its peer hangs up, a one-time wait reports once, the creation honours an
// armed failure, and an exclusive wake-up wakes one of the sets that share
// a listening socket.
#include "platform/sync/readyset.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace ostrel {
namespace {

class ReadySet : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = ready_set_create();
    ASSERT_GE(set_, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
  }
  void TearDown() override {
    ready_set_close(set_);
    for (int s : pair_)
      if (s >= 0) close(s);
  }
  int set_ = -1;
  int pair_[2] = {-1, -1};
};

TEST_F(ReadySet, ReportsReadinessWithTheKeyWhileItLasts) {
  READY_EVENT events[4];
  ASSERT_EQ(ready_set_change(set_, pair_[0], 0, READY_IN, 0x1230), 0);
  EXPECT_EQ(ready_set_wait(set_, events, 4, 0), 0);
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ready_set_wait(set_, events, 4, 1000), 1);
    EXPECT_EQ(events[0].key, 0x1230u);
    EXPECT_TRUE(events[0].events & READY_IN);
  }
  // Asked for writing instead: a socket with room is ready at once.
  ASSERT_EQ(ready_set_change(set_, pair_[0], READY_IN, READY_OUT, 0x4560), 0);
  ASSERT_EQ(ready_set_wait(set_, events, 4, 1000), 1);
  EXPECT_EQ(events[0].key, 0x4560u);
  EXPECT_EQ(events[0].events & READY_IN, 0u);
  EXPECT_TRUE(events[0].events & READY_OUT);
}

TEST_F(ReadySet, ASocketTakenOutIsNotReportedEvenAfterAHangUp) {
  READY_EVENT events[4];
  ASSERT_EQ(ready_set_change(set_, pair_[0], 0, READY_IN, 7), 0);
  ASSERT_EQ(ready_set_change(set_, pair_[0], READY_IN, 0, 7), 0);
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_EQ(ready_set_wait(set_, events, 4, 50), 0);
  // An unchanged set of events changes nothing and asks nothing.
  EXPECT_EQ(ready_set_change(-1, pair_[0], READY_IN, READY_IN, 7), 0);
}

// A one-time wait reports the socket once, then nothing while it stays
// ready, hang-up included; a change from the spent state asks again, and
// one to nothing takes it out (a second removal would fail).
TEST_F(ReadySet, AOneTimeWaitReportsOnceAndStaysSpentUntilChanged) {
  READY_EVENT events[4];
  ASSERT_EQ(ready_set_change(set_, pair_[0], 0, READY_IN | READY_RDHUP | READY_ONCE, 9), 0);
  ASSERT_EQ(write(pair_[1], "x", 1), 1);
  ASSERT_EQ(ready_set_wait(set_, events, 4, 1000), 1);
  EXPECT_EQ(events[0].key, 9u);
  EXPECT_TRUE(events[0].events & READY_IN);
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_EQ(ready_set_wait(set_, events, 4, 50), 0);
  // Asked again (level-triggered now): the byte and the hang-up are there.
  ASSERT_EQ(ready_set_change(set_, pair_[0], READY_ONCE, READY_IN | READY_RDHUP, 10), 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ready_set_wait(set_, events, 4, 1000), 1);
    EXPECT_EQ(events[0].key, 10u);
    EXPECT_TRUE(events[0].events & READY_RDHUP);
  }
  // Spent again, then out of the set.
  ASSERT_EQ(ready_set_change(set_, pair_[0], READY_IN | READY_RDHUP, READY_IN | READY_ONCE, 11), 0);
  ASSERT_EQ(ready_set_wait(set_, events, 4, 1000), 1);
  EXPECT_EQ(ready_set_wait(set_, events, 4, 0), 0);
  EXPECT_EQ(ready_set_change(set_, pair_[0], READY_ONCE, 0, 11), 0);
  EXPECT_EQ(ready_set_change(set_, pair_[0], READY_ONCE, 0, 11), -1);
}

TEST(ReadySetFailures, CreationHonoursAnArmedFailure) {
  platform_fail_next("ready_set_create", 8 /* ERROR_NOT_ENOUGH_MEMORY */);
  EXPECT_EQ(ready_set_create(), -1);
  EXPECT_NE(errno, 0);
  int set = ready_set_create();
  EXPECT_GE(set, 0);
  ready_set_close(set);
}


// A listening socket held with an exclusive wake-up by two sets, each
// waited on by a thread of its own: a connection wakes one of them, and a
// second connection is there for the other.
TEST(ReadySetExclusive, OneWaiterIsWokenPerConnection) {
  // An abstract Unix socket of this process: no port, no file.
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "ostrel-readyset-" + std::to_string(getpid());
  memcpy(address.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  auto connect_once = [&] {
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    return client;
  };
  int sets[2];
  std::atomic<int> woken[2] = {0, 0};
  std::atomic<pid_t> tids[2] = {0, 0};
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    sets[i] = ready_set_create();
    ASSERT_GE(sets[i], 0);
    ASSERT_EQ(ready_set_change(sets[i], listener, 0, READY_IN | READY_EXCLUSIVE, 1), 0);
  }
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      READY_EVENT events[2];
      while (!stop) {
        if (ready_set_wait(sets[i], events, 2, -1) <= 0) continue;
        ++woken[i];
        int taken = accept(listener, nullptr, nullptr);
        if (taken >= 0) close(taken);
      }
      ++ended;
    });
  }
  // Both wait in the set before the connection comes.
  auto waiting = [&](int i) {
    if (tids[i] == 0) return false;
    std::ifstream wchan("/proc/self/task/" + std::to_string(tids[i].load()) + "/wchan");
    std::string where;
    wchan >> where;
    return where.find("ep_poll") != std::string::npos || where.find("epoll_wait") != std::string::npos;
  };
  auto both_waiting = [&] {
    for (int round = 0; round < 4000; ++round) {
      if (waiting(0) && waiting(1)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(both_waiting());
  int client = connect_once();
  for (int round = 0; round < 4000 && woken[0] + woken[1] == 0; ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(both_waiting());
  EXPECT_EQ(woken[0] + woken[1], 1);
  // Each further connection wakes one waiter, which then sees the stop.
  stop = true;
  int last[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) {
    last[k] = connect_once();
    for (int round = 0; round < 4000 && ended <= k; ++round) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : waiters) t.join();
  for (int s : {client, last[0], last[1]})
    if (s >= 0) close(s);
  for (int set : sets) ready_set_close(set);
  close(listener);
}

}  // namespace
}  // namespace ostrel
