// The failure return of the runtime's calls that answer -1 with errno set.
#pragma once

#include "emulation/runtime/include/zan.h"
#include "emulation/runtime/zan_runtime.h"

namespace ostrel::zan {

// Sets errno to e and returns -1.
inline int fail(int e) {
  ZanSetErrno(e);
  return -1;
}

// Sets errno from the thread's last platform error and returns -1.
inline int fail_from_last_error() {
  ZanSetErrnoFromLastError();
  return -1;
}

}  // namespace ostrel::zan
