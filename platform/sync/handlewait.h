// A wait over descriptor-backed handles (pipe ends, named pipes, sockets)
// together with one kernel object, typically a semaphore that another
// thread releases to end the wait early. The handles are polled through
// their host descriptors; the object is looked at between slices of at
// most a few milliseconds, so its release ends the wait soon after.
#pragma once

#include <cstdint>

#include "platform/sync/readyset.h"
#include "platform/base/types.h"

namespace ostrel {

struct HANDLE_READINESS {
  HANDLE handle;
  uint32_t wanted;  // READY_IN and/or READY_OUT
  uint32_t ready;   // set by the wait: READY_IN, READY_OUT, READY_ERR, READY_HUP
};

// Waits up to ms milliseconds (INFINITE: no limit) until one of the handles
// is ready as wanted (a hang-up or error counts as ready for either), or the
// object (may be null) is signalled. Returns WAIT_OBJECT_0 when the object
// ended the wait (a semaphore count or auto-reset event is consumed, as a
// wait on it does), WAIT_OBJECT_0 + 1 when handles are ready (their ready
// fields tell which), WAIT_TIMEOUT, or WAIT_FAILED with the last error
// (ERROR_INVALID_HANDLE for a handle without a descriptor). Honours
// platform_fail_next as "WaitForHandlesOrObject".
DWORD WaitForHandlesOrObject(HANDLE_READINESS* items, DWORD count, HANDLE object, DWORD ms);
// The same over host descriptors (fds[i] for items[i]; the handle fields
// are not used), for callers that hold a descriptor without a handle.
DWORD WaitForDescriptorsOrObject(const int* fds, HANDLE_READINESS* items, DWORD count, HANDLE object, DWORD ms);

}  // namespace ostrel
