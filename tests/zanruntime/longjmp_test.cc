// Long jumps of a program over the runtime against the same source built
// natively (the native build is the oracle), in a network namespace of the
// test's own: out of handlers that run on a thread of their own, into the
// primary thread blocked in a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class LongjmpTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zanljmp");
    start_keeper(1);
  }
};

TEST_F(LongjmpTest, AsNative) {
  struct Case {
    const char* mode;
    Lines expected;
  };
  const Case cases[] = {
      {"alarm-recv", {"recv left by SIGALRM, setjmp 7 caught 1", "then send 1 recv 1 x"}},
      {"alarm-pause", {"pause left by SIGALRM, setjmp 7 caught 1"}},
      {"alarm-read", {"read left by SIGALRM, setjmp 7 caught 1", "then write 1 read 1 y, at the end 0"}},
      {"sigmask", {"saved 1: jumped 1, SIGUSR1 blocked 0", "saved 0: jumped 1, SIGUSR1 blocked 1"}},
      {"in-handler",
       {"handler returned after its inner jump: 1", "left the handler, sigsetjmp 5, inner 2, SIGUSR1 blocked 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ProgramResult zan = run(std::string("zan-") + c.mode, {"zt_ljmp", c.mode});
    testing::ProgramResult native = run(std::string("native-") + c.mode, {"zt_ljmp_native", c.mode});
    EXPECT_EQ(zan.status, 0) << zan.err;
    EXPECT_EQ(native.status, 0) << native.err;
    EXPECT_EQ(native.out, c.expected);
    EXPECT_EQ(zan.out, native.out) << zan.err;
  }
}

// The handler of a SIGUSR1 that another program of the same build sends
// runs (over the runtime on a new thread) and long-jumps the primary thread
// out of its sleep.
TEST_F(LongjmpTest, SignalFromAnotherProgramLeavesSleep) {
  for (const char* program : {"zt_ljmp", "zt_ljmp_native"}) {
    SCOPED_TRACE(program);
    std::string sleeper = std::string("sleeper-") + program;
    pid_t pid = start(sleeper, {program, "usr1-sleep"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing::eventually([&] { return out(sleeper) == Lines{"ready"}; }, 30000)) << err(sleeper);
    testing::ProgramResult kill = run(std::string("kill-") + program, {program, "kill", std::to_string(pid)});
    EXPECT_EQ(kill.status, 0) << kill.err;
    EXPECT_EQ(programs_.wait_exit(pid, 30000), std::optional<int>(0)) << err(sleeper);
    EXPECT_EQ(out(sleeper), (Lines{"ready", "sleep left by SIGUSR1, setjmp 7 caught 1"}));
  }
}

TEST_F(LongjmpTest, BufferOfAThirdThreadStopsTheProcess) {
  testing::ProgramResult r = run("third", {"zt_ljmp", "third"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Lines{});
  EXPECT_EQ(r.err, "Zantrix fatal error: The supplied jumpbuf was not built in this thread\n");
}

}  // namespace
}  // namespace ostrel::zan
