// The zanipc commands.
#include "emulation/kernel/tools/zanipc/zanipc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace ostrel::zan {
namespace {

_GLOBAL_LOCAL_CRITICAL_SECTION g_sections[kGlobalSections];
bool g_attached[kGlobalSections];

void line(const std::string& text) {
  fputs((text + "\n").c_str(), stdout);
  fflush(stdout);
}

void err(DWORD code) { line("err " + std::to_string(code)); }

// The attached section of a name; null (last error set) for another name.
_GLOBAL_LOCAL_CRITICAL_SECTION* section_of(const char* name) {
  int id = GetGlobalCriticalSectionId(name);
  if (id < 0) {
    // Logs the refusal of the name.
    _GLOBAL_LOCAL_CRITICAL_SECTION unused;
    AttachToGlobalCriticalSection(&unused, nullptr, name);
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!g_attached[id]) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  return &g_sections[id];
}

bool owned_here(_GLOBAL_LOCAL_CRITICAL_SECTION* local) {
  return local->GlobalPortion->OwningProcess == GetCurrentProcessId() &&
         local->GlobalPortion->OwningThread == GetCurrentThreadId();
}

}  // namespace

int zanipc_main(int argc, char** argv) {
  SetPanicType(kPanicMessageBox, "Zantrix DLL");
  InitializeEventSource("Zantrix DLL");
  int created = 0;
  ZanInitSharedMemory(&created);
  int taken_over = 0;
  int pid = static_cast<int>(GetCurrentProcessId());
  int slot = ZanAllocateProcessTableEntry(pid, 0, &taken_over, 1);
  OurProcessTableEntry = slot;
  if (!ZanInitSharedResources(created)) panic("IPC and File locking resources failed to initialize\n");
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  for (int id = 0; id < kGlobalSections; ++id)
    g_attached[id] = AttachToGlobalCriticalSection(&g_sections[id], ZanGlobalPortionOf(s, id), kSectionNames[id]);

  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    bool has_arg = i + 1 < argc;
    try {
      if (cmd == "section") {
        line("ok " + std::to_string(ZanSharedMemorySize()) + " " + std::to_string(created));
      } else if (cmd == "slot") {
        if (slot < 0) err(ERROR_NOT_ENOUGH_QUOTA);
        else line("ok " + std::to_string(slot));
      } else if (cmd == "ptab") {
        std::string text = "ok";
        _SHARED_MEMORY* w = ZanRequestSharedMemoryAccess();
        for (uint32_t k = 0; k < w->MaxProcessesUsed && k < static_cast<uint32_t>(kProcessSlots); ++k)
          if (w->ProcessTable[k].Raise != 0)
            text += " " + std::to_string(k) + ":" + std::to_string(w->ProcessTable[k].pid);
        ZanReleaseSharedMemoryAccess();
        line(text);
      } else if ((cmd == "enter" || cmd == "leave" || cmd == "owner") && has_arg) {
        _GLOBAL_LOCAL_CRITICAL_SECTION* local = section_of(argv[++i]);
        if (!local) {
          err(GetLastError());
        } else if (cmd == "enter") {
          EnterGlobalCriticalSection(local);
          line("ok");
        } else if (cmd == "leave") {
          if (!owned_here(local)) {
            err(ERROR_NOT_OWNER);
          } else {
            LeaveGlobalCriticalSection(local);
            line("ok");
          }
        } else {
          line("ok " + std::to_string(WhoOwnsCriticalSection(local->GlobalPortion)));
        }
      } else if (cmd == "sleep" && has_arg) {
        char* end = nullptr;
        errno = 0;
        long seconds = strtol(argv[++i], &end, 10);
        if (errno || *end || end == argv[i] || seconds < 0 || seconds > 3600) {
          err(EINVAL);
        } else {
          Sleep(static_cast<DWORD>(seconds) * 1000);
          line("ok");
        }
      } else {
        err(EINVAL);
      }
    } catch (const ZanWaitFailed& failure) {
      err(failure.error);
    }
  }

  // Sections still held are left before the slot goes.
  for (int id = 0; id < kGlobalSections; ++id) {
    if (!g_attached[id]) continue;
    while (owned_here(&g_sections[id])) LeaveGlobalCriticalSection(&g_sections[id]);
    DetachFromGlobalCriticalSection(&g_sections[id]);
  }
  if (slot >= 0) ZanReleaseProcessTableEntry(slot, pid);
  ZanTerminateSharedMemory();
  ShutdownEventSource();
  return 0;
}

}  // namespace ostrel::zan
