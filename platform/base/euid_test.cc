// The kept effective user id: asked once in a scope, refreshed by the
// platform's own id changes, never kept outside a scope or for another
// thread. Each case changes ids in a forked child, which reports the
// first failed step as its exit status.
#include "platform/base/euid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/security/token.h"

namespace ostrel {
namespace {

constexpr uid_t kNobody = 65534;

// Runs fn in a forked child; its exit status (0 when every step held).
int in_child(int (*fn)()) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(fn());
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool change_euid(uid_t euid) {
  HostIds ids;
  ids.euid = euid;
  return token_change_host_ids(ids);
}

TEST(EuidTest, FollowsEveryChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(0, in_child([] {
    // Outside a scope every call asks: a change made around the platform
    // shows at once.
    if (seteuid(kNobody) != 0) return 1;
    if (platform_geteuid() != kNobody) return 2;
    if (seteuid(0) != 0 || platform_geteuid() != 0) return 3;
    // In a scope, the platform's own changes (as the runtime's setuid and
    // seteuid make them) refresh the kept value, there and back.
    {
      EuidKept kept;
      if (platform_geteuid() != 0) return 4;
      if (!change_euid(kNobody) || platform_geteuid() != kNobody) return 5;
      {
        EuidKept inner;
        if (!change_euid(0) || platform_geteuid() != 0) return 6;
      }
      // The outer scope still keeps, and keeps the value the inner one saw.
      if (platform_geteuid() != 0) return 7;
      if (!change_euid(kNobody) || platform_geteuid() != kNobody) return 8;
    }
    // The scope ended: the host answers again.
    if (seteuid(0) != 0 || platform_geteuid() != 0) return 9;
    return 0;
  }));
}

TEST(EuidTest, ForkChildAndOtherThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(0, in_child([] {
    EuidKept kept;
    if (!change_euid(kNobody)) return 1;
    // A fork child inherits the ids with the value kept for them.
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) _exit(platform_geteuid() == kNobody && geteuid() == kNobody ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
    // Another thread is not in this thread's scope: it asks the host.
    if (seteuid(0) != 0) return 4;
    uid_t seen = 1;
    std::thread([&seen] { seen = platform_geteuid(); }).join();
    return seen == 0 ? 0 : 5;
  }));
}

TEST(EuidTest, ScopeSeesChangeMadeOnAnotherThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(0, in_child([] {
    EuidKept kept;
    if (platform_geteuid() != 0) return 1;
    // The platform changes the ids on another thread: this thread's open
    // scope answers the new value at its next use, and back again.
    bool ok = false;
    std::thread([&ok] { ok = change_euid(kNobody); }).join();
    if (!ok || platform_geteuid() != kNobody) return 2;
    std::thread([&ok] { ok = change_euid(0); }).join();
    if (!ok || platform_geteuid() != 0) return 3;
    // With no change since, the kept value stands even where the host
    // would answer otherwise (a change made around the platform).
    if (seteuid(kNobody) != 0) return 4;
    if (platform_geteuid() != 0) return 5;
    return seteuid(0) == 0 ? 0 : 6;
  }));
}

}  // namespace
}  // namespace ostrel
