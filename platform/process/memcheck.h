// Copies between this process's own buffers that report a bad address
// instead of faulting: the memory of a caller that may pass any pointer.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD ERROR_NOACCESS = 998;

// Copies n bytes; FALSE with ERROR_NOACCESS when either range is not
// accessible (the destination may then be partly written).
BOOL CopyMemoryChecked(void* destination, const void* source, size_t n);

}  // namespace ostrel
