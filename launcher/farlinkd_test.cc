// The launcher's port comes from the services database when it knows the
// service, else from the table.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "launcher/farlinkd.h"

namespace ostrel {
namespace {

TEST(Farlinkd, TableHoldsTheTelnetRowAndEnds) {
  SERVICE_ENTRY* rows = farlinkd_services();
  EXPECT_STREQ(rows[0].service, "telnet");
  EXPECT_EQ(rows[0].type, SOCK_STREAM);
  EXPECT_STREQ(rows[0].protocol, "tcp");
  EXPECT_EQ(rows[0].port, 23);
  EXPECT_STREQ(rows[0].program, "/Velmor/Ostrel/bin/ttywardd.exe");
  EXPECT_EQ(rows[1].service, nullptr);
}

// In a child with a mount namespace of its own, a services file of the test
// stands in for the system's.
TEST(Farlinkd, ServicesDatabaseEntryOverridesTheTablePort) {
  char path[] = "/tmp/farlinkd-services-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "telnet 2323/tcp\n";
  ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
  close(fd);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(path, "/etc/services", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    if (service_port("telnet", "tcp", 23) != 2323) _exit(1);
    if (service_port("telnet", "udp", 23) != 23) _exit(2);
    if (service_port("no-such-service", "tcp", 23) != 23) _exit(3);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(path);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root for a mount namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ostrel
