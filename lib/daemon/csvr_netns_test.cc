// Control server: ids, the LIST/KILL/KILLALL protocol, silent and remote peers.
#include "lib/daemon/csvr.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ctl_testutil.h"
#include "tests/support/net.h"

extern char** environ;

namespace ostrel {
namespace {

// Sends the text on a fresh control connection, closes the sending side and
// returns everything the server wrote before it closed (at most 10 s).
std::string ask(const std::string& text) {
  int s = testing::connect_loopback(csvr_port());
  EXPECT_GE(s, 0);
  EXPECT_EQ(send(s, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  shutdown(s, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, n);
  }
  close(s);
  return reply;
}

int kills = 0;
void count_kill(CSVR_INFO* info) { ++kills; }

class CsvrTest : public ::testing::Test {
 protected:
  static TempRoot* root_;
  // The remote peer test below needs the server on every address.
  static void SetUpTestSuite() { root_ = new TempRoot("csvrtest", "csvrtest.csvr.any_address = on\n"); }
  static void TearDownTestSuite() { delete root_; }
};
TempRoot* CsvrTest::root_ = nullptr;

TEST_F(CsvrTest, ListAndCommands) {
  CSVR_INFO a = {}, b = {}, c = {};
  for (CSVR_INFO* i : {&a, &b, &c}) {
    i->kill = count_kill;
    csvr_register(i);
  }
  ASSERT_GT(csvr_port(), 1023);
  for (CSVR_INFO* i : {&a, &b, &c}) {
    EXPECT_GE(i->id, CSVR_MIN_ID);
    EXPECT_EQ(i->id >> 16, static_cast<uint32_t>(csvr_port()));
    EXPECT_NE(i->thread, 0u);
  }
  char want[64];
  snprintf(want, sizeof want, "%u %u %u \r\n", c.id, b.id, a.id);
  EXPECT_EQ(ask("LIST\r\n"), want);

  // Registering a block twice is refused and keeps its id.
  uint32_t id = a.id;
  EXPECT_EQ(csvr_register(&a), id);
  EXPECT_EQ(root_->lines_with("301 Internal warning: CSVR_INFO block already on chain").size(), 1u);

  struct Case {
    std::string id, send, reply;
    int kills;             // callbacks run by the command
    std::string warning;   // text of a 301 line it logs, or empty
  };
  const Case cases[] = {
      {"kill-lower", "kill " + std::to_string(b.id) + "\r\n", "OK\r\n", 1, ""},
      {"kill-blanks", "KILL   " + std::to_string(a.id) + "\n", "OK\r\n", 1, ""},
      {"kill-unknown", "KILL 3000000000\r\n", "OK\r\n", 0, ""},
      {"kill-beyond-32-bits", "KILL 99999999999\r\n", "OK\r\n", 0, ""},
      {"kill-alone", "KILL\r\n", "OK\r\n", 0, "Unrecognized command 'KILL"},
      {"unknown-word", "FOO\r\n", "FAIL\r\n", 0, "Unrecognized command 'FOO"},
      {"killall-skips-killed", "killall\n", "OK\r\n", 1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    int before = kills;
    size_t warned = root_->lines_with("Unrecognized command").size();
    EXPECT_EQ(ask(k.send), k.reply);
    EXPECT_EQ(kills - before, k.kills);
    if (!k.warning.empty()) {
      auto lines = root_->lines_with(k.warning);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find("301 Internal warning: "), std::string::npos);
    } else {
      EXPECT_EQ(root_->lines_with("Unrecognized command").size(), warned);
    }
  }
  EXPECT_TRUE((a.flags & b.flags & c.flags) & CSVR_KILLED);
  // Killed blocks stay listed until their owners unregister them.
  EXPECT_EQ(ask("LIST\n"), want);
  for (CSVR_INFO* i : {&a, &b, &c}) csvr_unregister(i);
  EXPECT_EQ(ask("LIST\n"), "\r\n");
  csvr_unregister(&a);
  EXPECT_EQ(root_->lines_with("CSVR_INFO block not found on chain").size(), 1u);
}

TEST_F(CsvrTest, OverLongLineGetsNoReply) {
  csvr_new_id();  // starts the server
  EXPECT_EQ(ask(std::string(1100, 'L') + "\n"), "");
  EXPECT_EQ(ask(std::string(2000, 'K') + "\r\nFOO\n"), "FAIL\r\n");
}

TEST_F(CsvrTest, SilentPeerIsClosed) {
  csvr_new_id();
  int s = testing::connect_loopback(csvr_port());
  ASSERT_GE(s, 0);
  ASSERT_EQ(send(s, "LI", 2, 0), 2);  // never completes the line
  auto start = std::chrono::steady_clock::now();
  pollfd p = {s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1);
  char c;
  EXPECT_EQ(read(s, &c, 1), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(CSVR_LINE_TIMEOUT + 3));
  close(s);
  EXPECT_EQ(ask("BAR\n"), "FAIL\r\n");  // the server serves the next peer
}

TEST_F(CsvrTest, CounterWrapSkipsIdsInUse) {
  CSVR_INFO x = {}, y = {};
  csvr_register(&x);
  csvr_register(&y);
  ASSERT_EQ((x.id + 1) & 0xFFFF, y.id & 0xFFFF);
  for (int i = 0; i < 65534; ++i) {
    CSVR_INFO t = {};
    uint32_t id = csvr_register(&t);
    ASSERT_NE(id, x.id);
    ASSERT_NE(id, y.id);
    csvr_unregister(&t);
  }
  CSVR_INFO z = {};
  csvr_register(&z);
  EXPECT_EQ(z.id, (x.id & 0xFFFF0000u) | ((x.id + 2) & 0xFFFF));
  for (CSVR_INFO* i : {&x, &y, &z}) csvr_unregister(i);
}

// A peer in a second network namespace (another host, joined by a veth
// pair) is refused with message 512 and gets no reply.
TEST_F(CsvrTest, RemotePeerIsRefused) {
  csvr_new_id();
  std::string script =
      "read go; ip link set lo up && ip addr add 192.0.2.2/24 dev ctlb && ip link set ctlb up || exit 9; "
      "for i in 1 2 3 4 5 6 7 8 9 10; do out=$(printf 'LIST\\r\\n' | nc -w 5 192.0.2.1 " +
      std::to_string(csvr_port()) + ") && break; sleep 0.3; done; printf '[%s]' \"$out\"";
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  const char* argv[] = {"unshare", "-n", "sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "unshare", &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  // Wait until the child is in its own namespace (its netns link differs).
  std::string own = std::filesystem::read_symlink("/proc/self/ns/net");
  for (int i = 0; i < 200 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net") == own; ++i)
    usleep(10000);
  std::string cmd = "ip link add ctla type veth peer name ctlb netns " + std::to_string(pid) +
                    " && ip addr add 192.0.2.1/24 dev ctla && ip link set ctla up";
  ASSERT_EQ(system(cmd.c_str()), 0);
  ASSERT_EQ(write(to_child[1], "go\n", 3), 3);
  close(to_child[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(from_child[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(from_child[0]);
  int status;
  waitpid(pid, &status, 0);
  system("ip link del ctla 2>/dev/null");
  EXPECT_EQ(out, "[]");
  EXPECT_FALSE(root_->lines_with("512 Unauthorized remote connect attempt from host 192.0.2.2").empty());
  EXPECT_EQ(ask("FOO\n"), "FAIL\r\n");  // local peers are still served
}

}  // namespace
}  // namespace ostrel
