// The System V IPC calls of emulated programs: ftok, the message-queue and
// semaphore calls, the information calls of a tool that lists the IPC
// objects, and the operations that take, give back and tidy every IPC
// table's section around a thread's suspension and the process's end.
//
// Each call hands the caller's ids and pid to the IPC library that the
// runtime carries (the kernel service's own code, run here on the shared
// section) and turns the library's error into errno. The programs' records
// (include/sys) have x86_64 widths; they are converted to and from the
// library's records here, every one of the caller's buffers read or written
// through the checked copy.
#include <cstdarg>
#include <climits>
#include <cstring>

#include "emulation/kernel/zan_flock.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_sem.h"
#include "emulation/kernel/zan_shm.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_ipcrec.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/process/memcheck.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr unsigned long kFileReadAttributes = 0x80;
constexpr unsigned long kShareAll = 7;
constexpr unsigned long kOpenForAnyFile = 0x20 | 0x4000;  // synchronous, for backup (directories too)

int fail(int code) {
  ZanSetErrno(code);
  return -1;
}

// The library's result, its error out-parameter read after the call.
int result_of(int r, const int& error) { return r < 0 ? fail(error) : r; }

// The status of a queue into the caller's record: 0 or 14. The pointer and
// spare fields the caller holds stay as they are.
int put_msq_record(ZanMsqidDs* buffer, const msqid_ds_view& v) {
  ZanMsqidDs d{};
  if (!CopyMemoryChecked(&d, buffer, sizeof d)) return ZAN_EFAULT;
  ZanSetIpcPermRecord(&d.msg_perm, v.uid, v.gid, v.cuid, v.cgid, v.mode, v.seq, v.key);
  d.msg_cbytes = v.msg_cbytes;
  d.msg_qnum = v.msg_qnum;
  d.msg_qbytes = v.msg_qbytes;
  d.msg_lspid = v.msg_lspid;
  d.msg_lrpid = v.msg_lrpid;
  d.msg_stime = v.msg_stime;
  d.msg_rtime = v.msg_rtime;
  d.msg_ctime = v.msg_ctime;
  return CopyMemoryChecked(buffer, &d, sizeof d) ? 0 : ZAN_EFAULT;
}

semid_ds_view sem_view_of(const ZanSemidDs& d) {
  semid_ds_view v{};
  v.uid = d.sem_perm.uid;
  v.gid = d.sem_perm.gid;
  v.cuid = d.sem_perm.cuid;
  v.cgid = d.sem_perm.cgid;
  v.mode = d.sem_perm.mode;
  v.seq = d.sem_perm.seq;
  v.key = static_cast<uint32_t>(d.sem_perm.key);
  v.sem_nsems = d.sem_nsems;
  v.sem_otime = static_cast<int32_t>(d.sem_otime);
  v.sem_ctime = static_cast<int32_t>(d.sem_ctime);
  v.sem_base = reinterpret_cast<sem_view*>(d.sem_base);
  return v;
}

void put_sem_fields(ZanSemidDs* d, const semid_ds_view& v) {
  ZanSetIpcPermRecord(&d->sem_perm, v.uid, v.gid, v.cuid, v.cgid, v.mode, v.seq, v.key);
  d->sem_base = reinterpret_cast<ZanSemRecord*>(v.sem_base);
  d->sem_nsems = v.sem_nsems;
  d->sem_otime = v.sem_otime;
  d->sem_ctime = v.sem_ctime;
}

// A set's status for the caller's record through the library's call (which
// fills the semaphores' records at the caller's sem_base when it can).
template <typename Call>
int sem_status(ZanSemidDs* buffer, Call call) {
  ZanSemidDs d{};
  if (!CopyMemoryChecked(&d, buffer, sizeof d)) return fail(ZAN_EFAULT);
  semid_ds_view v = sem_view_of(d);
  int error = 0;
  int r = call(&v, &error);
  if (r < 0) return fail(error);
  put_sem_fields(&d, v);
  if (!CopyMemoryChecked(buffer, &d, sizeof d)) return fail(ZAN_EFAULT);
  return r;
}

static_assert(sizeof(ZanSemRecord) == sizeof(sem_view));

}  // namespace

// The IPC tables' sections: semaphores, message queues, shared memory in
// this order; given back in the opposite one. A child that the C library's
// fork made holds none of its parent's runtime state and takes none.
// The semaphores and the message queues are attached at first use: only
// the families attached when the sections are taken are taken, and the
// attach lock, held from there to the release, keeps another thread from
// attaching one (and entering it) in between.
namespace {
bool ipc_attached() { return g_slot >= 0 && GetCurrentProcessId() == g_pid; }

// The families whose sections ZanProtectIpcResources took; read by the
// release on the same thread, under the attach lock.
bool g_sem_protected = false;
bool g_msq_protected = false;

// Each fork makes this page of data read-only in the parent until its next
// write, which copies it: stored only when the value changes, as it seldom
// does (the same families stay attached from one take to the next).
void set_protected(bool& flag, bool value) {
  if (flag != value) flag = value;
}

// Attaches a family for one of the program's calls; a process whose
// family cannot attach ends as one did that could not attach it at start.
void use_family(ZanPoolFamily family) {
  if (!ZanUseFamily(family)) panic("IPC and File locking resources failed to initialize\n");
}
}  // namespace

void ZanProtectIpcResources() {
  if (!ipc_attached()) return;
  ZanHoldFamilyAttach();
  set_protected(g_sem_protected, ZanFamilyAttached(kSemFamily));
  set_protected(g_msq_protected, ZanFamilyAttached(kMsqFamily));
  try {
    if (g_sem_protected) ZanProtectSemResources();
    if (g_msq_protected) ZanProtectMsqResources();
    ZanProtectShmResources();
  } catch (const ZanWaitFailed&) {
  }
}

void ZanReleaseIpcResources() {
  if (!ipc_attached()) return;
  // Without a take on this thread (the end of a process that left through
  // the C library's exit): every attached family's.
  bool held = ZanFamilyAttachHeldHere();
  bool sem = held ? g_sem_protected : ZanFamilyAttached(kSemFamily);
  bool msq = held ? g_msq_protected : ZanFamilyAttached(kMsqFamily);
  ZanReleaseShmResources();
  if (msq) ZanReleaseMsqResources();
  if (sem) ZanReleaseSemResources();
  if (!held) return;
  set_protected(g_sem_protected, false);
  set_protected(g_msq_protected, false);
  ZanReleaseFamilyAttach();
}

// The file-lock tables' sections (the lock list's, then the wait list's),
// which come later in the process's lock order than the IPC tables'.
// Taken after ZanProtectIpcResources, so under the attach lock: whether
// the family is attached holds from the take to the release.
void ZanProtectFileLockTables() {
  if (!ipc_attached() || !ZanFamilyAttached(kFlockFamily)) return;
  try {
    ZanProtectFlockResources();
  } catch (const ZanWaitFailed&) {
  }
}

void ZanReleaseFileLockTables() {
  if (!ipc_attached() || !ZanFamilyAttached(kFlockFamily)) return;
  ZanReleaseFlockResources();
}

// The record locks attach at a program's first lock call. A process that
// never attached them may still hold locks that the image before its exec
// took under the same pid; those are in the list, so an empty list says it
// holds none, and a list that is not empty attaches the family.
void ZanUseFileLocks() { use_family(kFlockFamily); }

bool ZanFileLocksMayBeHeld() {
  if (ZanFamilyAttached(kFlockFamily)) return true;
  if (!ZanAnyRecordLock()) return false;
  use_family(kFlockFamily);
  return true;
}

void ZanCleanupIpcCSs() {
  if (!ipc_attached()) return;
  if (ZanFamilyAttached(kSemFamily)) ZanCleanupSemCSs();
  if (ZanFamilyAttached(kMsqFamily)) ZanCleanupMsqCSs();
  ZanCleanupShmCSs();
  if (ZanFamilyAttached(kFlockFamily)) ZanCleanupFlockCSs();
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int zan_ftok(const char* path, int id) {
  // The file's index as stat reports it in st_ino (its low 32 bits), plus
  // the id: keys of two files can meet, as the plain sum has it.
  HANDLE file = static_cast<HANDLE>(ZanNtOpenPath(path, kFileReadAttributes, kShareAll, kOpenForAnyFile));
  if (!file) return -1;
  SetLastError(0);
  uint64_t index = ZanQueryFileIndex(file);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (index == 0 && error != 0) {
    ZanSetLastError(error);
    return -1;
  }
  return static_cast<int>(static_cast<uint32_t>(index) + static_cast<uint32_t>(id));
}

int zan_msgget(int key, int flags) {
  use_family(kMsqFamily);
  ZanIpcIds ids = ZanIpcEffectiveIds();
  int error = 0;
  return result_of(kernel_msgget(static_cast<uint32_t>(key), flags, ids.uid, ids.gid, &error), error);
}

int zan_msgctl(int id, int command, ZanMsqidDs* buffer) {
  use_family(kMsqFamily);
  ZanIpcIds ids = ZanIpcEffectiveIds();
  int error = 0;
  msqid_ds_view v{};
  if (command == kIpcSet) {
    ZanMsqidDs d{};
    if (!buffer || !CopyMemoryChecked(&d, buffer, sizeof d)) return fail(ZAN_EFAULT);
    v.uid = d.msg_perm.uid;
    v.gid = d.msg_perm.gid;
    v.mode = d.msg_perm.mode;
    // A byte limit beyond 32 bits is more than any queue may hold.
    v.msg_qbytes = d.msg_qbytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d.msg_qbytes);
  }
  if (command == kIpcStat && (!buffer || !ZanIpcRangeUsable(buffer, sizeof *buffer, true))) return fail(ZAN_EFAULT);
  if (kernel_msgctl(id, command, &v, ids.uid, ids.gid, &error) < 0) return fail(error);
  if (command == kIpcStat) {
    int code = put_msq_record(buffer, v);
    if (code) return fail(code);
  }
  return 0;
}

// The message is the program's long type and then the text: readable for
// size + 8 bytes, checked before any table is touched. A type beyond 32
// bits is invalid.
int zan_msgsnd(int id, const void* message, size_t size, int flags) {
  use_family(kMsqFamily);
  if (size > INT_MAX) return fail(ZAN_EINVAL);
  if (!message || !ZanIpcRangeUsable(message, size + sizeof(long), false)) return fail(ZAN_EFAULT);
  long type = 0;
  memcpy(&type, message, sizeof type);
  if (type < INT32_MIN || type > INT32_MAX) return fail(ZAN_EINVAL);
  ZanIpcIds ids = ZanIpcEffectiveIds();
  int error = 0;
  int r = kernel_msgsnd(id, static_cast<int32_t>(type), static_cast<const char*>(message) + sizeof(long),
                        static_cast<int>(size), flags, ids.uid, ids.gid, &error);
  return r < 0 ? fail(error) : 0;
}

ssize_t zan_msgrcv(int id, void* message, size_t size, long type, int flags) {
  use_family(kMsqFamily);
  if (type < INT32_MIN || type > INT32_MAX || size > INT_MAX) return fail(ZAN_EINVAL);
  if (!message || !ZanIpcRangeUsable(message, size + sizeof(long), true)) return fail(ZAN_EFAULT);
  ZanIpcIds ids = ZanIpcEffectiveIds();
  int error = 0;
  int32_t got = 0;
  int n = kernel_msgrcv(id, &got, static_cast<char*>(message) + sizeof(long), static_cast<int>(size),
                        static_cast<int32_t>(type), flags, ids.uid, ids.gid, &error);
  if (n < 0) return fail(error);
  long out = got;
  memcpy(message, &out, sizeof out);
  return n;
}

int zan_semget(int key, int nsems, int flags) {
  use_family(kSemFamily);
  ZanIpcIds ids = ZanIpcEffectiveIds();
  int error = 0;
  return result_of(kernel_semget(static_cast<uint32_t>(key), nsems, flags, ids.uid, ids.gid, &error), error);
}

// The fourth argument is the program's union semun, read only by the
// commands that take one.
int zan_semctl(int id, int semnum, int command, ...) {
  use_family(kSemFamily);
  union ProgramSemun {
    int val;
    ZanSemidDs* buf;
    uint16_t* array;
  } arg{};
  if (command == kIpcStat || command == kIpcSet || command == kGetAll || command == kSetAll || command == kSetVal) {
    va_list ap;
    va_start(ap, command);
    arg = va_arg(ap, ProgramSemun);
    va_end(ap);
  }
  ZanIpcIds ids = ZanIpcEffectiveIds();
  int pid = static_cast<int>(GetCurrentProcessId());
  if (command == kIpcStat || command == kIpcSet) {
    if (!arg.buf) return fail(ZAN_EFAULT);
    return sem_status(arg.buf, [&](semid_ds_view* v, int* error) {
      semun a{};
      a.buf = v;
      return kernel_semctl(id, semnum, command, a, ids.uid, ids.gid, pid, error);
    });
  }
  semun a{};
  if (command == kSetVal) a.val = arg.val;
  else a.array = arg.array;
  int error = 0;
  return result_of(kernel_semctl(id, semnum, command, a, ids.uid, ids.gid, pid, &error), error);
}

int zan_semop(int id, const sembuf* operations, size_t count) {
  use_family(kSemFamily);
  ZanIpcIds ids = ZanIpcEffectiveIds();
  int error = 0;
  int n = count > INT_MAX ? INT_MAX : static_cast<int>(count);
  return result_of(
      kernel_semop(id, operations, n, ids.uid, ids.gid, static_cast<int>(GetCurrentProcessId()), &error), error);
}

int ZanGetMsgMni(const char* caller) {
  if (!ZanIpcCallerAllowed(caller)) return fail(ZAN_EACCES);
  use_family(kMsqFamily);
  return GetMsgMni();
}

int ZanGetMsgIdInfo(const char* caller, int slot, ZanMsqidDs* buffer) {
  if (!ZanIpcCallerAllowed(caller)) return fail(ZAN_EACCES);
  use_family(kMsqFamily);
  if (!buffer || !ZanIpcRangeUsable(buffer, sizeof *buffer, true)) return fail(ZAN_EFAULT);
  ZanIpcIds ids = ZanIpcRealIds();
  int error = 0;
  msqid_ds_view v{};
  if (GetMsgIdInfo(slot, &v, ids.uid, ids.gid, &error) < 0) return fail(error);
  int code = put_msq_record(buffer, v);
  return code ? fail(code) : 0;
}

int ZanGetSemMni(const char* caller) {
  if (!ZanIpcCallerAllowed(caller)) return fail(ZAN_EACCES);
  use_family(kSemFamily);
  return GetSemMni();
}

int ZanGetSemIdInfo(const char* caller, int slot, ZanSemidDs* buffer) {
  if (!ZanIpcCallerAllowed(caller)) return fail(ZAN_EACCES);
  use_family(kSemFamily);
  if (!buffer) return fail(ZAN_EFAULT);
  ZanIpcIds ids = ZanIpcRealIds();
  return sem_status(buffer, [&](semid_ds_view* v, int* error) { return GetSemIdInfo(slot, v, ids.uid, ids.gid, error); });
}

}  // extern "C"
