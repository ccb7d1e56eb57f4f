// Test support for tests that build runtime sources into the test binary:
// the runtime's error number and heap stood in for. The error number is
// kept in g_test_errno; a Win32 error is stored as it is (ERROR_FILE_NOT_FOUND
// is ENOENT, 2, in both numberings). These are definitions: include this
// header in one source file of a binary only.
#pragma once

#include <cstdlib>

#include "platform/base/error.h"

namespace ostrel::zan {

int g_test_errno = 0;
void ZanSetErrnoFromLastError() { g_test_errno = static_cast<int>(GetLastError()); }

}  // namespace ostrel::zan

extern "C" {
void ZanSetErrno(int e) { ostrel::zan::g_test_errno = e; }
int ZanQueryErrno(void) { return ostrel::zan::g_test_errno; }
void* ZanMalloc(size_t size) { return malloc(size); }
void ZanFree(void* block) { free(block); }
}
