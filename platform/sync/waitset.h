// Wait sets (sync_wait.cc).
#pragma once

#include "platform/base/types.h"

namespace ostrel {

// A wait set, for a thread that waits for any of nearly the same handles
// again and again (a watcher of many processes): the set keeps its watch of
// the processes among them from one wait to the next, so that a wait costs
// what changed since the last one, not the whole list. A wait in a set is
// WaitForMultipleObjects(count, handles, FALSE, milliseconds) in all it
// gives; the set follows the processes each wait names (those left out
// leave it then). A wait without kernel objects among its handles, or with
// threads or pseudo handles, waits as without a set and leaves it as it
// is. One thread waits in a set at a time. A null set waits without one.
struct WAIT_SET;
WAIT_SET* CreateWaitSet();
void CloseWaitSet(WAIT_SET* set);
DWORD WaitForMultipleObjectsInSet(WAIT_SET* set, DWORD count, const HANDLE* handles, DWORD milliseconds);

}  // namespace ostrel
