// popen, pclose and system: a command line run by the shell as a child of
// the spawn engine, reaped with waitpid.
//
// The shell is always "/bin/sh" of the current drive with "-c", as on
// UNIX: SHELL and COMSPEC are not asked, so whoever sets a program's
// environment does not choose what runs its command lines.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "emulation/runtime/zan_child.h"
#include "emulation/runtime/zan_env.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/largetable.h"
#include "platform/process/exception.h"

extern "C" {
int zan_pipe(int* fds);
FILE* zan_fdopen(int fd, const char* mode);
int zan_fclose(FILE* stream);
int zan_fileno(FILE* stream);
uintptr_t zan_signal(int s, uintptr_t disposition);
int zan_sigaction(int s, const ostrel::zan::ZanProgramAction* act, ostrel::zan::ZanProgramAction* oact);
}

namespace ostrel::zan {
namespace {

constexpr int ZAN_SIGINT = 2, ZAN_SIGQUIT = 3, ZAN_SIGCHLD = 18;
constexpr int kFdLimit = 1000;
constexpr const char* kShell = kZanShell;
constexpr const char* kShellOption = "-c";

// The child of each descriptor that is a popen stream, 0 for none.
OSTREL_LARGE_TABLE int g_popen_pid[kFdLimit];

// Starts the shell with the command; its pid or -1 with errno (ENOENT when
// there is no shell).
int start_shell(const char* command) {
  char win32[272];
  if (!ZanPathToWin32(kShell, win32, 0)) {
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  return ZanForkExeclp(kShell, kShell, kShellOption, command, static_cast<const char*>(nullptr));
}

// waitpid of the child, again after a handled signal.
int wait_for(int pid, int* status) {
  for (;;) {
    int r = zan_waitpid(pid, status, 0);
    if (r != -1 || ZanQueryErrno() != ZAN_EINTR) return r;
  }
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

FILE* zan_popen(const char* command, const char* mode) {
  // The last 'r' or 'w' decides.
  int child_fd = -1;
  if (mode && !IsBadStringPtrA(mode, 16))
    for (const char* m = mode; *m; ++m) {
      if (*m == 'r') child_fd = 1;
      if (*m == 'w') child_fd = 0;
    }
  if (child_fd < 0 || !command || IsBadStringPtrA(command, 1u << 20)) {
    ZanSetErrno(ZAN_EINVAL);
    return nullptr;
  }
  int fds[2];
  if (zan_pipe(fds) != 0) return nullptr;
  int parent_end = child_fd == 1 ? fds[0] : fds[1];
  int child_end = child_fd == 1 ? fds[1] : fds[0];
  int saved = zan_dup(child_fd);
  if (saved >= 0) zan_fcntl(saved, 2, 1);
  zan_dup2(child_end, child_fd);
  zan_close(child_end);
  zan_fcntl(parent_end, 2, 1);
  int pid = start_shell(command);
  int error = ZanQueryErrno();
  if (saved >= 0) {
    zan_dup2(saved, child_fd);
    zan_close(saved);
  } else {
    zan_close(child_fd);
  }
  if (pid <= 0) {
    zan_close(parent_end);
    ZanSetErrno(error);
    return nullptr;
  }
  // The stream goes the pipe's way, whatever else the mode holds.
  FILE* stream = zan_fdopen(parent_end, child_fd == 1 ? "r" : "w");
  if (!stream) {
    error = ZanQueryErrno();
    zan_close(parent_end);
    int status;
    wait_for(pid, &status);
    ZanSetErrno(error);
    return nullptr;
  }
  if (parent_end < kFdLimit) g_popen_pid[parent_end] = pid;
  return stream;
}

int zan_pclose(FILE* stream) {
  int fd = stream ? zan_fileno(stream) : -1;
  if (fd < 0 || fd >= kFdLimit || g_popen_pid[fd] == 0) return -1;
  int pid = g_popen_pid[fd];
  g_popen_pid[fd] = 0;
  zan_fclose(stream);
  int status = 0;
  return wait_for(pid, &status) == -1 ? -1 : status;
}

int zan_system(const char* command) {
  if (!command) return fail(ZAN_EFAULT);
  // A call that succeeds leaves errno as the caller had it: the shell's look-up
  // and the wait set it on the way even when all goes well. The caller's is
  // the program's own variable, which it may have set since the runtime
  // last did.
  int caller_errno = errno;
  ZanProgramAction ignore = {1, 0, 0}, old_int = {}, old_quit = {};
  zan_sigaction(ZAN_SIGINT, &ignore, &old_int);
  zan_sigaction(ZAN_SIGQUIT, &ignore, &old_quit);
  uintptr_t old_child = zan_signal(ZAN_SIGCHLD, 0);
  int result;
  int error = caller_errno;
  int pid = start_shell(command);
  if (pid <= 0) {
    result = 127;
    error = ZanQueryErrno();
  } else {
    int status = 0;
    if (wait_for(pid, &status) == -1) {
      result = -1;
      error = ZanQueryErrno();
    } else if (status & 0x7F) {
      // An end by a signal is the shell's 128 + its number, not success.
      result = 128 + (status & 0x7F);
    } else {
      result = (status >> 8) & 0xFF;
    }
  }
  zan_sigaction(ZAN_SIGINT, &old_int, nullptr);
  zan_sigaction(ZAN_SIGQUIT, &old_quit, nullptr);
  zan_signal(ZAN_SIGCHLD, old_child);
  ZanSetErrno(error);
  return result;
}

}  // extern "C"
