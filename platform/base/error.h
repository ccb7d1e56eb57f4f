// The calling thread's last error, and failures on demand for tests.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

DWORD GetLastError();
void SetLastError(DWORD code);

// Sets the thread's last error from a Linux errno value (mapped to the
// nearest Win32 code) and returns it.
DWORD set_last_error_from_errno(int err);

// Test seam: the next call of the named platform function (for example
// "CreateMutexA", "CreateFileA", "CreateThread") in this process fails with
// the given Win32 error instead of doing its work. Each armed failure fires
// once.
void platform_fail_next(const char* function, DWORD win32_error);
// A program that a test starts arms the failures that the variable
// OSTREL_TEST_FAIL_NEXT names as it loads: "Function:error,..." (errors in
// decimal); items without a name before their ':' are skipped.
struct PlatformFailure {
  std::string function;
  DWORD error;
};
std::vector<PlatformFailure> platform_fail_list(const std::string& text);
// Used inside the platform: true (and the last error set) when a failure was
// armed for this function.
bool platform_should_fail(const char* function);
// As platform_should_fail, for calls that report failure by errno: errno is
// set to the nearest value of the armed Win32 error.
bool platform_should_fail_errno(const char* function);

// Text of a system error code, as FormatMessageA gives it.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100u;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200u;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000u;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FFu;
DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     char* buffer, DWORD size, void* arguments);
// FormatMessageA fails with this code for a number that has no text.
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
// With FORMAT_MESSAGE_ALLOCATE_BUFFER the text is allocated; LocalFree frees it.
void* LocalFree(void* mem);

}  // namespace ostrel
