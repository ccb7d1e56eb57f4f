// select of programs over the runtime, against the same source built
// natively (the native build is the oracle), then what only the runtime's
// select has: its limits, two file types in one call, two threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class SelectTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zanselect");
    start_keeper(1);
  }
};

TEST_F(SelectTest, PipesAsNative) {
  struct Case {
    const char* mode;
    Lines expected;
  };
  const Case cases[] = {
      {"timeout", {"select 0 waited enough"}},
      {"alarm", {"select -1 EINTR caught 1"}},
      {"badf", {"select -1 EBADF"}},
      {"pipe", {"select 1 first 0 second 1", "read and write 2 1 1"}},
      {"clear", {"select 0 set 0"}},
      {"full", {"empty writable 1", "filled yes", "full writable 0", "drained all 1", "drained writable 1"}},
      {"eof", {"select 1 set 1 read 0"}},
      {"fork", {"parent empty 0", "child empty 0", "child later 1 set 1", "child status 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::ProgramResult zan = run(std::string("zan-") + c.mode, {"zt_select", c.mode});
    testing::ProgramResult native = run(std::string("native-") + c.mode, {"zt_select_native", c.mode});
    EXPECT_EQ(zan.status, 0) << zan.err;
    EXPECT_EQ(native.out, c.expected);
    EXPECT_EQ(zan.out, native.out) << zan.err;
  }
}

TEST_F(SelectTest, RuntimeLimits) {
  testing::ProgramResult r = run("limits", {"zt_selectrt", "limits"});
  EXPECT_EQ(r.out, (Lines{"nfds 257 -1 EINVAL", "usec 1000000 -1 EINVAL", "regular file -1 EBADF"})) << r.err;
}

// A pipe and a descriptor of a type the program registers: whichever is
// ready comes back alone, and the other's part is cancelled, so the next
// call is served at once.
TEST_F(SelectTest, TwoTypesInOneCall) {
  testing::ProgramResult r = run("twotypes", {"zt_selectrt", "twotypes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{"select 1 pipe 1 ticker 0", "select 0 pipe 0 ticker 0", "select 1 pipe 0 ticker 1",
                          "select 1 pipe 1 ticker 0", "ticker thread 1"}))
      << r.err;
}

// Two threads selecting on pipes at once: one select thread serves both,
// and each gets only its own bits.
TEST_F(SelectTest, TwoThreadsOnePipeThread) {
  testing::ProgramResult r = run("threads", {"zt_selectrt", "threads"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (Lines{"main 1 own 1 other 0", "thread still waiting 1", "thread 1 own 1 other 0",
                          "one select thread 1"}))
      << r.err;
}

}  // namespace
}  // namespace ostrel::zan
