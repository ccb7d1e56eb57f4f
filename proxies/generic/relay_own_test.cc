// A loop's own sockets are handed to its caller after the wait and before
// the relays move what the wait brought, and the caller is told after
// every wait, also one that brought none of its own sockets. The whole
// binary runs in loop mode (the test's thread is the first loop).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/daemon/stats.h"
#include "platform/sync/readyset.h"
#include "proxies/generic/generic.h"
#include "proxies/generic/relay_test_io.h"

namespace ostrel {
namespace {

constexpr uint64_t kOwnKey = 2;

// What the loop's caller saw at each call of its own.
struct Seen {
  int server = -1;  // the server application's end, looked at without waiting
  struct Call {
    std::vector<uint64_t> keys;
    ssize_t server_had;  // bytes the server could read then (-1: none yet)
  };
  std::vector<Call> calls;
};

void note_own(void* context, const READY_EVENT* events, int n) {
  auto* seen = static_cast<Seen*>(context);
  Seen::Call call;
  for (int i = 0; i < n; ++i) call.keys.push_back(events[i].key);
  char byte;
  call.server_had = recv(seen->server, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  seen->calls.push_back(call);
}

TEST(RelayOwn, OwnSocketsComeBeforeTheRelaysWork) {
  ASSERT_EQ(stream_loop_init(), 0);
  int client[2], server[2], own[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, own), 0);
  STATS_INFO* stats = stats_alloc();
  CSVR_INFO csvr = {};
  const char* ended = "(not ended)";
  ASSERT_EQ(stream_relay_start(
                client[1], server[1], stats, &csvr, 0,
                [](void* argument, const char* end) { *static_cast<const char**>(argument) = end; }, &ended),
            0);
  ASSERT_EQ(stream_loop_watch(own[1], 0, READY_IN, kOwnKey), 0);
  READY_EVENT events[8];
  Seen seen;
  seen.server = server[0];
  // The relay left in the loop's inbox is taken on by a wait.
  stream_loop_run(0, events, 8, note_own, &seen);
  seen.calls.clear();

  // Both ready in one wait: the caller sees its socket while the client's
  // bytes have not reached the server yet; after the wait they have.
  ASSERT_TRUE(send_text(client[0], "up"));
  ASSERT_TRUE(send_text(own[0], "!"));
  EXPECT_EQ(stream_loop_run(5000, events, 8, note_own, &seen), 1);
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].keys, std::vector<uint64_t>{kOwnKey});
  EXPECT_EQ(seen.calls[0].server_had, -1);
  EXPECT_EQ(read_n(server[0], 2), "up");

  // A wait that brought only the relay's socket still calls the caller,
  // with none of its own.
  char byte;
  ASSERT_EQ(read(own[1], &byte, 1), 1);
  seen.calls.clear();
  ASSERT_TRUE(send_text(server[0], "down"));
  EXPECT_EQ(stream_loop_run(5000, events, 8, note_own, &seen), 0);
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_TRUE(seen.calls[0].keys.empty());
  EXPECT_EQ(read_n(client[0], 4), "down");

  // The relay ends in order on the loop.
  shutdown(client[0], SHUT_WR);
  shutdown(server[0], SHUT_WR);
  for (int i = 0; i < 10 && ended != nullptr; ++i) stream_loop_run(500, events, 8);
  EXPECT_EQ(ended, nullptr);
  stats_free(stats);
  for (int fd : {client[0], client[1], server[0], server[1], own[0], own[1]}) close(fd);
}

}  // namespace
}  // namespace ostrel
