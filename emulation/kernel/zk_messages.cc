// The message texts of the event source "Zantrix Kernel" for the events of
// the kernel service; %1, %2, ... are the insertion strings (the last two
// of each event are the source module and line).
#include "emulation/kernel/zk_service.h"

namespace ostrel::zan {
namespace {

struct EventText {
  DWORD id;
  const char* text;
};

constexpr EventText kTexts[] = {
    {1000, "The Zantrix Kernel service is running. (%1, line %2)"},
    {0x400007D0u, "Reporting the service state failed in %1; the service stops. (%2, line %3)"},
    {0x400007D1u, "Start-up reached the permission groups; looking for the domain controller. (%1, line %2)"},
    {0x400007D2u, "Process %2 ended; its process-table slot %1 was cleaned up. (%3, line %4)"},
    {0x400007D3u, "Process %1 ended; it held no process-table slot. (%2, line %3)"},
    {0x400007D4u, "Process watcher %1 ends. (%2, line %3)"},
    {0x400007D5u, "Process %1 registered. (%2, line %3)"},
    {0x400007D6u, "Process %1 deregistered. (%2, line %3)"},
    {0x80000BB8u, "Process %2 died owning the global critical section %1; it was left on its behalf. (%3, line %4)"},
    {0x80000BBBu, "A wait of %1 in process %2 failed with error %3. (%4, line %5)"},
    {0x80000BBCu, "The kernel interface refused %1 from process %2 (argument %3). (%4, line %5)"},
    {0x80000BBDu, "Process %1 deregistered without being registered. (%2, line %3)"},
    {0x80000BBEu, "The kernel interface closed %1 caller(s) unanswered; the last of user %2, process %3: %4. (%5, line %6)"},
    {0x80000BC6u, "Process %1 still owns a global critical section after 20 seconds. (%2, line %3)"},
    {0x80000BC7u, "The global critical section %1 changed owner to %2 while the kernel waited. (%3, line %4)"},
    {0x80000BC8u, "The global critical section %1 had no owner but could not be entered; it was adjusted. (%2, line %3)"},
    {0xC0000FADu, "No process watcher could take process %1. (%2, line %3)"},
    {0xC0000FAFu, "Process %1 could not be opened for watching. (%2, line %3)"},
    {0xC0000FB0u, "Process %1 was already registered. (%2, line %3)"},
    {0xC0000FB2u, "A process watcher dropped watched handle %1 after failed waits. (%2, line %3)"},
    {0xC0000FB6u, "The trash entry %1 could not be taken over for its removal: error %2. (%3, line %4)"},
    {0xC0000FB7u, "The trash directory %1 could not be removed: error %2. (%3, line %4)"},
    {0xC0000FB8u, "The trash file %1 could not be deleted: error %2. (%3, line %4)"},
    {0xC0000FB9u, "The trash cleaner could not read the service account: error %1. (%2, line %3)"},
    {0xC0000FD3u, "Process %1 still runs owning a global critical section; the kernel keeps waiting. (%2, line %3)"},
};

}  // namespace

const char* ZanKernelEventText(DWORD event_id) {
  for (const EventText& t : kTexts)
    if (t.id == event_id) return t.text;
  return nullptr;
}

}  // namespace ostrel::zan
