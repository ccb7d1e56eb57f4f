// A relay whose done callback closes its sockets leaves them in its
// thread's readiness set for their close to take out. A child process
// that holds copies of the descriptors (as a successor does until its
// exec) keeps such a registration alive after the close, and it goes on
// telling of readiness. Those events must reach no relay: not the ended
// one (freed: the sanitizer build fails on its use), and not the next
// relay that takes its slot in the key table.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "lib/daemon/stats.h"
#include "proxies/generic/generic.h"
#include "proxies/generic/relay_test_io.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// One relayed connection; the relay's ends ([1]) are closed by its done
// callback, as streamward's are.
struct Relayed {
  int client[2] = {-1, -1};  // [0] the client application, [1] the relay's end
  int server[2] = {-1, -1};
  STATS_INFO* stats = nullptr;
  CSVR_INFO csvr = {};
  std::promise<const char*> end;

  int start() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, client) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, server) != 0)
      return -1;
    stats = stats_alloc();
    return stream_relay_connecting(
        client[1], server[1], stats, &csvr, 0, nullptr,
        [](void* argument, const char* message) {
          auto* o = static_cast<Relayed*>(argument);
          close(o->client[1]);
          close(o->server[1]);
          o->end.set_value(message);
        },
        this, false, true);
  }
  // Both sides end in order; the relay's end message.
  const char* close_in_order() {
    shutdown(client[0], SHUT_WR);
    EXPECT_EQ(read_n(server[0], 1), "");
    shutdown(server[0], SHUT_WR);
    EXPECT_EQ(read_n(client[0], 1), "");
    auto done = end.get_future();
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the relay did not end";
      return "(not ended)";
    }
    return done.get();
  }
  ~Relayed() {
    stream_kill_wake_free(&csvr);
    for (int s : {client[0], server[0]})
      if (s >= 0) close(s);
    if (stats) stats_free(stats);
  }
};

TEST(RelayKeys, EventsOfACopiedClosedSocketReachNoRelay) {
  ASSERT_EQ(stream_relay_pool_init(), 0);
  Relayed ended;
  ASSERT_EQ(ended.start(), 0);
  ASSERT_TRUE(send_text(ended.client[0], "up"));
  EXPECT_EQ(read_n(ended.server[0], 2), "up");

  // In the middle of the traffic, a child takes copies of every descriptor
  // and holds them until told to go.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    char c;
    while (read(go[0], &c, 1) < 0) {
    }
    _exit(0);
  }
  close(go[0]);

  // The relay is killed with data in flight and its sockets close here;
  // the child's copies keep their registrations. Once the applications
  // end their sending sides, those are ready with an end of input for as
  // long as the copies live.
  ASSERT_TRUE(send_text(ended.server[0], "down"));
  __atomic_or_fetch(&ended.csvr.flags, CSVR_KILLED, __ATOMIC_SEQ_CST);
  ended.csvr.kill(&ended.csvr);
  auto killed = ended.end.get_future();
  ASSERT_EQ(killed.wait_for(10s), std::future_status::ready);
  EXPECT_STREQ(killed.get(), "Killed by operator");
  EXPECT_EQ(ended.stats->from_client, 2);
  shutdown(ended.client[0], SHUT_WR);
  shutdown(ended.server[0], SHUT_WR);

  // The next relay takes the ended one's slot; the old registration's
  // events (an end of input) must not end its server's direction.
  Relayed next;
  ASSERT_EQ(next.start(), 0);
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(send_text(next.server[0], text));
    EXPECT_EQ(read_n(next.client[0], strlen(text)), text);
    ASSERT_TRUE(send_text(next.client[0], text));
    EXPECT_EQ(read_n(next.server[0], strlen(text)), text);
  }

  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(next.close_in_order(), nullptr);
  EXPECT_EQ(next.stats->from_client, static_cast<int32_t>(strlen("firstsecondthird")));
  EXPECT_EQ(next.stats->to_client, static_cast<int32_t>(strlen("firstsecondthird")));
}

}  // namespace
}  // namespace ostrel
