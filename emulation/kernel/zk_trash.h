// The kernel service's trash cleaner: it empties the trash folder
// "X:\ZanTrash" of every drive C to Z, into which the runtime moves files
// that were unlinked while another process still held them.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace ostrel::zan {

// Test hook: "FIRST,PERIOD" in seconds (the first sweep after FIRST, then
// every PERIOD) in place of two minutes and an hour, read at start.
constexpr const char* kTrashSweepVariable = "ZANKEEPER_TRASH_SWEEP";
// The hook's value in milliseconds: false (the defaults stay) unless it is
// two decimal numbers of seconds, at most a day, the period not 0.
bool ZanTrashSweepTimes(const char* text, DWORD* first_ms, DWORD* period_ms);

// Starts the cleaner thread (ZanCleanTrash) at the lowest priority: 1, or
// 0 when it cannot be made.
int InitCleanTrsThread();
// The cleaner thread: the service account's SID first (event 0xC0000FB9
// and the thread ends when it cannot be read), then the sweeps for ever.
DWORD ZanCleanTrash(void* parameter);
// Empties one trash folder (Win32 path), keeping the folder; what fails is
// logged (0xC0000FB6 taking an entry over, 0xC0000FB7 removing a
// directory, 0xC0000FB8 deleting a file), entries still open elsewhere
// wait for the next sweep without an event. 0 when the folder is missing.
int deldirectory(const std::string& folder);
// The service account's SID (ProcOwner), filled from the process token.
bool InitProcOwner();
void FreeProcOwner();

}  // namespace ostrel::zan
