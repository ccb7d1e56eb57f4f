// Two event loops of one process: relays set up on a further loop are
// served there; once that loop hands its long-lived relays back to the
// first loop they go on there, in order and counted, and one that the
// first loop then hands on to the further loop goes on and ends there;
// the rest end on the first, by an orderly close or a kill. The whole
// binary runs in loop mode, so it holds this one scenario.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/daemon/stats.h"
#include "platform/sync/readyset.h"
#include "proxies/generic/generic.h"
#include "proxies/generic/relay_test_io.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct Relayed {
  int client[2] = {-1, -1};  // [0] the client application, [1] the relay's end
  int server[2] = {-1, -1};
  STATS_INFO* stats = nullptr;
  CSVR_INFO csvr = {};
  std::promise<std::pair<std::thread::id, const char*>> end;
};

// A loop's thread: runs its waits until told to stop, doing what it is
// asked between them.
struct LoopThread {
  std::atomic<bool> stop{false};
  std::packaged_task<int()> job;
  std::atomic<bool> has_job{false};
  std::thread::id id;

  void run(std::promise<int>* ready) {
    id = std::this_thread::get_id();
    ready->set_value(stream_loop_init());
    READY_EVENT events[8];
    while (!stop) {
      stream_loop_run(10, events, 8);
      if (has_job.exchange(false)) job();
    }
  }
  // Runs f on the loop's thread between two waits and returns its result.
  int on_loop(std::function<int()> f) {
    job = std::packaged_task<int()>(std::move(f));
    auto result = job.get_future();
    has_job = true;
    return result.get();
  }
};

TEST(RelayLoops, RelaysHandedBetweenLoopsGoOnAndEndWhereTheyAre) {
  LoopThread first, further;
  std::promise<int> first_up, further_up;
  std::thread first_thread([&] { first.run(&first_up); });
  ASSERT_EQ(first_up.get_future().get(), 0);
  std::thread further_thread([&] { further.run(&further_up); });
  ASSERT_EQ(further_up.get_future().get(), 0);

  Relayed relays[3];
  for (Relayed& o : relays) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o.client), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, o.server), 0);
    o.stats = stats_alloc();
    // Set up on the further loop, as a connection it accepted is.
    ASSERT_EQ(further.on_loop([&o] {
      return stream_relay_start(
          o.client[1], o.server[1], o.stats, &o.csvr, 0,
          [](void* argument, const char* end) {
            static_cast<Relayed*>(argument)->end.set_value({std::this_thread::get_id(), end});
          },
          &o);
    }),
              0);
  }
  auto ping_pong = [&](const std::string& round) {
    for (Relayed& o : relays) {
      ASSERT_TRUE(send_text(o.client[0], "up " + round));
      EXPECT_EQ(read_n(o.server[0], 3 + round.size()), "up " + round);
      ASSERT_TRUE(send_text(o.server[0], "down " + round));
      EXPECT_EQ(read_n(o.client[0], 5 + round.size()), "down " + round);
    }
  };
  ping_pong("one");
  // Bytes sent just before the hand-back arrive, whichever loop moves them.
  for (Relayed& o : relays) ASSERT_TRUE(send_text(o.client[0], "early "));
  // Younger than asked: kept; then every one goes.
  EXPECT_EQ(further.on_loop([] { return stream_loop_hand_back(60 * 1000); }), 3);
  EXPECT_EQ(further.on_loop([] { return stream_loop_hand_back(0); }), 0);
  for (Relayed& o : relays) EXPECT_EQ(read_n(o.server[0], 6), "early ");
  ping_pong("two");

  // The first loop hands one on; bytes sent just before arrive.
  void* further_loop = nullptr;
  further.on_loop([&further_loop] {
    further_loop = stream_loop_self();
    return 0;
  });
  EXPECT_EQ(first.on_loop([] { return stream_loop_relays(); }), 3);
  for (Relayed& o : relays) ASSERT_TRUE(send_text(o.server[0], "late "));
  EXPECT_EQ(first.on_loop([further_loop] { return stream_loop_hand_over(further_loop, 1); }), 1);
  EXPECT_EQ(first.on_loop([] { return stream_loop_relays(); }), 2);
  EXPECT_EQ(further.on_loop([] { return stream_loop_relays(); }), 1);
  for (Relayed& o : relays) EXPECT_EQ(read_n(o.client[0], 5), "late ");

  // Ends where each is: two orderly, one killed.
  for (int i = 0; i < 2; ++i) {
    shutdown(relays[i].client[0], SHUT_WR);
    EXPECT_EQ(read_n(relays[i].server[0], 1), "");
    shutdown(relays[i].server[0], SHUT_WR);
    EXPECT_EQ(read_n(relays[i].client[0], 1), "");
  }
  __atomic_or_fetch(&relays[2].csvr.flags, CSVR_KILLED, __ATOMIC_SEQ_CST);
  relays[2].csvr.kill(&relays[2].csvr);
  const char* wanted[] = {nullptr, nullptr, "Killed by operator"};
  int on_further = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto end = relays[i].end.get_future();
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    auto [thread, message] = end.get();
    if (thread == further.id)
      on_further++;
    else
      EXPECT_EQ(thread, first.id);
    EXPECT_STREQ(message, wanted[i]);
    EXPECT_EQ(relays[i].stats->from_client, static_cast<int32_t>(strlen("up one") + strlen("early up two")));
    EXPECT_EQ(relays[i].stats->to_client,
              static_cast<int32_t>(strlen("down one") + strlen("down two") + strlen("late ")));
  }
  EXPECT_EQ(on_further, 1);
  first.stop = further.stop = true;
  first_thread.join();
  further_thread.join();
  for (Relayed& o : relays) {
    stream_kill_wake_free(&o.csvr);
    for (int s : {o.client[0], o.client[1], o.server[0], o.server[1]}) close(s);
    stats_free(o.stats);
  }
}

}  // namespace
}  // namespace ostrel
