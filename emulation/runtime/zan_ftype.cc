// File types: the operation records that descriptor calls dispatch on, the
// shared name table AddInNames (the slot is the type number in every
// process), registration, finding a type by handle and by path, add-in
// libraries, the hooks that exec, exit and the process's end call on every
// type, and the runtime's handle-kind services.
#include <strings.h>

#include <atomic>
#include <cstring>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_child.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/decimal.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/files/filetypescope.h"
#include "platform/sync/handles.h"
#include "platform/process/library.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventCloseFailed = 0x80000BC0;
constexpr DWORD kEventTypeDisagrees = 0x80000BCE;
constexpr DWORD kEventMutexRecord = 0x400007F6;
constexpr int kBuiltinSlots = 13;

ZanFileTypeOperationsEx g_types[kFileTypes];
int g_slots_in_use = kBuiltinSlots;
bool g_com_loaded = false;
HANDLE g_blocking_events[2] OSTREL_FORK_STATE = {nullptr, nullptr};

const char* const kBuiltinNames[kBuiltinSlots] = {
    "Unused Entry", "Unused Entry", "Regular File", "Device", "Pipe", "Remote", "Fifo",
    "Socket", "Printer", "Clipboard", "DDE transaction", "Console", "Async Com Port"};

// The 21 NT object type names after the file types, from 13 on.
const char* const kKernelTypeNames[] = {"adapter", "Controller", "device", "Directory", "driver", "event",
                                        "EventPair", "file", "IoCompletion", "key", "mutant", "port",
                                        "process", "profile", "section", "Semaphore", "SymbolicLink",
                                        "thread", "timer", "token", "type"};

// The operations of the registration form in their order, as offsets of
// the extended form: everything but post-exec and the two lock hooks.
template <typename F>
void each_registration_operation(F f) {
  using E = ZanFileTypeOperationsEx;
  using R = ZanFileTypeOperations;
#define ZAN_OP(name) f(offsetof(E, name), offsetof(R, name), sizeof(E::name))
  ZAN_OP(claim); ZAN_OP(select); ZAN_OP(open); ZAN_OP(close); ZAN_OP(read); ZAN_OP(peek); ZAN_OP(write);
  ZAN_OP(ioctl); ZAN_OP(unlink); ZAN_OP(fcntl); ZAN_OP(mkdir); ZAN_OP(rmdir); ZAN_OP(chdir); ZAN_OP(stat);
  ZAN_OP(fstat); ZAN_OP(lseek); ZAN_OP(chmod); ZAN_OP(chown); ZAN_OP(pathconf); ZAN_OP(fpathconf);
  ZAN_OP(prefork); ZAN_OP(postfork); ZAN_OP(prefork_fd); ZAN_OP(postfork_fd); ZAN_OP(access);
  ZAN_OP(is_yours); ZAN_OP(open_from_handle); ZAN_OP(process_shutdown);
#undef ZAN_OP
}

// A name into a field of the shared table: cut to the field, always ended,
// the bytes after it left as they were.
template <size_t N>
void put_name(char (&field)[N], const char* name) {
  size_t n = strnlen(name, N - 1);
  memcpy(field, name, n);
  field[n] = '\0';
}

bool code_ok(const void* p) { return p && !IsBadCodePtr(p); }

// The type that a handle probes as, with the pipe rule of the diagnostic
// levels: pipes are not probed while the pipe-type switch is set.
int probed_type(HANDLE h, int expected) {
  if (expected == kTypePipe && ZanIsPipeTypeBugPresent()) return expected;
  return ZanQueryKernelHandleType(h);
}

}  // namespace

void ZanInitFileTypes(bool write_names) {
  if (!write_names) return;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  for (int t = 0; t < kBuiltinSlots; ++t) {
    put_name(s->AddInNames[t].AddInName, kBuiltinNames[t]);
    if (t >= kTypeDisk) s->AddInNames[t].ModuleName[0] = '\0';
  }
  ZanReleaseSharedMemoryAccess();
}

int ZanRegisterBuiltinFileTypes() {
  // The runtime's own types register by name; their operations come with
  // their own modules (the device files). Pipes and FIFOs bring
  // theirs.
  int ok = 1;
  if (ZanRegisterPipeType() < 0) ok = 0;
  if (ZanRegisterConsoleType() < 0) ok = 0;
  // Clipboard, printer and DDE transaction (zan_device.cc).
  if (!ZanRegisterDeviceTypes()) ok = 0;
  return ok;
}

const ZanFileTypeOperationsEx* ZanFileTypeRecord(int type) {
  return type >= 0 && type < kFileTypes ? &g_types[type] : nullptr;
}

int ZanFileTypeSlotsInUse() { return g_slots_in_use; }

int ZanProbeFileType(HANDLE handle) {
  // The probes and the host's answer below look at the descriptor once.
  FileTypeScope one_look;
  for (int t = g_slots_in_use - 1; t >= 0; --t) {
    auto yours = g_types[t].is_yours;
    if (code_ok(reinterpret_cast<const void*>(yours)) && yours(handle)) return t;
  }
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK: return kTypeDisk;
    case FILE_TYPE_CHAR: return kTypeChar;
    case FILE_TYPE_PIPE: return kTypePipe;
    case FILE_TYPE_REMOTE: return kTypeRemote;
    default: return kTypeUnknown;
  }
}

int ZanFindFileTypeForPath(const char* path) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int t = 0; t < kFileTypes; ++t) {
      auto claim = g_types[t].claim;
      if (code_ok(reinterpret_cast<const void*>(claim)) && claim(path)) return t;
    }
    // A COM-port path that no type claims loads the COM-port library once;
    // its attach registers the type.
    if (pass > 0 || g_com_loaded || !ZanIsComPortName(path)) break;
    g_com_loaded = true;
    if (!LoadLibraryA("ZanCOM.dll")) break;
  }
  return -1;
}

void ZanCallExecHandoverHooks() {
  ZanEnterFmapCriticalSection();
  for (int t = 0; t < g_slots_in_use; ++t)
    if (code_ok(reinterpret_cast<const void*>(g_types[t].postexec))) g_types[t].postexec();
  ZanLeaveFmapCriticalSection();
}

void ZanAcquireAllFileTypeLocks() {
  ZanEnterFmapCriticalSection();
  for (int t = 0; t < g_slots_in_use; ++t)
    if (code_ok(reinterpret_cast<const void*>(g_types[t].acquire_all))) g_types[t].acquire_all();
  ZanLeaveFmapCriticalSection();
}

void ZanReleaseAllFileTypeLocks() {
  ZanEnterFmapCriticalSection();
  for (int t = 0; t < g_slots_in_use; ++t)
    if (code_ok(reinterpret_cast<const void*>(g_types[t].release_all))) g_types[t].release_all();
  ZanLeaveFmapCriticalSection();
}

void ZanCallProcessShutdownHooks() {
  for (int t = 0; t < g_slots_in_use; ++t)
    if (code_ok(reinterpret_cast<const void*>(g_types[t].process_shutdown))) g_types[t].process_shutdown();
}

void ZanLoadFileTypeDlls() {
  for (ZanFileTypeOperationsEx& r : g_types) r.module = nullptr;
  bool needed[kFileTypes] = {};
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    if (ZanCachedEntry(fd, &e) && e.type < static_cast<uint32_t>(kFileTypes)) needed[e.type] = true;
  }
  bool loaded = false;
  // The writer mutex is taken once, at the first type needed, for all the
  // types' names.
  _SHARED_MEMORY* s = nullptr;
  for (int t = 0; t < kFileTypes; ++t) {
    if (!needed[t]) continue;
    if (!s) s = ZanRequestSharedMemoryAccess();
    char module[sizeof s->AddInNames[t].ModuleName];
    memcpy(module, s->AddInNames[t].ModuleName, sizeof module);
    module[sizeof module - 1] = '\0';
    if (module[0]) {
      // The library's attach registers its type again by name. Any
      // program, another user's too, may have named it: a library that
      // such a user could have put there or changed is not loaded.
      void* m = LoadLibraryCheckedA(module);
      if (m) {
        g_types[t].module = m;
        loaded = true;
      }
    }
  }
  if (s) ZanReleaseSharedMemoryAccess();
  // Standard descriptors that a loaded type claims are re-typed; a fork or
  // vfork child keeps its parent's descriptors as they are.
  if (loaded && !ZanIsForkedChild() && !ZanIsInVfork()) {
    bool retyped = false;
    for (int fd = 0; fd <= 2; ++fd) {
      ZAN_FILE_MAP e;
      if (!ZanGetFmapEntry(fd, 1, &e)) continue;
      HANDLE h = ZanHandleOf(e.handle);
      int t = ZanProbeFileType(h);
      bool same = t == static_cast<int>(e.type);
      _SHARED_MEMORY* shared = ZanRequestSharedMemoryAccess();
      bool alone = ZanSharedRefCount(shared, fd) <= 1;
      ZanReleaseSharedMemoryAccess();
      if (same || alone) {
        e.type = static_cast<uint32_t>(t);
        ZanSetFmapEntry(fd, &e);
      } else {
        // The entry is shared with other processes (the parent's among
        // them), whose descriptors keep their type: this one gets a
        // private entry of its own, carrying the same handle.
        ZanUnlockFmapEntry(fd);
        ZanFreeFmapEntry(fd);
        if (ZanAllocateSpecificFmapEntry(fd) < 0) continue;
        e.type = static_cast<uint32_t>(t);
        ZanSetFmapEntry(fd, &e);
      }
      // The type takes the handle over, once an earlier standard descriptor
      // changed its type also where this one kept its own.
      if (same && !retyped) continue;
      retyped = true;
      auto from_handle = g_types[t].open_from_handle;
      if (code_ok(reinterpret_cast<const void*>(from_handle))) from_handle(fd, h);
    }
  }
  if (ZanGetDiagnosticLevel() >= 1) VerifyFmapCache();
}

}  // namespace ostrel::zan

namespace ostrel::zan {
namespace {

// A record handed in from outside (an add-in's) is probed before it is
// read; the runtime's own records, made on its stack, are not.
int register_type(const void* record, int size, const char* dll_path, bool probe) {
  if (!record || (probe && IsBadReadPtr(record, sizeof(ZanFileTypeOperations)))) {
    ZanSetErrno(ZAN_EFAULT);
    return -1;
  }
  bool extended = size == static_cast<int>(sizeof(ZanFileTypeOperationsEx));
  if (!extended && size != static_cast<int>(sizeof(ZanFileTypeOperations))) {
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  if (extended && ((probe && IsBadReadPtr(record, sizeof(ZanFileTypeOperationsEx))) ||
                   static_cast<const ZanFileTypeOperationsEx*>(record)->size != sizeof(ZanFileTypeOperationsEx))) {
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  char name[20];
  memcpy(name, extended ? static_cast<const ZanFileTypeOperationsEx*>(record)->name
                        : static_cast<const ZanFileTypeOperations*>(record)->name,
         sizeof name);
  name[sizeof name - 1] = '\0';
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int type = -1, empty = -1;
  int limit = g_slots_in_use + 1 < kFileTypes ? g_slots_in_use + 1 : kFileTypes;
  for (int t = 0; t < limit; ++t) {
    if (strncmp(s->AddInNames[t].AddInName, name, sizeof name) == 0 && name[0]) {
      type = t;
      break;
    }
    if (empty < 0 && s->AddInNames[t].AddInName[0] == '\0') empty = t;
  }
  if (type < 0) type = empty;
  if (type < 0) {
    ZanReleaseSharedMemoryAccess();
    return -1;
  }
  ZanFileTypeOperationsEx& local = g_types[type];
  if (extended) {
    memcpy(&local, record, sizeof local);
    local.size = 0;
  } else {
    const auto* r = static_cast<const ZanFileTypeOperations*>(record);
    local = ZanFileTypeOperationsEx{};
    memcpy(local.name, r->name, sizeof local.name);
    local.module = r->module;
    each_registration_operation([&](size_t ext, size_t reg, size_t n) {
      memcpy(reinterpret_cast<char*>(&local) + ext, reinterpret_cast<const char*>(r) + reg, n);
    });
  }
  put_name(s->AddInNames[type].AddInName, name);
  if (dll_path) put_name(s->AddInNames[type].ModuleName, dll_path);
  if (g_slots_in_use < type + 1) g_slots_in_use = type + 1;
  ZanReleaseSharedMemoryAccess();
  return type;
}

}  // namespace

int ZanRegisterOwnFileType(const void* record, int size) { return register_type(record, size, nullptr, false); }

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanRegisterFileType(const void* record, int size, const char* dll_path) {
  return register_type(record, size, dll_path, true);
}

int ZanDeRegisterFileType(int type) {
  if (type < 0 || type >= kFileTypes) return 0;
  if (ZanIsProcessExiting()) return 1;
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    if (!ZanCachedEntry(fd, &e) || !e.InUseEvent || static_cast<int>(e.type) != type) continue;
    auto close_op = g_types[type].close;
    int r = code_ok(reinterpret_cast<const void*>(close_op)) ? close_op(fd) : zan_close(fd);
    if (r != 0) ZanReleaseOneFd(fd);
  }
  g_types[type] = ZanFileTypeOperationsEx{};
  return 1;
}

int ZanQueryFileType(int type, ZanFileTypeOperations* out) {
  if (type < 0 || type >= kFileTypes || type > g_slots_in_use || !out) return 0;
  const ZanFileTypeOperationsEx& local = g_types[type];
  *out = ZanFileTypeOperations{};
  memcpy(out->name, local.name, sizeof out->name);
  out->module = local.module;
  each_registration_operation([&](size_t ext, size_t reg, size_t n) {
    memcpy(reinterpret_cast<char*>(out) + reg, reinterpret_cast<const char*>(&local) + ext, n);
  });
  return 1;
}

int ZanQueryKernelHandleType(void* handle) {
  int t = ZanProbeFileType(handle);
  if (t != kTypeUnknown) return t;
  char name[64];
  if (!ZanQueryObjectTypeName(handle, name)) return kTypeUnknown;
  for (size_t i = 0; i < sizeof kKernelTypeNames / sizeof kKernelTypeNames[0]; ++i)
    if (strcasecmp(name, kKernelTypeNames[i]) == 0) return 13 + static_cast<int>(i);
  return kTypeUnknown;
}

int ZanCloseHandle(void* handle, int expected) {
  int level = ZanGetDiagnosticLevel();
  if (level >= 1) {
    int probed = probed_type(handle, expected);
    if (probed != expected) {
      ZAN_LOG_EVENT(kEventTypeDisagrees, kLogInt, probed, kLogInt, expected, kLogInt, static_cast<int>(g_pid));
      if (level >= 2) debug_break("ZanCloseHandle(%d), probed_type = %d, type = %d", static_cast<int>(handle_value(handle)), probed, expected);
      return 0;
    }
  }
  BOOL ok = CloseHandle(handle);
  if (!ok) {
    DWORD e = GetLastError();
    ZAN_LOG_EVENT(kEventCloseFailed, kLogInt, static_cast<int>(handle_value(handle)), kLogInt, static_cast<int>(e),
                  kLogInt, static_cast<int>(g_pid));
    SetLastError(e);
  }
  return ok;
}

int ZanIsValidWin32Handle(void* handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) ? 1 : 0;
}

void VerifyFmapCache(void) {
  int level = ZanGetDiagnosticLevel();
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    if (!ZanCachedEntry(fd, &e)) continue;
    int probed = probed_type(ZanHandleOf(e.handle), static_cast<int>(e.type));
    if (probed != static_cast<int>(e.type)) {
      ZAN_LOG_EVENT(kEventTypeDisagrees, kLogInt, probed, kLogInt, static_cast<int>(e.type), kLogInt,
                    static_cast<int>(g_pid));
      if (level >= 2) debug_break("VerifyFmapCache for %d probed_type %d expected_type %d \n", fd, probed, e.type);
    }
    DWORD flags = 0;
    GetHandleInformation(ZanHandleOf(e.InUseEvent), &flags);
    ZAN_LOG_EVENT(kEventMutexRecord, kLogInt, static_cast<int>(e.InUseEvent), kLogInt, fd, kLogInt,
                  static_cast<int>(flags & HANDLE_FLAG_INHERIT), kLogInt, static_cast<int>(g_pid));
  }
}

}  // extern "C"

namespace ostrel::zan {

// A fork child's events are named with its own pid.
int ZanRenewBlockingSocketEvents() {
  for (HANDLE& h : g_blocking_events) {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  return ZanCreateBlockingSocketEvents();
}

// The fork hooks of every type: the per-process one, then that of each
// open descriptor that has an in-use mutex (pre-fork) or is open
// (post-fork). After the copy a type whose module is no longer known is
// dropped first.
void ZanCallForkHooks(bool after) {
  if (after) {
    for (int t = 0; t < g_slots_in_use; ++t) {
      char name[260];
      if (g_types[t].module && GetModuleFileNameA(g_types[t].module, name, sizeof name) == 0)
        memset(&g_types[t], 0, sizeof g_types[t]);
    }
  }
  for (int t = 0; t < g_slots_in_use; ++t) {
    auto hook = after ? g_types[t].postfork : g_types[t].prefork;
    if (code_ok(reinterpret_cast<const void*>(hook))) hook();
  }
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    if (!ZanCachedEntry(fd, &e) || e.type >= static_cast<uint32_t>(kFileTypes)) continue;
    if (!after && !e.InUseEvent) continue;
    auto hook = after ? g_types[e.type].postfork_fd : g_types[e.type].prefork_fd;
    if (code_ok(reinterpret_cast<const void*>(hook))) hook(fd);
  }
}

}  // namespace ostrel::zan

extern "C" {

int ZanCreateBlockingSocketEvents(void) {
  for (int i = 0; i < 2; ++i) {
    if (g_blocking_events[i]) continue;
    // "ZanBlockingSocketEvent_<i + 1>_<pid>", written by hand: a fork
    // child makes these in its set-up, and the formatted-print code is
    // pages of the C library that nothing else there reaches.
    char name[64] = "ZanBlockingSocketEvent_";
    char* out = name + strlen(name);
    *out++ = static_cast<char>('1' + i);
    *out++ = '_';
    out = write_decimal(out, static_cast<unsigned>(g_pid));
    *out = '\0';
    g_blocking_events[i] = CreateEventA(nullptr, TRUE, FALSE, name);
  }
  return g_blocking_events[0] && g_blocking_events[1] ? 1 : 0;
}

void ZanPulseBlockingSocketEvent(void) {
  if (g_blocking_events[0]) PulseEvent(g_blocking_events[0]);
}

void ZanWaitBlockingSocketEvent(unsigned long milliseconds) {
  // The socket call sets the second event when it has returned control;
  // it is cleared for the next pulse.
  if (g_blocking_events[1] && WaitForSingleObject(g_blocking_events[1], static_cast<DWORD>(milliseconds)) ==
                                  WAIT_OBJECT_0)
    ResetEvent(g_blocking_events[1]);
}

void* ZanRegisterDescriptorHandle(int descriptor) {
  if (descriptor < 0) return nullptr;
  return handle_register_fd(descriptor, HandleKind::kFile, nullptr, nullptr);
}

int ZanHandleDescriptor(void* handle) { return handle_fd_of(handle); }

void ZanBlockingSocketStart(unsigned long long points[2]) {
  uint64_t interrupt = 0, pulse = 0;
  if (HANDLE h = ZanInterruptEvent()) GetEventSetCount(h, &interrupt);
  if (g_blocking_events[0]) GetEventSetCount(g_blocking_events[0], &pulse);
  points[0] = interrupt;
  points[1] = pulse;
}

int ZanBlockingSocketWait(unsigned long long points[2], unsigned long milliseconds) {
  // The signal's pulse and the blocking-socket pulse are counted, so one
  // that came between two slices is not lost.
  HANDLE interrupt = ZanInterruptEvent();
  if (interrupt) {
    WaitForEventSetAfter(interrupt, points[0], nullptr, static_cast<DWORD>(milliseconds));
  } else {
    Sleep(static_cast<DWORD>(milliseconds));
  }
  uint64_t now = 0;
  if (interrupt && GetEventSetCount(interrupt, &now) && now > points[0]) {
    ZanSetErrno(4);
    return -1;
  }
  if (g_blocking_events[0] && GetEventSetCount(g_blocking_events[0], &now) && now > points[1]) {
    // Pulsed: the blocking call gives up control and says so.
    if (g_blocking_events[1]) SetEvent(g_blocking_events[1]);
    return -3;
  }
  return -2;
}

}  // extern "C"
