// Emulation daemon start: copying a descriptor out of another process, the
// launcher hand-over into descriptors 0 to 2, and the child reaper.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/daemon/daemon.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/handover.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Exit status of a forked child that runs body (its return value).
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(flavour_is_native());
    ASSERT_TRUE(drive_.make("ostrel-handover"));
    root_ = drive_.path();
    openlog("handover", LOG_PID, LOG_LOCAL0);
  }
  void TearDown() override {
    closelog();
    unsetenv(FARLINKD_CTRL_VARIABLE);
    unsetenv(FARLINKD_PID_VARIABLE);
    drive_.remove();
  }
  std::string log() { return testing::read_file(root_ + "/Velmor/Ostrel/sg/logfile"); }
  testing::DriveRoot drive_;
  std::string root_;
};

TEST_F(Handover, DupProcessFdCopiesAnotherProcesssDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The child takes the parent's end and answers through its copy.
  int parent = getpid();
  int status = in_child([&] {
    close(sv[0]);
    int fd = ZanDupProcessFd(parent, sv[0], getpid());
    if (fd <= 2) return 1;
    return write(fd, "via copy", 8) == 8 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  char buf[16] = {};
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "via copy");
  // The source keeps its own descriptor.
  EXPECT_GE(fcntl(sv[0], F_GETFD), 0);
  int copy = ZanDupProcessFd(getpid(), sv[0], getpid());
  EXPECT_TRUE(same_file(copy, sv[0]));
  close(copy);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Handover, DupProcessFdFailures) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // High enough that the call's own descriptors never take its number.
  int closed = ZAN_MAX_FD - 1;
  ASSERT_LT(fcntl(closed, F_GETFD), 0);
  int self = getpid();
  struct Case {
    const char* id;
    int source, fd, target, error;
  } cases[] = {
      {"unknown-process", gone, 1, self, ESRCH},
      {"no-process", 0, 1, self, ESRCH},
      {"descriptor-not-open", self, closed, self, EBADF},
      {"descriptor-negative", self, -1, self, EBADF},
      {"descriptor-above-999", self, 1000, self, EBADF},
      {"target-not-caller", self, 1, gone, EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(ZanDupProcessFd(c.source, c.fd, c.target), -1) << c.id;
    EXPECT_EQ(errno, c.error) << c.id;
  }
}

// The receiving side of the launcher hand-over, with descriptors 0 to 2
// closed as a started program may find them: the socket must still end up
// as all three, and the launcher's event is set.
TEST_F(Handover, TelnetTakesTheLaunchersSocketAsDescriptorsZeroToTwo) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, FARLINKD_EVENT_NAME);
  ASSERT_NE(event, nullptr);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  setenv(FARLINKD_CTRL_VARIABLE, std::to_string(sv[0]).c_str(), 1);
  setenv(FARLINKD_PID_VARIABLE, std::to_string(getpid()).c_str(), 1);
  int status = in_child([&] {
    close(sv[0]);
    close(sv[1]);
    close(0);
    close(1);
    close(2);
    if (daemonize(0, 0, 1, "telnet", 1) != 0) return 1;
    for (int fd = 0; fd <= 2; ++fd)
      if (write(fd, "x", 1) != 1) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  char buf[8] = {};
  EXPECT_EQ(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 3);
  EXPECT_STREQ(buf, "xxx");
  CloseHandle(event);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Handover, TakeOverFailuresLog401AndSetErrno) {
  // No variables: EINVAL; a descriptor the launcher does not hold: the copy fails.
  struct Case {
    const char* id;
    const char* ctrl;
    const char* text;
    int error;
  } cases[] = {
      {"no-variables", nullptr, "401 Internal error: daemonize GetEnvironmentVariable failed.", EINVAL},
      {"descriptor-not-open", "900", "401 Internal error: daemonize ZanDupProcessFd failed.", EBADF},
      {"descriptor-not-a-number", "x1", "401 Internal error: daemonize ZanDupProcessFd failed.", EINVAL},
  };
  for (const Case& c : cases) {
    if (c.ctrl) {
      setenv(FARLINKD_CTRL_VARIABLE, c.ctrl, 1);
      setenv(FARLINKD_PID_VARIABLE, std::to_string(getpid()).c_str(), 1);
    } else {
      unsetenv(FARLINKD_CTRL_VARIABLE);
    }
    int status = in_child([&] {
      int rc = daemonize(0, 0, 1, "telnet", 1);
      return rc == -1 && errno == c.error ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.id;
    EXPECT_NE(log().find(c.text), std::string::npos) << c.id << ": " << log();
    // With an exit status the process ends with it.
    EXPECT_EQ(in_child([&] { return daemonize(0, 3, 0, "telnet", 1); }), 3) << c.id;
  }
  // Other idents take nothing over.
  unsetenv(FARLINKD_CTRL_VARIABLE);
  EXPECT_EQ(in_child([] { return daemonize(0, 1, 1, "farlinkd", 1); }), 0);
  EXPECT_EQ(in_child([] { return daemonize(0, 1, 1, nullptr, 1); }), 0);
}

TEST_F(Handover, GopherDaemonReapsEndedChildren) {
  int status = in_child([] {
    if (daemonize(0, 1, 1, "burrowd", 1) != 0) return 1;
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Reaped by the handler: no longer waitable.
    for (int i = 0; i < 1000; ++i) {
      siginfo_t info = {};
      if (waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return 0;
      usleep(10000);
    }
    return 2;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ostrel
