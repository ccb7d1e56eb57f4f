// The lab's sweep of host namespaces that ended test runs left behind.
#include "tests/netlab/netlab.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace ostrel::netlab {
namespace {

bool exists(const std::string& ns) {
  struct stat st;
  return stat(("/run/netns/" + ns).c_str(), &st) == 0;
}

// A pid that no process has: a child that has ended and been waited for.
pid_t ended_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status;
  waitpid(child, &status, 0);
  return child;
}

TEST(NetLab, SweepRemovesOnlyLabNamespacesOfEndedProcesses) {
  std::string dead = std::to_string(ended_pid());
  std::string live = std::to_string(getpid());
  const std::string stale[] = {"ostrel-" + dead + "-c", "ostrel-" + dead + "-s"};
  const std::string kept[] = {"ostrel-" + live + "-c",   // its process runs
                              "ostrel-" + dead + "-x",   // not a name the lab gives
                              "ostrelx-" + dead + "-c"};
  for (const std::string& ns : stale) ASSERT_EQ(run({"ip", "netns", "add", ns}), 0) << ns;
  for (const std::string& ns : kept) ASSERT_EQ(run({"ip", "netns", "add", ns}), 0) << ns;

  EXPECT_GE(NetLab::sweep_stale(), 2);
  for (const std::string& ns : stale) EXPECT_FALSE(exists(ns)) << ns;
  for (const std::string& ns : kept) {
    EXPECT_TRUE(exists(ns)) << ns;
    run({"ip", "netns", "delete", ns});
  }
}

TEST(NetLab, LabNamesCarryTheOwnersPid) {
  EXPECT_EQ(NetLab::owner_pid("ostrel-123-c"), 123);
  EXPECT_EQ(NetLab::owner_pid("ostrel-123-s"), 123);
  EXPECT_EQ(NetLab::owner_pid("ostrel-123"), 0);
  EXPECT_EQ(NetLab::owner_pid("ostrel--c"), 0);
  EXPECT_EQ(NetLab::owner_pid("ostrel-vpn-123-c"), 0);
  EXPECT_EQ(NetLab::owner_pid("other-123-c"), 0);
}

}  // namespace
}  // namespace ostrel::netlab
