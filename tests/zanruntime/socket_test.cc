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
};

TEST_F(SocketTest, AsNative) {
  struct Case {
    const char* mode;
    Lines expected;
  };
  const Case cases[] = {
      {"calls",
       {"bound port 1", "refused -1 ECONNREFUSED", "nonblocking connect -1 EINPROGRESS", "writable 1 1 error 0",
        "peek 5 then 5", "after shutdown 0", "reply 4"}},
      {"mixed", {"select 1 pipe 0 listener 1", "select 1 pipe 1 listener 0", "select 1 pipe 1 listener 0"}},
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

}  // namespace
}  // namespace ostrel::zan
