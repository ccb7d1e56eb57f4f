// Random bytes from the system's generator, for names and values that must
// not be guessed.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

// Fills buffer with length random bytes; FALSE with the last error when
// the generator cannot be read.
BOOL RtlGenRandom(void* buffer, DWORD length);

}  // namespace ostrel
