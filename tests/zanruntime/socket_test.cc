// Sockets of programs over the runtime's socket add-in, against the same
// source built natively (the native build is the oracle), in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class SocketTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zansocket");
    start_keeper(1);
  }
  // Runs a shell command line in the drive root; its exit status.
  int shell(const std::string& name, const std::string& line) {
    pid_t pid = programs_.start(name, {"/bin/sh", "-c", "cd '" + drive_.path() + "' && " + line});
    if (pid <= 0) return -1;
    return programs_.wait_exit(pid, 120000).value_or(-1);
  }
  std::string file(const std::string& name) { return testing::read_file(drive_.path() + "/" + name); }
};

TEST_F(SocketTest, AsNative) {
  struct Case {
    const char* mode;
    Lines expected;
  };
  const Case cases[] = {
      {"calls",
       {"bound port 1", "refused -1 ECONNREFUSED", "nonblocking connect -1 EINPROGRESS", "writable 1 1 error 0",
        "empty read 0", "peek 5 then 5", "after shutdown 0", "reply 4"}},
      {"mixed", {"select 1 pipe 0 listener 1", "select 1 pipe 1 listener 0", "select 1 pipe 1 listener 0"}},
      {"highpoll", {"poll 1 listener 1 pipe 0", "poll 1 listener 0 pipe 1"}},
      {"accept", {"accept -1 EINTR caught 1"}},
      {"names", {"localhost localhost type 2 length 4 first 127.0.0.1", "127.0.0.1 localhost", "short address refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ProgramResult zan = run(std::string("zan-") + c.mode, {"zt_socket", c.mode});
    testing::ProgramResult native = run(std::string("native-") + c.mode, {"zt_socket_native", c.mode});
    EXPECT_EQ(zan.status, 0) << zan.err;
    EXPECT_EQ(native.out, c.expected);
    EXPECT_EQ(zan.out, native.out) << zan.err;
  }
}

// A select-based echo server serves three concurrent clients with the same
// transcripts in both builds; each client that closes is dropped, and the
// server ends after the third.
TEST_F(SocketTest, EchoServerWithThreeClients) {
  struct Build {
    const char* program;
    const char* port;
  };
  for (const Build& b : {Build{"zt_socket", "7101"}, Build{"zt_socket_native", "7102"}}) {
    SCOPED_TRACE(b.program);
    std::string server = std::string("server-") + b.program;
    pid_t pid = start(server, {b.program, "echo", b.port, "3"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing::eventually([&] { return file(server + ".out") == "listening\n"; }, 30000))
        << file(server + ".out") << err(server);
    std::string clients;
    for (int i = 1; i <= 3; ++i) {
      std::string n = std::to_string(i);
      clients += "(printf 'c" + n + " one\\nc" + n + " two\\n'; sleep 1; printf 'c" + n +
                 " three\\n') | socat -t 5 - TCP:127.0.0.1:" + b.port + " > " + b.port + "-c" + n + ".txt & ";
    }
    EXPECT_EQ(shell(std::string("clients-") + b.port, "{ " + clients + "wait; }"), 0);
    for (int i = 1; i <= 3; ++i) {
      std::string n = std::to_string(i);
      EXPECT_EQ(file(std::string(b.port) + "-c" + n + ".txt"), "c" + n + " one\nc" + n + " two\nc" + n + " three\n");
    }
    EXPECT_EQ(programs_.wait_exit(pid, 30000), std::optional<int>(0)) << err(server);
    EXPECT_EQ(out(server), (Lines{"listening", "served 3"}));
  }
}

// A socket that a network server hands a program as its standard input and
// output is a socket descriptor there: select, read and write take it.
TEST_F(SocketTest, SocketAsStandardInputAndOutput) {
  for (const char* program : {"zt_socket", "zt_socket_native"}) {
    SCOPED_TRACE(program);
    std::string name = std::string("handed-") + program;
    pid_t server = programs_.start(name, {"/bin/sh", "-c",
                                          "exec socat TCP-LISTEN:7103,reuseaddr 'EXEC:" + testing::test_bin(program) +
                                              " stdin,nofork'"});
    ASSERT_GT(server, 0);
    EXPECT_EQ(shell("client", "for i in $(seq 1 100); do echo hello | socat -t 5 - TCP:127.0.0.1:7103 > got.txt "
                              "2>/dev/null && break; sleep 0.1; done"),
              0);
    EXPECT_EQ(file("got.txt"), "type 7 select 1 got hello\n");
    programs_.wait_exit(server, 30000);
  }
}

// Runtime only: a blocking call on another thread answers pulses of the
// first blocking-socket event (a long jump is about to move it) and goes on.
TEST_F(SocketTest, BlockingCallAnswersThePulseAndGoesOn) {
  testing::ProgramResult r = run("pulse", {"zt_socket", "pulse"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{"still blocked after the pulses 1", "accepted 1"})) << r.err;
}

}  // namespace
}  // namespace ostrel::zan
