// The terminal control calls: ioctl, which hands a request to the
// descriptor's file type, and the calls built on it (isatty, ttyname,
// tcgetattr and the rest); the terminal's process group; ctermid.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zc_interface.h"
#include "emulation/runtime/include/sys/ioctl.h"
#include "emulation/runtime/include/termios.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/process/exception.h"

extern "C" int zan_getpgrp(void);
extern "C" int zan_isatty(int fd);
extern "C" int zan_setpgid(int pid, int pgid);

namespace ostrel::zan {
namespace {

constexpr char kTerminalName[] = "/dev/tty";

// The descriptor check that every call but ctermid and the record calls
// makes first: -1 (EBADF) for a descriptor that is not open.
bool valid(int fd) { return ZanIsValidHandle(fd) != 0; }

int request(int fd, int code, void* argument, intptr_t more = 0) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  const ZanFileTypeOperationsEx* ops = ZanFileTypeRecord(static_cast<int>(e.type));
  auto op = ops ? ops->ioctl : nullptr;
  if (!op || IsBadCodePtr(reinterpret_cast<const void*>(op))) return fail(ZAN_ENOSYS);
  return op(fd, code, argument, more);
}

void* word(intptr_t value) { return reinterpret_cast<void*>(value); }

// A terminal the process reaches through its console connection.
bool connected_terminal(int fd) {
  if (!zan_isatty(fd)) return false;
  uint32_t pipe = ZanGetConsolePipeHandle(0);
  if (pipe == kNoHandle || pipe == 0) {
    ZanSetErrno(ZAN_ENOTTY);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int zan_ioctl(int fd, int code, ...) {
  if (!valid(fd)) return -1;
  va_list args;
  va_start(args, code);
  // The two words after the request; a request that takes fewer leaves
  // the rest unread by its type.
  void* argument = va_arg(args, void*);
  intptr_t more = va_arg(args, intptr_t);
  va_end(args);
  return request(fd, code, argument, more);
}

int zan_isatty(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  struct termios t;
  if (request(fd, TCGETS, &t) == 0) return 1;
  ZanSetErrno(ZAN_ENOTTY);
  return 0;
}

char* zan_ctermid(char* buffer) {
  if (!buffer) return const_cast<char*>(kTerminalName);
  memcpy(buffer, kTerminalName, sizeof kTerminalName);
  return buffer;
}

// The terminal by the caller's process group, a name the console type
// claims.
char* zan_ttyname(int fd) {
  static char name[32];
  if (!valid(fd) || !zan_isatty(fd)) return nullptr;
  snprintf(name, sizeof name, "%s/%d", kTerminalName, zan_getpgrp());
  return name;
}

int zan_tcgetpgrp(int fd) {
  if (!valid(fd)) return -1;
  if (!connected_terminal(fd)) return fail(ZAN_ENOTTY);
  return zan_getpgrp();
}

// Only the caller's own pid may become the terminal's group, and the
// caller's whole current group moves into it.
int zan_tcsetpgrp(int fd, int group) {
  if (!valid(fd)) return -1;
  if (!connected_terminal(fd)) return fail(ZAN_ENOTTY);
  if (group != static_cast<int>(g_pid)) return fail(ZAN_EPERM);
  int current = zan_getpgrp();
  if (current < 0) return -1;
  // A group already the terminal's has nothing to move (setpgid would
  // refuse members that are not the caller's children).
  if (current == group) return 0;
  int members[kProcessSlots];
  int n = 0;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return fail(ZAN_ESRCH);
  uint32_t used = s->MaxProcessesUsed < static_cast<uint32_t>(kProcessSlots) ? s->MaxProcessesUsed : kProcessSlots;
  for (uint32_t i = 0; i < used; ++i) {
    const _PROCESS_TABLE& e = s->ProcessTable[i];
    if (e.Raise != 0 && e.pgroup == current) members[n++] = e.pid;
  }
  ZanReleaseSharedMemoryAccess();
  int result = 0;
  for (int i = 0; i < n; ++i) {
    int r = zan_setpgid(members[i], group);
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

int zan_tcgetattr(int fd, struct termios* t) {
  if (!valid(fd)) return -1;
  if (IsBadWritePtr(t, sizeof *t)) return fail(ZAN_EFAULT);
  return request(fd, TCGETS, t);
}

int zan_tcsetattr(int fd, int when, const struct termios* t) {
  if (!valid(fd)) return -1;
  if (IsBadReadPtr(t, sizeof *t)) return fail(ZAN_EFAULT);
  if (when < TCSANOW || when > TCSAFLUSH) return fail(ZAN_EINVAL);
  return request(fd, TCSETS + when, const_cast<struct termios*>(t));
}

int zan_tcsendbreak(int fd, int duration) {
  if (!valid(fd)) return -1;
  return request(fd, TCSBRK, word(duration), kBreakNap);
}

int zan_tcdrain(int fd) {
  if (!valid(fd)) return -1;
  return request(fd, TCSBRK, word(0), kBreakDrain);
}

int zan_tcflow(int fd, int action) {
  if (!valid(fd)) return -1;
  return request(fd, TCXONC, word(action));
}

int zan_tcflush(int fd, int queue) {
  if (!valid(fd)) return -1;
  return request(fd, TCFLSH, word(queue));
}

int zan___tcgetscrsize(int fd, struct winsize* size) {
  if (!valid(fd)) return -1;
  return request(fd, TIOCGWINSZ, size);
}

int zan___tcsetscrsize(int fd, const struct winsize* size) {
  if (!valid(fd)) return -1;
  return request(fd, static_cast<int>(TIOCSWINSZ), const_cast<struct winsize*>(size));
}

}  // extern "C"
