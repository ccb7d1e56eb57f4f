// Process pins, descriptor copies, held sockets, quiet children and the
// close-on-exec descriptor calls, each with an injected failure.
#include "platform/process/procinfo.h"
#include "platform/process/thread.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/base/descriptors.h"
#include "platform/base/error.h"

namespace ostrel {
namespace {

constexpr DWORD ACCESS_DENIED = 5;

TEST(ProcInfoTest, PinKeepsNamingTheProcessUntilItEnds) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  int pin = process_pin_open(child);
  ASSERT_GE(pin, 0);
  EXPECT_EQ(process_pin_signal(pin, 0), 0);
  EXPECT_EQ(process_pin_signal(pin, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(process_pin_signal(pin, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  close(pin);

  platform_fail_next("process_pin_open", ACCESS_DENIED);
  EXPECT_EQ(process_pin_open(getpid()), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST(ProcInfoTest, CopiesADescriptorAndFindsAHeldSocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  struct stat st {};
  ASSERT_EQ(fstat(pair[0], &st), 0);
  EXPECT_TRUE(process_holds_socket(getpid(), st.st_ino));
  EXPECT_FALSE(process_holds_socket(getpid(), st.st_ino + 1000000));

  int copy = process_copy_descriptor(getpid(), pair[0]);
  ASSERT_GE(copy, 0);
  struct stat copied {};
  ASSERT_EQ(fstat(copy, &copied), 0);
  EXPECT_EQ(copied.st_ino, st.st_ino);
  close(copy);
  close(pair[0]);
  close(pair[1]);
  EXPECT_FALSE(process_holds_socket(getpid(), st.st_ino));

  platform_fail_next("process_holds_socket", ACCESS_DENIED);
  EXPECT_FALSE(process_holds_socket(getpid(), st.st_ino));
  platform_fail_next("process_copy_descriptor", ACCESS_DENIED);
  EXPECT_EQ(process_copy_descriptor(getpid(), 0), -1);
}

TEST(ProcInfoTest, QuietChildIsSeenOnlyByItsOwnWait) {
  ASSERT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));  // the parent's id, now known
  pid_t child = process_start_quiet();
  ASSERT_GE(child, 0);
  // The copy made without fork handlers gives its own id, not the parent's.
  if (child == 0) _exit(GetCurrentProcessId() == static_cast<DWORD>(getpid()) ? 7 : 8);
  int status = 0;
  // A wait for any ordinary child does not collect it.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  ASSERT_EQ(process_wait_quiet(child, &status, false), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  platform_fail_next("process_start_quiet", ACCESS_DENIED);
  EXPECT_EQ(process_start_quiet(), -1);
  EXPECT_FALSE(process_own_program().empty());
  // A process's program by its number.
  EXPECT_EQ(process_program(getpid()), process_own_program());
  EXPECT_TRUE(process_program(-5).empty());
  platform_fail_next("process_program", ACCESS_DENIED);
  EXPECT_TRUE(process_program(getpid()).empty());
}

// An ended child is seen, and left, until it is reaped; a running one is
// not seen.
TEST(ProcInfoTest, EndedChildWaitingToBeReaped) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    close(gate[1]);
    _exit(read(gate[0], &c, 1) == 0 ? 0 : 1);
  }
  close(gate[0]);
  EXPECT_FALSE(process_child_ended_unreaped());
  close(gate[1]);
  siginfo_t si = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_child_ended_unreaped());
  EXPECT_TRUE(process_child_ended_unreaped());
  platform_fail_next("process_child_ended_unreaped", ACCESS_DENIED);
  EXPECT_FALSE(process_child_ended_unreaped());
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(process_child_ended_unreaped());
}

TEST(ProcInfoTest, DescriptorsAreCloseOnExecInOneStep) {
  int fds[2];
  ASSERT_EQ(pipe_cloexec(fds, true), 0);
  for (int fd : fds) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
  }
  ASSERT_EQ(pipe_cloexec(fds, false), 0);
  EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  close(fds[0]);
  close(fds[1]);

  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr family{};
  family.sa_family = AF_UNIX;
  ASSERT_EQ(bind(listener, &family, sizeof(sa_family_t)), 0);  // an abstract address of its own
  ASSERT_EQ(listen(listener, 1), 0);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
  int accepted = accept_cloexec(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);
  close(accepted);
  close(client);

  platform_fail_next("pipe_cloexec", ACCESS_DENIED);
  EXPECT_EQ(pipe_cloexec(fds, false), -1);
  platform_fail_next("accept_cloexec", ACCESS_DENIED);
  EXPECT_EQ(accept_cloexec(listener, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EACCES);
  close(listener);
  platform_fail_next("thread_set_nice", ACCESS_DENIED);
  EXPECT_EQ(thread_set_nice(0), -1);
}

}  // namespace
}  // namespace ostrel
