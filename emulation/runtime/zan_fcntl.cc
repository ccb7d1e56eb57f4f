// Descriptor control: fcntl (the type's own operation, or ZanFcntl's
// duplication, descriptor flags, status flags and record locks), lockf, and
// the release of a process's record locks when it closes a file.
//
// Record locks of disk files take one of two routes, chosen per call by
// runtime setting 7: by default the system-wide lock table of the shared
// section (emulation/kernel/zan_flock.h), which knows read and write locks,
// waiting, deadlock detection and mandatory locks; with NT limited locking,
// byte-range locks of the descriptor's handle and a process-local list of
// the locks taken. Starts and ends are computed in 64 bits on both routes,
// so a range never wraps; on the table route a range that would pass the
// table's 32-bit limit ends there, as a range "to the end" does.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "emulation/kernel/zan_flock.h"
#include "emulation/runtime/zan_execunlock.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/forklock.h"
#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/process/memcheck.h"

namespace ostrel::zan {
namespace {

constexpr int kDupFd = 0, kGetFd = 1, kSetFd = 2, kGetFl = 3, kSetFl = 4, kGetLk = 5, kSetLk = 6, kSetLkW = 7;
constexpr int16_t kUnlock = 3;
constexpr int kMaxDupArgument = 999;
constexpr unsigned kTestedAdvisory = 1u << 29, kTestedMandatory = 1u << 30;
// The lock table's ranges end here.
constexpr uint64_t kTableLimit = 0xFFFFFFFFu;
constexpr int kLimitedLocking = 7;

// The callers' record: the lock table's view of it.
using FlockRecord = flock_view;

bool refuse(int e) {
  ZanSetErrno(e);
  return false;
}

template <typename F>
bool usable(F f) {
  return f && !IsBadCodePtr(reinterpret_cast<const void*>(f));
}

// One lock of the NT route: its file, its 64-bit range and the caller's
// record as it was granted.
struct RecordLock {
  RecordLock* next;
  uint32_t index_high, index_low;
  uint64_t start, length;
  FlockRecord record;
};

// Newest first; process-local, no lock of its own (as the text of the
// route has it: one thread's calls at a time).
RecordLock* g_record_locks OSTREL_FORK_STATE = nullptr;
// The list is the process's: threads that lock at the same moment take
// turns at it (never across a wait for another process's lock).
std::mutex g_record_locks_mutex OSTREL_FORK_STATE;

// What both routes ask of the descriptor and the record before any lock.
struct LockTarget {
  int fd;
  ZAN_FILE_MAP entry;
  HANDLE handle;
  uint32_t index_high, index_low;
  uint64_t size;
  FlockRecord record;
};

uint64_t end_of(uint64_t start, uint64_t length) {
  return length > UINT64_MAX - start ? UINT64_MAX : start + length;
}

// Position of the handle's file pointer; false when it cannot be had.
bool current_position(HANDLE h, uint64_t* at) {
  LONG high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = SetFilePointer(h, 0, &high, FILE_CURRENT);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
  *at = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
  return true;
}

// The common checks of both routes (EINVAL, EBADF for an access mode that
// cannot take the lock, EFAULT for a record that cannot be read).
bool lock_target(int fd, const ZAN_FILE_MAP& e, int command, void* argument, LockTarget* t) {
  t->fd = fd;
  t->entry = e;
  t->handle = ZanHandleOf(e.handle);
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = GetFileSize(t->handle, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return refuse(ZAN_EINVAL);
  t->size = (static_cast<uint64_t>(high) << 32) | low;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(t->handle, &info) || (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0))
    return refuse(ZAN_EINVAL);
  t->index_high = info.nFileIndexHigh;
  t->index_low = info.nFileIndexLow;
  if (GetFileType(t->handle) != FILE_TYPE_DISK || !argument) return refuse(ZAN_EINVAL);
  if (!CopyMemoryChecked(&t->record, argument, sizeof t->record)) return refuse(ZAN_EFAULT);
  const FlockRecord& r = t->record;
  if (r.l_type < kReadLock || r.l_type > kUnlock || r.l_whence < 0 || r.l_whence > 2) return refuse(ZAN_EINVAL);
  if (command != kGetLk) {
    int access = e.fl_values & kOpenAccessMask;
    if ((r.l_type == kReadLock && access == kOpenWriteOnly) || (r.l_type == kWriteLock && access == 0))
      return refuse(ZAN_EBADF);
  }
  return true;
}

// Where l_whence counts from.
bool whence_base(const LockTarget& t, uint64_t* base) {
  switch (t.record.l_whence) {
    case 0: *base = 0; return true;
    case 1: return current_position(t.handle, base);
    default: *base = t.size; return true;
  }
}

bool put_record(void* argument, const FlockRecord& r) {
  if (CopyMemoryChecked(argument, &r, sizeof r)) return true;
  return refuse(ZAN_EFAULT);
}

// Whether the descriptor's file is marked for mandatory locking; the answer
// is kept in the descriptor's flags.
bool mandatory_locking(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return false;
  if (e.fd_flags & (kTestedAdvisory | kTestedMandatory)) return (e.fd_flags & kTestedMandatory) != 0;
  bool mandatory = ZanHasMandatoryLockMark(e.path) == 1;
  ZanSetFdFlags(fd, (e.fd_flags & kFdCloseOnExec) | (mandatory ? kTestedMandatory : kTestedAdvisory));
  return mandatory;
}

// ---- the lock table's route ----

int table_lock(LockTarget& t, int command, void* argument) {
  FlockRecord& r = t.record;
  uint64_t base = 0;
  if (!whence_base(t, &base)) return fail(ZAN_EINVAL);
  int64_t start = static_cast<int64_t>(base) + r.l_start;
  if (start < 0) return fail(ZAN_EINVAL);
  uint64_t length = r.l_len > 0 ? static_cast<uint64_t>(r.l_len) : 0;
  if (r.l_len < 0) {
    start += r.l_len;
    if (start < 0) return fail(ZAN_EINVAL);
    length = static_cast<uint64_t>(-static_cast<int64_t>(r.l_len));
  }
  uint64_t s = static_cast<uint64_t>(start);
  if (s >= kTableLimit) return fail(ZAN_EINVAL);
  uint64_t e = length == 0 || s + length > kTableLimit ? kTableLimit : s + length;
  uint32_t from = static_cast<uint32_t>(s), count = static_cast<uint32_t>(e - s);
  int pid = static_cast<int>(g_pid);
  int error = 0;
  ZanUseFileLocks();
  if (command == kGetLk) {
    if (r.l_type == kUnlock) return fail(ZAN_EINVAL);
    // The first lock of another process that the request would meet; the
    // caller's own locks and read locks beside a read request meet nothing.
    FlockRecord found = r;
    if (ZanQueryConflictingLock(t.index_high, t.index_low, from, count, pid, r.l_type, &found, &error) != 0) {
      if (error != ZAN_ENOLCK) return fail(error);
      r.l_type = kUnlock;
      return put_record(argument, r) ? 0 : -1;
    }
    // A lock that reaches the table's limit reaches the end of the file.
    if (static_cast<uint64_t>(static_cast<uint32_t>(found.l_start)) + static_cast<uint32_t>(found.l_len) >=
        kTableLimit)
      found.l_len = 0;
    return put_record(argument, found) ? 0 : -1;
  }
  if (r.l_type == kUnlock) {
    // None of the caller's locks in the range is no failure; a cut that
    // needed a record when none was free leaves the locks held, and says so.
    if (ZanReleaseLock(t.index_high, t.index_low, from, count, pid, &error) != 0 && error != 0) return fail(error);
    return 0;
  }
  r.l_pid = pid;
  if (ZanGetOrWaitForLock(t.handle, t.index_high, t.index_low, from, count, pid, mandatory_locking(t.fd) ? 1 : 0,
                          command == kSetLkW ? 1 : 0, &r, &error) < 0)
    return fail(error);
  return 0;
}

// ---- the NT route ----

bool nt_range(HANDLE h, bool lock, DWORD flags, uint64_t start, uint64_t length) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(start);
  ov.OffsetHigh = static_cast<DWORD>(start >> 32);
  DWORD low = static_cast<DWORD>(length), high = static_cast<DWORD>(length >> 32);
  return lock ? LockFileEx(h, flags, 0, low, high, &ov) : UnlockFileEx(h, 0, low, high, &ov);
}

// A listed lock meets a request when its first byte or its last lies
// within the request's range (a lock that only touches the range does not).
bool nt_matches(const RecordLock& n, const LockTarget& t, uint64_t s, uint64_t e) {
  if (n.index_high != t.index_high || n.index_low != t.index_low) return false;
  uint64_t ns = n.start, ne = end_of(n.start, n.length);
  return (ns >= s && ns < e) || (ne > s && ne <= e);
}

// Unlocks and removes the listed locks that the predicate accepts.
template <typename Accept>
void nt_release(HANDLE h, Accept accept) {
  for (RecordLock** p = &g_record_locks; *p;) {
    RecordLock* n = *p;
    if (!accept(*n)) {
      p = &n->next;
      continue;
    }
    nt_range(h, false, 0, n->start, n->length);
    *p = n->next;
    ZanFree(n);
  }
}

int nt_lock(LockTarget& t, int command, void* argument) {
  FlockRecord& r = t.record;
  uint64_t base = 0;
  if (!whence_base(t, &base)) return fail(ZAN_EINVAL);
  int64_t signed_start = static_cast<int64_t>(base) + r.l_start;
  uint64_t s = signed_start < 0 ? 0 : static_cast<uint64_t>(signed_start);
  uint64_t length = r.l_len == 0 ? UINT64_MAX : static_cast<uint32_t>(r.l_len);
  uint64_t e = end_of(s, length);
  auto matching = [&](const RecordLock& n) { return nt_matches(n, t, s, e); };
  std::unique_lock<std::mutex> list(g_record_locks_mutex);
  RecordLock* first = nullptr;
  for (RecordLock* n = g_record_locks; n && !first; n = n->next)
    if (matching(*n)) first = n;
  if (command == kGetLk) {
    if (r.l_type == kUnlock) return fail(ZAN_EINVAL);
    if (first) return put_record(argument, first->record) ? 0 : -1;
    r.l_type = kUnlock;
    return put_record(argument, r) ? 0 : -1;
  }
  if (r.l_type == kUnlock) {
    nt_release(t.handle, matching);
    return 0;
  }
  int pid = static_cast<int>(g_pid);
  if (first && command == kSetLkW && first->record.l_pid != pid) return fail(ZAN_ENOSYS);
  if (first && first->record.l_type == r.l_type) return 0;
  if (first) nt_release(t.handle, matching);
  DWORD flags = (r.l_type == kWriteLock ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                (command == kSetLk ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  list.unlock();
  if (!nt_range(t.handle, true, flags, s, length)) return fail(command == kSetLk ? ZAN_EAGAIN : ZAN_ENOLCK);
  auto* n = static_cast<RecordLock*>(ZanCalloc(1, sizeof(RecordLock)));
  if (!n) {
    nt_range(t.handle, false, 0, s, length);
    return fail(ZAN_ENOLCK);
  }
  n->index_high = t.index_high;
  n->index_low = t.index_low;
  n->start = s;
  n->length = length;
  n->record = r;
  n->record.l_sysid = 0;
  n->record.l_pid = pid;
  memset(n->record.l_pad, 0, sizeof n->record.l_pad);
  list.lock();
  n->next = g_record_locks;
  g_record_locks = n;
  return 0;
}

}  // namespace

void ZanReleaseRecordLocks(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e) || e.handle == kNoHandle) return;
  HANDLE h = ZanHandleOf(e.handle);
  // A process that holds no record lock (nearly every one, at each close
  // of a file and at its end) has nothing to look up the file for.
  bool own_locks;
  {
    std::lock_guard<std::mutex> list(g_record_locks_mutex);
    own_locks = g_record_locks != nullptr;
  }
  if (!own_locks && !ZanFileLocksMayBeHeld()) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return;
  std::unique_lock<std::mutex> list(g_record_locks_mutex);
  nt_release(h, [&](const RecordLock& n) {
    return n.index_high == info.nFileIndexHigh && n.index_low == info.nFileIndexLow &&
           n.record.l_pid == static_cast<int>(g_pid);
  });
  list.unlock();
  // Every lock of the process on the file goes, whichever descriptor took it.
  if (!ZanFileLocksMayBeHeld()) return;
  int error = 0;
  ZanReleaseLock(info.nFileIndexHigh, info.nFileIndexLow, 0, static_cast<uint32_t>(kTableLimit),
                 static_cast<int>(g_pid), &error);
}

std::string ZanExecUnlockEntry() {
  std::vector<ExecUnlockFile> files;
  for (int fd = 0; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    if (!ZanCachedEntry(fd, &e) || e.handle == kNoHandle || e.type != static_cast<uint32_t>(kTypeDisk) ||
        !(e.fd_flags & kFdCloseOnExec))
      continue;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(ZanHandleOf(e.handle), &info)) continue;
    ExecUnlockFile file{info.nFileIndexHigh, info.nFileIndexLow};
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  if (files.empty()) return std::string();
  return std::string(kExecUnlockVariable) + "=" + exec_unlock_format(files);
}

void ZanReleaseExecUnlockedFiles(const char* value) {
  // Read whole first: one file per descriptor at most.
  std::vector<ExecUnlockFile> files;
  if (!exec_unlock_parse(value, static_cast<size_t>(kMaxDescriptors), &files) || files.empty()) return;
  if (!ZanFileLocksMayBeHeld()) return;
  for (const auto& [high, low] : files) {
    int error = 0;
    ZanReleaseLock(high, low, 0, static_cast<uint32_t>(kTableLimit), static_cast<int>(g_pid), &error);
  }
}

void ZanClearRecordLockList() {
  // A fork child: one thread, which may have been forked while another of
  // the parent's held the list.
  new (&g_record_locks_mutex) std::mutex;
  g_record_locks = nullptr;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanFcntl(int fd, int command, void* argument) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  // An open descriptor without a handle leaves the error number as it is.
  if (e.handle == kNoHandle) return -1;
  int value = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  switch (command) {
    case kDupFd:
      if (value < 0 || value > kMaxDupArgument) return fail(ZAN_EBADF);
      return ZanDupFrom(fd, value);
    case kGetFd:
      // The locking-test bits are the runtime's cache, not the caller's.
      return static_cast<int>(e.fd_flags & kFdCloseOnExec);
    case kSetFd:
      return ZanSetFdFlags(fd, static_cast<unsigned>(value));
    case kGetFl:
      return e.fl_values;
    case kSetFl:
      return ZanSetFlValues(fd, value);
    case kGetLk:
    case kSetLk:
    case kSetLkW: {
      LockTarget t{};
      if (!lock_target(fd, e, command, argument, &t)) return -1;
      return ZanConfValue(kLimitedLocking) ? nt_lock(t, command, argument) : table_lock(t, command, argument);
    }
    default:
      return fail(ZAN_EINVAL);
  }
}

int zan_fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  // The record commands take a pointer, the others an int.
  void* argument = command >= kGetLk && command <= kSetLkW
                       ? va_arg(args, void*)
                       : reinterpret_cast<void*>(static_cast<intptr_t>(va_arg(args, int)));
  va_end(args);
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  const ZanFileTypeOperationsEx* ops = ZanFileTypeRecord(static_cast<int>(e.type));
  if (ops && usable(ops->fcntl)) return ops->fcntl(fd, command, argument);
  return ZanFcntl(fd, command, argument);
}

int zan_lockf(int fd, int command, long length) {
  if (length < INT32_MIN || length > INT32_MAX) return fail(ZAN_EINVAL);
  FlockRecord r{};
  r.l_whence = 1;
  r.l_start = 0;
  r.l_len = static_cast<int32_t>(length);
  switch (command) {
    case 0:  // F_ULOCK
      r.l_type = kUnlock;
      return zan_fcntl(fd, kSetLk, &r);
    case 1:  // F_LOCK
      r.l_type = kWriteLock;
      return zan_fcntl(fd, kSetLkW, &r);
    case 2:  // F_TLOCK
      r.l_type = kWriteLock;
      return zan_fcntl(fd, kSetLk, &r);
    case 3:  // F_TEST
      r.l_type = kWriteLock;
      if (zan_fcntl(fd, kGetLk, &r) < 0) return -1;
      return r.l_type == kUnlock ? 0 : fail(ZAN_EAGAIN);
    default:
      return fail(ZAN_EINVAL);
  }
}

}  // extern "C"
