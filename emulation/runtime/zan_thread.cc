// The runtime's threads (each under the signal dispatcher, which the
// platform calls for every exception of every thread, and each with its
// signal record), the safe suspend and terminate of another thread, and the
// process-table queries.
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/base/largetable.h"
#include "platform/base/paths.h"
#include "platform/process/procinfo.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

struct StartRecord {
  ZanThreadRoutine routine;
  void* parameter;
};

DWORD thread_start(void* argument) {
  ZanRequireThreadRecord();
  auto* record = static_cast<StartRecord*>(argument);
  StartRecord copy = *record;
  ZanProcessFree(record);
  copy.routine(copy.parameter);
  ZanExitThread(0);
}

// A runtime thread: routine(parameter) under thread_start, started by
// create(record, &id), the platform's thread start.
template <class Create>
void* start_runtime_thread(ZanThreadRoutine routine, void* parameter, unsigned long* thread_id, Create create) {
  if (ZanIsProcessExiting()) return nullptr;
  auto* record = static_cast<StartRecord*>(ZanProcessMalloc(sizeof(StartRecord)));
  if (!record) {
    ZanSetErrno(ZAN_ENOMEM);
    return nullptr;
  }
  *record = {routine, parameter};
  DWORD id = 0;
  HANDLE h = create(record, &id);
  if (!h) {
    ZanProcessFree(record);
    return nullptr;
  }
  if (thread_id) *thread_id = id;
  return h;
}

// Every lock of the runtime in the fixed order (the IPC tables first); what
// runs in between sees no other thread inside any of them. The heaps are
// not taken: the platform never stops or ends a thread inside a heap's lock
// (a stop that comes there waits for its release), and its SuspendThread
// and TerminateThread take the handle table's lock, under which other
// threads allocate from these heaps (the runtime's malloc is the process's):
// a stop with the heaps held waited for a thread that waited for them.
void take_all_locks() { ZanTakeLocksForFork(); }

void release_all_locks() { ZanReleaseLocksAfterFork(); }

}  // namespace

// The heaps are not among them: the process copy takes them itself, after
// the platform's own locks, in the order in which those are held when a
// heap is used.
void ZanTakeLocksForFork() {
  ZanProtectIpcResources();
  ZanLockCRuntime();
  ZanEnterSignalLock();
  ZanEnterSecurityCriticalSection();
  ZanRequestSharedMemoryAccess();
  ZanProtectFileLockTables();
  ZanEnterFmapCriticalSection();
  ZanAcquireAllFileTypeLocks();
  ZanEnterRpcBindingCS();
}

void ZanReleaseLocksAfterFork() {
  ZanLeaveRpcBindingCS();
  ZanReleaseAllFileTypeLocks();
  ZanLeaveFmapCriticalSection();
  ZanReleaseFileLockTables();
  ZanReleaseSharedMemoryAccess();
  ZanLeaveSecurityCriticalSection();
  ZanLeaveSignalLock();
  ZanUnlockCRuntime();
  ZanReleaseIpcResources();
}

// The process-local ones that the copy took held, free again. The IPC
// tables' sections and the writer mutex are shared between processes: the
// parent, their owner, releases them.
void ZanRenewLocksInChild() {
  ZanRenewFamilyAttachInChild();
  ZanRenewCRuntimeLock();
  ZanRenewSignalLock();
  ZanInitializeSecurityCriticalSection();
  ZanInitFmapCriticalSection();
  ZanInitRpcBindingCS();
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

void* ZanCreateThread(void* security, size_t stack_size, ZanThreadRoutine routine, void* parameter,
                      unsigned long flags, unsigned long* thread_id) {
  return start_runtime_thread(routine, parameter, thread_id, [&](StartRecord* record, DWORD* id) {
    return CreateThread(static_cast<SECURITY_ATTRIBUTES*>(security), stack_size, thread_start, record,
                        static_cast<DWORD>(flags), id);
  });
}

}  // extern "C"

void* ostrel::zan::ZanCreateThreadOnWipedStack(ForkWipedStack* stack, ZanThreadRoutine routine, void* parameter,
                                               unsigned long* thread_id) {
  return start_runtime_thread(routine, parameter, thread_id, [&](StartRecord* record, DWORD* id) {
    return CreateThreadOnWipedStack(stack, thread_start, record, id);
  });
}

extern "C" {

void ZanExitThread(unsigned long code) {
  ZanFreeThreadRecord();
  ExitThread(static_cast<DWORD>(code));
}

int ZanSafeSuspendThread(void* thread) {
  take_all_locks();
  DWORD previous = SuspendThread(thread);
  release_all_locks();
  return previous == 0xFFFFFFFFu ? 0 : 1;
}

int ZanSafeTerminateThread(void* thread) {
  take_all_locks();
  BOOL ok = TerminateThread(thread, 255);
  // A thread inside one of the platform's locks ends once it has left it.
  if (ok) WaitForSingleObject(thread, 5000);
  Sleep(0);
  release_all_locks();
  return ok ? 1 : 0;
}

int ZanQueryZRProcesses(void) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  return s ? static_cast<int>(s->AttachedProcesses) : 0;
}

int ZanEnumZRProcesses(int* pids, int count) {
  if (count != kProcessSlots) return kProcessSlots;
  memset(pids, 0, sizeof(int) * kProcessSlots);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return 0;
  int live = 0;
  for (uint32_t i = 0; i < s->MaxProcessesUsed && i < static_cast<uint32_t>(kProcessSlots); ++i) {
    if (s->ProcessTable[i].Raise == 0) continue;
    pids[i] = s->ProcessTable[i].pid;
    ++live;
  }
  ZanReleaseSharedMemoryAccess();
  return live;
}

}  // extern "C"

namespace ostrel::zan {
namespace {

OSTREL_LARGE_TABLE char g_process_name[4096];

// The parent line of a dump: not emulated, emulated but unnamed, or named.
int print_parent(FILE* stream, const _PROCESS_TABLE& entry, const _PROCESS_TABLE* parent) {
  if (entry.ParentOffset == -1 || !parent) return fprintf(stream, "\tppid is not a Zantrix application\n");
  const char* name = ZanGetProcessName(parent->pid);
  if (!name) return fprintf(stream, "\tppid 1\n");
  return fprintf(stream, "\tppid %d %s\n", parent->pid, name);
}

// Copies of a slot's entry and its parent's, taken under the writer mutex.
bool copy_entries(int slot, _PROCESS_TABLE* entry, _PROCESS_TABLE* parent, bool* has_parent) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return false;
  *entry = s->ProcessTable[slot];
  *has_parent = entry->ParentOffset >= 0 && entry->ParentOffset < kProcessSlots;
  if (*has_parent) *parent = s->ProcessTable[entry->ParentOffset];
  ZanReleaseSharedMemoryAccess();
  return true;
}

}  // namespace
}  // namespace ostrel::zan

extern "C" {

const char* ZanGetProcessName(int pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return nullptr;
  const char* name = ZanReadProcessImageName(process);
  CloseHandle(process);
  if (!name) return nullptr;
  snprintf(g_process_name, sizeof g_process_name, "%s", name);
  return g_process_name;
}

int ZanDumpBasicProcessInformation(FILE* stream, int slot, int with_parent) {
  if (!stream || slot < 0 || slot >= kProcessSlots) return 0;
  OSTREL_LARGE_TABLE static _PROCESS_TABLE entry, parent;
  bool has_parent = false;
  if (!copy_entries(slot, &entry, &parent, &has_parent)) return 0;
  const char* name = ZanGetProcessName(entry.pid);
  int result = name ? fprintf(stream, "%d %s\n", entry.pid, name)
                    : fprintf(stream, "%d (Unable to determine program name)\n", entry.pid);
  if (with_parent) result = print_parent(stream, entry, has_parent ? &parent : nullptr);
  return result;
}

int ZanDumpProcessTableEntry(FILE* stream, int slot) {
  if (!stream || slot < 0 || slot >= kProcessSlots) return 0;
  OSTREL_LARGE_TABLE static _PROCESS_TABLE entry, parent;
  OSTREL_LARGE_TABLE static ZAN_FILE_MAP files[kFileMaps];
  bool has_parent = false;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return 0;
  memcpy(files, s->ZanFm, sizeof files);
  ZanReleaseSharedMemoryAccess();
  if (!copy_entries(slot, &entry, &parent, &has_parent)) return 0;
  const char* name = ZanGetProcessName(entry.pid);
  if (name) {
    fprintf(stream, "Process %d, program %s\n", entry.pid, name);
  } else {
    fprintf(stream, "Process %d (Unable to determine program name)\n", entry.pid);
  }
  print_parent(stream, entry, has_parent ? &parent : nullptr);
  const Process_Security_Information& ids = entry.SecurityInformation;
  fprintf(stream, "\tuid = %u euid = %u\n", ids.uid, ids.euid);
  fprintf(stream, "\tgid = %u egid = %u\n", ids.gid, ids.egid);
  fprintf(stream, "\tCurrent umask is 0x%x\n", entry.ZanUmask);
  fprintf(stream, "\tProcess uses a umask of %03o\n", entry.ZanUmask);
  uint32_t used = entry.MaxFmapUsed < static_cast<uint32_t>(kMaxDescriptors) ? entry.MaxFmapUsed : kMaxDescriptors;
  int open = 0;
  for (uint32_t d = 0; d < used; ++d)
    if (entry.ZanFmOffsets[d] != -1) ++open;
  fprintf(stream, "\tProcess has %d open files\n", open);
  for (uint32_t d = 0; d < used; ++d) {
    int index = entry.ZanFmOffsets[d];
    if (index < 0 || index >= kFileMaps) continue;
    const ZAN_FILE_MAP& f = files[index];
    fprintf(stream, "\t\tDescriptor %u (references %d)\n", d, f.ref_count);
    // The names of the built-in types come with the file-type table.
    fprintf(stream, "\t\t\tType     - %u (Add in)\n", f.type);
    if (f.type == 2 && f.path[0]) fprintf(stream, "\t\t\tFile name - %.260s\n", f.path);
    fprintf(stream, "\t\t\tFlags    - 0x%x\n", f.fd_flags);
    fprintf(stream, "\t\t\tValue    - 0x%x\n", static_cast<unsigned>(f.fl_values));
    const struct {
      const char* label;
      uint32_t when;
    } times[] = {{"Created ", f.ctime}, {"Modified", f.mtime}, {"Accessed", f.atime}};
    for (const auto& t : times) {
      if (!t.when) continue;
      time_t when = static_cast<time_t>(t.when);
      char text[32];
      fprintf(stream, "\t\t\t%s - %s", t.label, ctime_r(&when, text));
    }
  }
  fprintf(stream, "\tSignal table:\n");
  for (int sig = 1; sig < kSignals; ++sig) {
    uint32_t handler = entry.signal_table[sig].handler;
    if (handler == 1) {
      fprintf(stream, "\t\t%s is ignored\n", kSignalNames[sig]);
    } else if (handler == 0 || handler == 0xFFFFFFFFu) {
      fprintf(stream, "\t\t%s is defaulted\n", kSignalNames[sig]);
    } else {
      fprintf(stream, "\t\t%s causes call to 0x%x\n", kSignalNames[sig], handler);
    }
  }
  fprintf(stream, "\n");
  return fflush(stream);
}

void ZanEnumerateGlobalCriticalSections(void) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (!s) return;
  EnumerateGlobalCriticalSection(&s->SemIdCsGlobalPortion);
  EnumerateGlobalCriticalSection(&s->MsqIdCsGlobalPortion);
  EnumerateGlobalCriticalSection(&s->ShmIdCsGlobalPortion);
  EnumerateGlobalCriticalSection(&s->LockNodeCsGlobalPortion);
  EnumerateGlobalCriticalSection(&s->WaitNodeCsGlobalPortion);
}

// A file time (100 ns since 1601, UTC) as the local time it shows, turned
// into a UNIX time by mktime, which decides daylight saving.
int ZanFileTimeToUnixTime(const void* file_time, time_t* out) {
  if (!file_time || !out) return 0;
  uint64_t units = 0;
  memcpy(&units, file_time, sizeof units);
  constexpr uint64_t kEpochUnits = 116444736000000000ull;
  if (units < kEpochUnits) return 0;
  time_t utc = static_cast<time_t>((units - kEpochUnits) / 10000000ull);
  // The local clock's present offset from UTC, as the local file time uses.
  time_t now = time(nullptr);
  struct tm local_now, shown;
  if (!localtime_r(&now, &local_now)) return 0;
  time_t local = utc + local_now.tm_gmtoff;
  if (!gmtime_r(&local, &shown)) return 0;
  shown.tm_isdst = -1;
  time_t result = mktime(&shown);
  if (result == static_cast<time_t>(-1)) return 0;
  *out = result;
  return 1;
}

// A duration in 100 ns units as ticks of 1/60 s: each 32-bit half is
// converted in double precision and truncated on its own, so a duration
// with a high half can count a tick less than its exact value.
long ZanFileTimeToTicks(const void* file_time) {
  if (!file_time) return 0;
  uint64_t units = 0;
  memcpy(&units, file_time, sizeof units);
  double low = static_cast<double>(units & 0xFFFFFFFFu);
  double high = static_cast<double>(units >> 32);
  return static_cast<long>(low * 60.0 / 1e7) + static_cast<long>(high * 4294967296.0 / 1e7 * 60.0);
}

}  // extern "C"
