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
#include "emulation/kernel/zan_msq.h"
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

// A number in C syntax (decimal, 0x hex, 0 octal), possibly negative.
bool c_number(const char* text, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 0);
  if (errno || *end || end == text || v < -0x80000000LL || v > 0xFFFFFFFFLL) return false;
  *out = v;
  return true;
}

[[noreturn]] void stalled() {
  line("stalled");
  // Waits to be killed; bounded so that a forgotten tool still ends.
  for (int i = 0; i < 600; ++i) Sleep(1000);
  _exit(3);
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
  ZanRegisterMsqFamily();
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

  uint32_t as_uid = 0, as_gid = 0;
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    long long a[4] = {0, 0, 0, 0};
    // The message-queue commands and the number of their arguments.
    struct MsqCommand {
      const char* name;
      int args;
    };
    static const MsqCommand kMsqCommands[] = {{"msgget", 2}, {"msgsnd", 4}, {"msgrcv", 4}, {"msgstat", 1},
                                              {"msgqbytes", 2}, {"msgrm", 1}, {"as", 2}};
    int msq_args = -1;
    for (const auto& m : kMsqCommands)
      if (cmd == m.name) msq_args = m.args;
    bool has_arg = i + 1 < argc;
    try {
      if (msq_args >= 0) {
        bool good = i + msq_args < argc;
        for (int k = 0; good && k < msq_args; ++k)
          if (!(cmd == "msgsnd" && k == 2)) good = c_number(argv[i + 1 + k], &a[k]);
        const char* text = cmd == "msgsnd" && good ? argv[i + 3] : "";
        i += good ? msq_args : 0;
        int e = 0;
        if (!good) {
          err(EINVAL);
        } else if (cmd == "as") {
          as_uid = static_cast<uint32_t>(a[0]);
          as_gid = static_cast<uint32_t>(a[1]);
          line("ok");
        } else if (cmd == "msgget") {
          int id = kernel_msgget(static_cast<uint32_t>(a[0]), static_cast<int>(a[1]), as_uid, as_gid, &e);
          if (id < 0) err(static_cast<DWORD>(e));
          else line("ok " + std::to_string(id));
        } else if (cmd == "msgsnd") {
          int r = kernel_msgsnd(static_cast<int>(a[0]), static_cast<int32_t>(a[1]), text,
                                static_cast<int>(strlen(text)), static_cast<int>(a[3]), as_uid, as_gid, &e);
          if (r < 0) err(static_cast<DWORD>(e));
          else line("ok");
        } else if (cmd == "msgrcv") {
          std::string buffer(a[2] > 0 && a[2] < 65536 ? static_cast<size_t>(a[2]) : 0, '\0');
          int32_t type = 0;
          int n = kernel_msgrcv(static_cast<int>(a[0]), &type, buffer.data(), static_cast<int>(a[2]),
                                static_cast<int32_t>(a[1]), static_cast<int>(a[3]), as_uid, as_gid, &e);
          if (n < 0) err(static_cast<DWORD>(e));
          else line("ok " + std::to_string(type) + " " + buffer.substr(0, static_cast<size_t>(n)));
        } else if (cmd == "msgstat") {
          msqid_ds_view v{};
          if (kernel_msgctl(static_cast<int>(a[0]), kIpcStat, &v, as_uid, as_gid, &e) < 0) {
            err(static_cast<DWORD>(e));
          } else {
            char mode[16];
            snprintf(mode, sizeof mode, "%03o", v.mode);
            line("ok qnum=" + std::to_string(v.msg_qnum) + " cbytes=" + std::to_string(v.msg_cbytes) +
                 " qbytes=" + std::to_string(v.msg_qbytes) + " lspid=" + std::to_string(v.msg_lspid) +
                 " lrpid=" + std::to_string(v.msg_lrpid) + " mode=" + mode);
          }
        } else if (cmd == "msgqbytes") {
          msqid_ds_view v{};
          int id = static_cast<int>(a[0]);
          if (kernel_msgctl(id, kIpcStat, &v, 0, 0, &e) < 0) {
            err(static_cast<DWORD>(e));
          } else {
            v.msg_qbytes = static_cast<uint32_t>(a[1]);
            if (kernel_msgctl(id, kIpcSet, &v, as_uid, as_gid, &e) < 0) err(static_cast<DWORD>(e));
            else line("ok");
          }
        } else {
          if (kernel_msgctl(static_cast<int>(a[0]), kIpcRmid, nullptr, as_uid, as_gid, &e) < 0)
            err(static_cast<DWORD>(e));
          else line("ok");
        }
      } else if (cmd == "stall") {
        ZanSetMsqStallHook(stalled);
        line("ok");
      } else if (cmd == "section") {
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
