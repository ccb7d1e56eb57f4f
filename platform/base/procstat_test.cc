// Process facts from /proc: real ids, the process list, and whether this
// process runs in a pid namespace of its own with its own /proc.
#include "platform/base/procstat.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace ostrel {
namespace {

// Runs fn as the first process of a new pid namespace (in a mount
// namespace of its own when own_proc, with /proc mounted afresh); fn's
// answer, or -1 when the namespace could not be made.
int in_new_pid_namespace(bool own_proc, bool (*fn)()) {
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWPID | (own_proc ? CLONE_NEWNS : 0)) != 0) _exit(2);
    pid_t first = fork();
    if (first == 0) {
      if (own_proc && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       mount("proc", "/proc", "proc", 0, nullptr) != 0))
        _exit(2);
      _exit(fn() ? 1 : 0);
    }
    int status = 0;
    waitpid(first, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  return code == 2 ? -1 : code;
}

TEST(ProcStat, PidNamespaceOfItsOwnOnlyWithItsOwnProc) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // /proc of the outer namespace shows processes that are not this one's.
  EXPECT_EQ(in_new_pid_namespace(false, pid_namespace_private), 0);
  EXPECT_EQ(in_new_pid_namespace(true, pid_namespace_private), 1);
}

TEST(ProcStat, NetworkNamespaceOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // A child in a network namespace of its own; its parent, in this one.
  pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNET) != 0 ? 2 : network_namespace_private() ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(ProcStat, RealIdsAndTheList) {
  unsigned uid = 99, gid = 99;
  ASSERT_TRUE(process_real_ids(getpid(), &uid, &gid));
  EXPECT_EQ(uid, getuid());
  EXPECT_EQ(gid, getgid());
  EXPECT_FALSE(process_real_ids(0, &uid, &gid));
  std::vector<ProcessEntry> all = process_list();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
  auto self = std::find_if(all.begin(), all.end(), [](const ProcessEntry& e) { return e.pid == getpid(); });
  ASSERT_NE(self, all.end());
  EXPECT_EQ(self->name, std::string(program_invocation_short_name).substr(0, 15));
}

}  // namespace
}  // namespace ostrel
