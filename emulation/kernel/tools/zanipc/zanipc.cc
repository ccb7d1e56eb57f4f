// The zanipc commands.
#include "emulation/kernel/tools/zanipc/zanipc.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_interface.h"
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

bool number(const char* text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || end == text || v < 0 || v > max) return false;
  *out = v;
  return true;
}

void rpc_line(RPC_STATUS s) {
  if (s == RPC_S_OK) line("ok");
  else err(static_cast<DWORD>(s));
}

// A child that holds the write end of a tree pipe, closes it after
// close_ms and ends after end_ms more; registered by this process with the
// read end. Its pid, or -1.
long start_tree_child(long close_ms, long end_ms) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    usleep(static_cast<useconds_t>(close_ms) * 1000);
    close(p[1]);
    usleep(static_cast<useconds_t>(end_ms) * 1000);
    _exit(0);
  }
  close(p[1]);
  if (child < 0) {
    close(p[0]);
    return -1;
  }
  RPC_STATUS s = KernelRegisterProcess(static_cast<DWORD>(child), GetCurrentProcessId(), p[0]);
  close(p[0]);
  if (s != RPC_S_OK) {
    kill(child, SIGKILL);
    SetLastError(static_cast<DWORD>(s));
    return -1;
  }
  return child;
}

// Takes a free open-file entry for descriptor slot d of this process; its
// index, or -1.
int take_fmap_entry(int slot) {
  if (slot < 0) return -1;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int found = -1;
  _PROCESS_TABLE& e = s->ProcessTable[slot];
  int d = 0;
  while (d < kMaxDescriptors && e.ZanFmOffsets[d] >= 0) ++d;
  for (int i = 0; i < kFileMaps && found < 0 && d < kMaxDescriptors; ++i) {
    if (s->ZanFm[i].ref_count != 0) continue;
    s->ZanFm[i].type = 1;
    s->ZanFm[i].slot = static_cast<int16_t>(slot);
    s->ZanFm[i].ref_count = 1;
    snprintf(s->ZanFm[i].path, sizeof s->ZanFm[i].path, "zanipc");
    e.ZanFmOffsets[d] = static_cast<int16_t>(i);
    if (e.MaxFmapUsed < static_cast<uint32_t>(d + 1)) e.MaxFmapUsed = static_cast<uint32_t>(d + 1);
    found = i;
  }
  ZanReleaseSharedMemoryAccess();
  return found;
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
  if (slot >= 0) {
    // No descriptor is open yet (the descriptor layer's start, played here).
    _SHARED_MEMORY* w = ZanRequestSharedMemoryAccess();
    for (int16_t& d : w->ProcessTable[slot].ZanFmOffsets) d = -1;
    w->ProcessTable[slot].MaxFmapUsed = 0;
    ZanReleaseSharedMemoryAccess();
  }
  // Registered with the kernel service, which cleans up after this process
  // should it die; without the service it goes on.
  RPC_STATUS registered = KernelRegisterProcess(static_cast<DWORD>(pid), static_cast<DWORD>(pid), -1);
  if (registered != RPC_S_OK)
    fprintf(stderr, "zanipc: not registered with the kernel service (RPC status %ld); going on\n",
            static_cast<long>(registered));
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
      } else if (cmd == "register" && has_arg) {
        long target;
        if (!number(argv[++i], 0x7FFFFFFF, &target)) err(EINVAL);
        else rpc_line(KernelRegisterProcess(static_cast<DWORD>(target), static_cast<DWORD>(pid), -1));
      } else if (cmd == "child" && i + 2 < argc) {
        long close_ms, end_ms;
        if (!number(argv[i + 1], 60000, &close_ms) || !number(argv[i + 2], 60000, &end_ms)) {
          err(EINVAL);
        } else {
          long child = start_tree_child(close_ms, end_ms);
          if (child < 0) err(GetLastError());
          else line("ok " + std::to_string(child));
        }
        i += 2;
      } else if (cmd == "closehandle" && has_arg) {
        long value;
        if (!number(argv[++i], 0x7FFFFFFF, &value)) err(EINVAL);
        else rpc_line(ZanCloseHandleInKernel(static_cast<DWORD>(value)));
      } else if (cmd == "shutdown") {
        rpc_line(KernelShutdown());
      } else if (cmd == "fmap") {
        int index = take_fmap_entry(slot);
        if (index < 0) err(ERROR_NOT_ENOUGH_QUOTA);
        else line("ok " + std::to_string(index));
      } else if (cmd == "refs" && has_arg) {
        long index;
        if (!number(argv[++i], kFileMaps - 1, &index)) {
          err(EINVAL);
        } else {
          _SHARED_MEMORY* w = ZanRequestSharedMemoryAccess();
          int32_t refs = w->ZanFm[index].ref_count;
          ZanReleaseSharedMemoryAccess();
          line("ok " + std::to_string(refs));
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
  if (slot >= 0) {
    // Open-file entries are dropped by their holder when it ends normally.
    uint32_t fds = std::min<uint32_t>(s->ProcessTable[slot].MaxFmapUsed, kMaxDescriptors);
    for (uint32_t d = 0; d < fds; ++d) ZanForceFreeFmapEntry(slot, static_cast<int>(d));
    ZanReleaseProcessTableEntry(slot, pid);
  }
  if (registered == RPC_S_OK) KernelDeregisterProcess(static_cast<DWORD>(pid));
  ZanTerminateSharedMemory();
  ShutdownEventSource();
  return 0;
}

}  // namespace ostrel::zan
