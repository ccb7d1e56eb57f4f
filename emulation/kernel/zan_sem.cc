// Semaphore sets over the shared section; see zan_sem.h.
#include "emulation/kernel/zan_sem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_limits.h"
#include "emulation/kernel/zan_secattr.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_childwatch.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/process/memcheck.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventRolledBack = 0x80000BB9u;
constexpr DWORD kEventRollBackFailed = 0x80000BBAu;
constexpr DWORD kEventBackupFault = 0xC0000FAAu;
constexpr DWORD kEventCacheAlloc = 0xC0000FA4u;
constexpr DWORD kEventPoolAttach = 0xC0000FA5u;
constexpr DWORD kEventWaitFailed = 0xC0000FA7u;
constexpr DWORD kEventUndoFailed = 0xC0000FABu;
constexpr DWORD kEventUndoEntryFailed = 0xC0000FACu;
constexpr DWORD kEventCreateEvent = 0xC0000FC7u;
constexpr DWORD kEventNoSlot = 0x400007D3u;
constexpr int kSemSection = 0;
constexpr const char* kIncPrefix = "SemaphoreObjectIncEvent";
constexpr const char* kZeroPrefix = "SemaphoreObjectZEvent";

// The companion section of sleepers: one record per sleeping thread (pid 0
// free), changed under the section like the pools.
constexpr const char* kSleepersName = "ZanSemSleepers";
constexpr int kSleeperRecords = 1024;
struct SleeperRecord {
  int32_t pid, sem, kind, id;
};

_SHARED_MEMORY* g_shared = nullptr;
SemIdRecord* g_sets = nullptr;
SemaphoreRecord* g_sems = nullptr;
_GLOBAL_LOCAL_CRITICAL_SECTION g_cs;
bool g_cs_attached = false;
ZanEventCache g_inc_events{"%s%d", kIncPrefix};
ZanEventCache g_zero_events{"%s%d", kZeroPrefix};
HANDLE g_sleepers_mapping = nullptr;
SleeperRecord* g_sleepers = nullptr;
void (*g_stall)() = nullptr;
void (*g_sleep_hook)() = nullptr;
// The process's interrupt event: a sleeper also wakes on it and ends with
// EINTR (4); null: none.
HANDLE g_interrupt OSTREL_FORK_STATE = nullptr;

int32_t self() { return static_cast<int32_t>(GetCurrentProcessId()); }
int32_t now() { return static_cast<int32_t>(time(nullptr)); }
const SemInfo& limits() { return g_shared->SemLimits; }

int fail(int* error, int code) { return ZanIpcFail(error, code); }
HANDLE inc_event(int sem) { return ZanCachedEvent(&g_inc_events, sem); }
HANDLE zero_event(int sem) { return ZanCachedEvent(&g_zero_events, sem); }
void signal(HANDLE e) { ZanWakeSleepers(e); }

SemIdRecord* find_by_id(int id) { return ZanIpcFindId(g_sets, limits().semmni, &SemIdRecord::sem_perm, id); }

// Backups of a set: its own fields and its semaphores, with the undo state
// (free maps, the slot's list pointer, the lists as they change) when the
// operation involves undo.
int set_backup(SemIdRecord* s, bool undo, int slot) {
  if (s->BackupValid) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "SemId", kLogInt, s->sem_perm.ObjectNum);
    return 0;
  }
  s->b_sem_perm = s->sem_perm;
  s->b_sem_base = s->sem_base;
  s->b_sem_nsems = s->sem_nsems;
  s->b_sem_otime = s->sem_otime;
  s->b_sem_ctime = s->sem_ctime;
  for (int i = 0; i < s->sem_nsems; ++i) {
    SemaphoreRecord* m = &g_sems[s->sem_base + i];
    if (m->BackupValid) ZAN_LOG_EVENT(kEventBackupFault, kLogString, "Semaphore", kLogInt, m->ObjectNum);
    m->b_ObjectUsed = m->ObjectUsed;
    m->b_semval = m->semval;
    m->b_sempid = m->sempid;
    m->b_semncnt = m->semncnt;
    m->b_semzcnt = m->semzcnt;
    m->BackupOwner = self();
    m->BackupValid = 1;
  }
  if (undo && !undo_set_backup(slot)) return 0;
  s->BackupOwner = self();
  s->BackupValid = 1;
  return 1;
}

int set_restore(SemIdRecord* s, int32_t pid) {
  if (!s->BackupValid || s->BackupOwner != pid) return 0;
  s->sem_perm = s->b_sem_perm;
  s->sem_base = s->b_sem_base;
  s->sem_nsems = s->b_sem_nsems;
  s->sem_otime = s->b_sem_otime;
  s->sem_ctime = s->b_sem_ctime;
  int ok = 1;
  for (int i = 0; i < s->sem_nsems; ++i) {
    SemaphoreRecord* m = &g_sems[s->sem_base + i];
    if (!m->BackupValid || m->BackupOwner != pid) {
      ZAN_LOG_EVENT(kEventBackupFault, kLogString, "Semaphore", kLogInt, m->ObjectNum);
      ok = 0;
      continue;
    }
    m->ObjectUsed = m->b_ObjectUsed;
    m->semval = m->b_semval;
    m->sempid = m->b_sempid;
    m->semncnt = m->b_semncnt;
    m->semzcnt = m->b_semzcnt;
    m->BackupValid = m->BackupOwner = 0;
  }
  if (g_shared->UndoBackupValid && g_shared->UndoBackupOwner == static_cast<uint32_t>(pid) && !undo_restore(pid))
    ok = 0;
  s->BackupValid = s->BackupOwner = 0;
  return ok;
}

int set_clear(SemIdRecord* s) {
  if (!s->BackupValid || s->BackupOwner != self()) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "SemId", kLogInt, s->sem_perm.ObjectNum);
    return 0;
  }
  for (int i = 0; i < s->b_sem_nsems; ++i) {
    SemaphoreRecord* m = &g_sems[s->b_sem_base + i];
    if (m->BackupOwner == self()) m->BackupValid = m->BackupOwner = 0;
  }
  if (undo_backup_mine()) undo_clear();
  s->BackupOwner = s->BackupValid = 0;
  return 1;
}

void commit(SemIdRecord* s) {
  if (g_stall) g_stall();
  set_clear(s);
}

// Stores a value; wakes the waiters for an increase when it rose and the
// waiters for zero when it is 0.
void setval(int sem, int value) {
  SemaphoreRecord* m = &g_sems[sem];
  int old = m->semval;
  m->semval = static_cast<uint16_t>(value);
  m->sempid = self();
  if (value > old && m->semncnt > 0) signal(inc_event(sem));
  if (value == 0 && m->semzcnt > 0) signal(zero_event(sem));
}

void destroy_set(SemIdRecord* s) {
  for (int i = 0; i < s->sem_nsems; ++i) {
    int sem = s->sem_base + i;
    SemaphoreRecord* m = &g_sems[sem];
    m->ObjectUsed = 0;
    m->semval = 0;
    m->sempid = 0;
    m->semncnt = m->semzcnt = 0;
    signal(inc_event(sem));
    signal(zero_event(sem));
    ZanCachedEventClose(&g_inc_events, sem);
    ZanCachedEventClose(&g_zero_events, sem);
  }
  s->sem_perm.mode = 0;
  s->sem_perm.seq += 1;
}

int sleeper_add(int sem, int kind, int id) {
  if (!g_sleepers) return -1;
  for (int i = 0; i < kSleeperRecords; ++i) {
    if (g_sleepers[i].pid != 0) continue;
    g_sleepers[i] = SleeperRecord{self(), sem, kind, id};
    return i;
  }
  return -1;
}

void sleeper_remove(int record) {
  if (record >= 0) g_sleepers[record] = SleeperRecord{0, 0, 0, 0};
}

void lower_count(int sem, int kind) {
  SemaphoreRecord* m = &g_sems[sem];
  uint16_t& count = kind ? m->semncnt : m->semzcnt;
  if (count > 0) --count;
}

// Entered holding the section with the set's backup taken; returns the same
// way except for 77 (the set went; no backup). The sleeper waits for a set
// of the event after the point it read while it held the section, so a
// change between its leaving and its waiting is never lost.
int wait_on_sem(SemIdRecord* s, int id, int sem, int kind, bool undo, int slot) {
  HANDLE e = kind ? inc_event(sem) : zero_event(sem);
  int record = -1;
  auto before = [&] {
    SemaphoreRecord* m = &g_sems[sem];
    if (kind) ++m->semncnt;
    else ++m->semzcnt;
    record = sleeper_add(sem, kind, id);
    set_clear(s);
  };
  auto after = [&] {
    if (!find_by_id(id)) {
      sleeper_remove(record);
      return false;
    }
    set_backup(s, undo, slot);
    lower_count(sem, kind);
    sleeper_remove(record);
    return true;
  };
  return ZanIpcSleep(&g_cs, e, g_interrupt, g_sleep_hook, "WaitOnSem", before, after);
}

semid_ds_view view_of(const SemIdRecord* s) {
  const IpcPerm& p = s->sem_perm;
  return semid_ds_view{p.uid, p.gid, p.cuid, p.cgid, p.mode & 0777, p.seq, p.key,
                       s->sem_nsems, s->sem_otime, s->sem_ctime, nullptr};
}

// IPC_STAT's copy: the record, and the semaphores when the caller's
// sem_base can take them (else it becomes null). 0 or 14.
int copy_status(const SemIdRecord* s, semid_ds_view* buffer) {
  semid_ds_view caller{};
  if (!CopyMemoryChecked(&caller, buffer, sizeof caller)) return 14;
  semid_ds_view v = view_of(s);
  if (caller.sem_base) {
    std::vector<sem_view> sems;
    for (int i = 0; i < s->sem_nsems; ++i) {
      const SemaphoreRecord& m = g_sems[s->sem_base + i];
      sems.push_back(sem_view{m.semval, m.sempid, m.semncnt, m.semzcnt});
    }
    if (CopyMemoryChecked(caller.sem_base, sems.data(), sems.size() * sizeof(sem_view))) v.sem_base = caller.sem_base;
  }
  return CopyMemoryChecked(buffer, &v, sizeof v) ? 0 : 14;
}

}  // namespace

SemIdRecord* ZanSemIdPool() { return g_sets; }
SemaphoreRecord* ZanSemaphorePool() { return g_sems; }
void ZanSetSemStallHook(void (*hook)()) { g_stall = hook; }
void ZanSetSemSleepHook(void (*hook)()) { g_sleep_hook = hook; }
void ZanSetSemInterruptEvent(HANDLE event) { g_interrupt = event; }
int GetSemMni() { return g_shared ? limits().semmni : 0; }

int seminit(int created) {
  g_shared = ZanRequestSharedMemoryAddress();
  if (!g_shared) return 0;
  uint8_t* base = reinterpret_cast<uint8_t*>(g_shared);
  if (created) g_shared->SemLimits = ZanTmpSemInfo();
  const SemInfo& l = limits();
  g_sets = reinterpret_cast<SemIdRecord*>(base + g_shared->SemIdPoolOffset);
  g_sems = reinterpret_cast<SemaphoreRecord*>(base + g_shared->SemaphorePoolOffset);
  if (created) {
    memset(g_sets, 0, sizeof(SemIdRecord) * static_cast<size_t>(l.semmni));
    for (int i = 0; i < l.semmni; ++i) g_sets[i].sem_perm.ObjectNum = i;
    memset(g_sems, 0, sizeof(SemaphoreRecord) * static_cast<size_t>(l.semmns));
    for (int i = 0; i < l.semmns; ++i) g_sems[i].ObjectNum = i;
  }
  if (!ZanAttachFamilySection(&g_cs, &g_cs_attached, g_shared, kSemSection)) {
    ZAN_LOG_EVENT(kEventPoolAttach, kLogString, "SemIdObjectPool");
    return 0;
  }
  bool inc = ZanEventCacheAlloc(&g_inc_events, l.semmns);
  if (!inc || !ZanEventCacheAlloc(&g_zero_events, l.semmns)) {
    ZAN_LOG_EVENT(kEventCacheAlloc, kLogString, inc ? kZeroPrefix : kIncPrefix);
    ZAN_LOG_EVENT(kEventPoolAttach, kLogString, "SemaphoreObjectPool");
    return 0;
  }
  undo_attach(g_shared, created);
  SECURITY_ATTRIBUTES sa;
  SECURITY_DESCRIPTOR sd;
  ZanInitSecAttr(&sa, &sd);
  g_sleepers_mapping =
      CreateFileMappingA(nullptr, &sa, PAGE_READWRITE, 0, sizeof(SleeperRecord) * kSleeperRecords, kSleepersName);
  void* v = g_sleepers_mapping ? MapViewOfFile(g_sleepers_mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  if (!v) {
    ZAN_LOG_EVENT(kEventPoolAttach, kLogString, kSleepersName);
    return 0;
  }
  g_sleepers = static_cast<SleeperRecord*>(v);
  if (created) memset(g_sleepers, 0, sizeof(SleeperRecord) * kSleeperRecords);
  return 1;
}

void sem_terminate() {
  ZanEventCacheFree(&g_inc_events);
  ZanEventCacheFree(&g_zero_events);
  ZanDetachFamilySection(&g_cs, &g_cs_attached);
  ZanReleaseView(g_sleepers, g_sleepers_mapping);
  g_shared = nullptr;
  g_sets = nullptr;
  g_sems = nullptr;
}

void ZanRegisterSemFamily() {
  ZanSetPoolFamily(kSemFamily, seminit, sem_terminate);
  ZanSetFamilyService(kSemFamily, ZanFamilyService{[](uint32_t pid) { ZanRollBackSem(pid); }, ZanSemCleanup});
}

int kernel_semget(uint32_t key, int nsems, int flags, uint32_t uid, uint32_t gid, int* error) {
  if (!g_shared || nsems < 0 || nsems > limits().semmsl) return fail(error, 22);
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    const SemInfo& l = limits();
    if (SemIdRecord* found = ZanIpcFindKey(g_sets, l.semmni, &SemIdRecord::sem_perm, key)) {
      code = ZanIpcCheckExisting(found->sem_perm, flags, uid, gid);
      if (!code && found->sem_nsems < nsems) code = 22;
      return ZanIpcId(found->sem_perm);
    }
    if ((code = ZanIpcCheckNew(key, flags)) != 0) return -1;
    if (nsems == 0) {
      code = 22;
      return -1;
    }
    SemIdRecord* s = ZanIpcFreeRecord(g_sets, l.semmni, &SemIdRecord::sem_perm);
    // The first run of nsems consecutive free semaphores.
    int first = -1;
    for (int i = 0, run = 0; s && i < l.semmns && first < 0; ++i) {
      run = g_sems[i].ObjectUsed ? 0 : run + 1;
      if (run == nsems) first = i - nsems + 1;
    }
    if (!s || first < 0) {
      code = 28;
      return -1;
    }
    for (int i = first; i < first + nsems && !code; ++i) {
      if (!inc_event(i) || !zero_event(i)) {
        ZAN_LOG_EVENT(kEventCreateEvent, kLogInt, static_cast<int>(GetLastError()));
        code = 28;
      }
    }
    if (code) return -1;
    for (int i = first; i < first + nsems; ++i) {
      SemaphoreRecord* m = &g_sems[i];
      m->ObjectUsed = 1;
      m->semval = 0;
      m->sempid = 0;
      m->semncnt = m->semzcnt = 0;
      m->BackupValid = m->BackupOwner = 0;
    }
    ZanIpcNewPerm(&s->sem_perm, flags, uid, gid, key);
    s->sem_base = first;
    s->sem_nsems = static_cast<uint16_t>(nsems);
    s->sem_otime = 0;
    s->sem_ctime = now();
    s->BackupValid = s->BackupOwner = 0;
    return ZanIpcId(s->sem_perm);
  });
}

int kernel_semctl(int id, int semnum, int command, semun arg, uint32_t uid, uint32_t gid, int pid, int* error) {
  (void)pid;
  if (!g_shared || command < kIpcRmid || command > kSetAll || semnum < 0) return fail(error, 22);
  // SETALL's values are read before anything is looked at (14, nothing
  // changed).
  std::vector<uint16_t> values;
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    SemIdRecord* s = find_by_id(id);
    if (!s) {
      code = 22;
      return 0;
    }
    bool changes = command == kIpcRmid || command == kIpcSet || command == kSetVal || command == kSetAll;
    bool undo = command == kSetVal || command == kSetAll;
    int slot = OurProcessTableEntry;
    if (changes) set_backup(s, undo, slot);
    int result = 0;
    const SemInfo& l = limits();
    bool one = command == kGetNcnt || command == kGetPid || command == kGetVal || command == kGetZcnt ||
               command == kSetVal;
    if (one && semnum >= s->sem_nsems) code = 22;
    SemaphoreRecord* m = code ? nullptr : &g_sems[s->sem_base + (one ? semnum : 0)];
    if (code) {
    } else if (command == kIpcRmid || command == kIpcSet) {
      semid_ds_view v{};
      if (!ZanIpcMayChange(s->sem_perm, uid)) {
        code = 1;
      } else if (command == kIpcRmid) {
        destroy_set(s);
      } else if (!arg.buf || !CopyMemoryChecked(&v, arg.buf, sizeof v)) {
        code = 14;
      } else {
        ZanIpcSetPerm(&s->sem_perm, v.uid, v.gid, v.mode);
        s->sem_ctime = now();
      }
    } else if (command == kSetVal) {
      if (arg.val < 0) code = 22;
      else if (arg.val > l.semvmx) code = 34;
      else code = IpcCheckAccess(s->sem_perm, 0200, uid, gid);
      if (!code) {
        setval(s->sem_base + semnum, arg.val);
        clear_undo(id, false, semnum, s->sem_nsems);
        s->sem_ctime = now();
      }
    } else if (command == kSetAll) {
      values.resize(s->sem_nsems);
      if (!arg.array || !CopyMemoryChecked(values.data(), arg.array, values.size() * sizeof(uint16_t))) code = 14;
      for (size_t i = 0; !code && i < values.size(); ++i)
        if (values[i] > l.semvmx) code = 34;
      if (!code) code = IpcCheckAccess(s->sem_perm, 0200, uid, gid);
      if (!code) {
        for (size_t i = 0; i < values.size(); ++i) setval(s->sem_base + static_cast<int>(i), values[i]);
        clear_undo(id, true, 0, s->sem_nsems);
        s->sem_ctime = now();
      }
    } else if ((code = IpcCheckAccess(s->sem_perm, 0400, uid, gid)) != 0) {
    } else if (command == kIpcStat) {
      code = arg.buf ? copy_status(s, arg.buf) : 14;
    } else if (command == kGetAll) {
      std::vector<uint16_t> out;
      for (int i = 0; i < s->sem_nsems; ++i) out.push_back(g_sems[s->sem_base + i].semval);
      if (!arg.array || !CopyMemoryChecked(arg.array, out.data(), out.size() * sizeof(uint16_t))) code = 14;
    } else if (command == kGetNcnt) {
      result = m->semncnt;
    } else if (command == kGetZcnt) {
      result = m->semzcnt;
    } else if (command == kGetPid) {
      result = m->sempid;
    } else {
      result = m->semval;
    }
    if (changes) commit(s);
    return result;
  });
}

int kernel_semop(int id, const sembuf* ops, int nsops, uint32_t uid, uint32_t gid, int pid, int* error) {
  (void)pid;
  if (!g_shared || nsops <= 0) return fail(error, 22);
  if (nsops > limits().semopm) return fail(error, 7);
  std::vector<sembuf> list(static_cast<size_t>(nsops));
  if (!ops || !CopyMemoryChecked(list.data(), ops, list.size() * sizeof(sembuf))) return fail(error, 14);
  bool undo = false;
  for (const sembuf& o : list) undo = undo || (o.sem_flg & kSemUndo);
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    SemIdRecord* s = find_by_id(id);
    if (!s) {
      code = 22;
      return 0;
    }
    int slot = OurProcessTableEntry;
    set_backup(s, undo, slot);
    bool backed = true;
    for (const sembuf& o : list) {
      if (o.sem_num >= s->sem_nsems) code = 27;
      if (!code) code = IpcCheckAccess(s->sem_perm, o.sem_op ? 0200 : 0400, uid, gid);
      if (code) break;
    }
    const SemInfo& l = limits();
    while (!code) {
      const sembuf* blocked = nullptr;
      for (const sembuf& o : list) {
        int sem = s->sem_base + o.sem_num;
        int value = g_sems[sem].semval;
        if ((o.sem_op < 0 && value + o.sem_op < 0) || (o.sem_op == 0 && value != 0)) {
          blocked = &o;
          break;
        }
        if (o.sem_op == 0) continue;
        if (value + o.sem_op > l.semvmx) {
          code = 34;
          break;
        }
        setval(sem, value + o.sem_op);
        if (o.sem_flg & kSemUndo) code = enter_sem_undo(slot, id, o.sem_num, o.sem_op);
        if (code) break;
      }
      if (code) {
        set_restore(s, self());
        backed = false;
        break;
      }
      if (!blocked) {
        s->sem_otime = now();
        break;
      }
      // Everything this call applied is taken back before it waits.
      set_restore(s, self());
      backed = false;
      if (blocked->sem_flg & kIpcNoWait) {
        code = 11;
        break;
      }
      set_backup(s, undo, slot);
      backed = true;
      code = wait_on_sem(s, id, s->sem_base + blocked->sem_num, blocked->sem_op < 0 ? 1 : 0, undo, slot);
      if (code == 77) backed = false;
    }
    if (backed) commit(s);
    return 0;
  });
}

int GetSemIdInfo(int slot_or_id, semid_ds_view* buffer, uint32_t uid, uint32_t gid, int* error) {
  if (slot_or_id < 0 || !g_shared) return fail(error, 22);
  if (!buffer) return fail(error, 14);
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    SemIdRecord* s = ZanIpcFindSlot(g_sets, limits().semmni, &SemIdRecord::sem_perm, slot_or_id);
    code = s ? IpcCheckAccess(s->sem_perm, 0400, uid, gid) : 22;
    if (!code) code = copy_status(s, buffer);
    return 0;
  });
}

void semexit(int pid) {
  if (!g_shared) return;
  int slot = ZanQueryProcessTableEntry(pid);
  if (slot < 0) {
    ZAN_LOG_EVENT(kEventNoSlot, kLogInt, pid);
    return;
  }
  try {
    EnterGlobalCriticalSection(&g_cs);
    bool failed = false;
    int id = 0, num = 0, aoe = 0;
    // One committed step per entry: apply it and remove it together.
    while (undo_first(slot, &id, &num, &aoe)) {
      SemIdRecord* s = find_by_id(id);
      if (!s) {
        // A removed set: the entry counts as done.
        if (undo_set_backup(slot)) {
          undo_drop_first(slot);
          undo_clear();
        }
        continue;
      }
      set_backup(s, true, slot);
      int value = num >= 0 && num < s->sem_nsems ? g_sems[s->sem_base + num].semval - aoe : -1;
      if (value < 0 || value > limits().semvmx) {
        ZAN_LOG_EVENT(kEventUndoEntryFailed, kLogInt, pid, kLogInt, id, kLogInt, num);
        failed = true;
      } else {
        setval(s->sem_base + num, value);
      }
      undo_drop_first(slot);
      commit(s);
    }
    // A list left without entries (or with a broken chain) goes too.
    if (g_shared->ProcessTable[slot].SemUndoOffset >= 0 && undo_set_backup(slot)) {
      undo_drop_first(slot);
      undo_clear();
    }
    if (failed) ZAN_LOG_EVENT(kEventUndoFailed, kLogInt, pid);
    LeaveGlobalCriticalSection(&g_cs);
  } catch (const ZanWaitFailed& failure) {
    ZAN_LOG_EVENT(kEventWaitFailed, kLogString, "semexit", kLogInt, pid, kLogInt, static_cast<int>(failure.error));
  }
}

void ZanSemCleanup(uint32_t pid) {
  if (!g_shared) return;
  try {
    EnterGlobalCriticalSection(&g_cs);
    // The counts the dead process's sleepers raised go down again.
    for (int i = 0; g_sleepers && i < kSleeperRecords; ++i) {
      SleeperRecord r = g_sleepers[i];
      if (r.pid != static_cast<int32_t>(pid)) continue;
      SemIdRecord* s = find_by_id(r.id);
      if (s && r.sem >= s->sem_base && r.sem < s->sem_base + s->sem_nsems && set_backup(s, false, -1)) {
        lower_count(r.sem, r.kind);
        sleeper_remove(i);
        set_clear(s);
      } else {
        sleeper_remove(i);
      }
    }
    LeaveGlobalCriticalSection(&g_cs);
  } catch (const ZanWaitFailed& failure) {
    ZAN_LOG_EVENT(kEventWaitFailed, kLogString, "ZanSemCleanup", kLogInt, static_cast<int>(pid), kLogInt,
                  static_cast<int>(failure.error));
  }
  semexit(static_cast<int>(pid));
}

void ZanProtectSemResources() { EnterGlobalCriticalSection(&g_cs); }

uint32_t ZanReleaseSemResources() { return ZanReleaseSection(&g_cs); }

void ZanCleanupSemCSs() { CleanupGlobalCriticalSection(&g_cs); }

int ZanRollBackSem(uint32_t pid) {
  if (!g_sets) return 0;
  int rolled = 0;
  for (int i = 0; i < limits().semmni; ++i) {
    SemIdRecord* s = &g_sets[i];
    if (!s->BackupValid || s->BackupOwner != static_cast<int32_t>(pid)) continue;
    if (set_restore(s, static_cast<int32_t>(pid))) {
      ZAN_LOG_EVENT(kEventRolledBack, kLogInt, static_cast<int>(pid));
      ++rolled;
    } else {
      ZAN_LOG_EVENT(kEventRollBackFailed, kLogInt, static_cast<int>(pid));
    }
  }
  // An undo backup without its set's (a removed set's entry at exit).
  if (g_shared->UndoBackupValid && g_shared->UndoBackupOwner == pid && undo_restore(static_cast<int32_t>(pid))) {
    ZAN_LOG_EVENT(kEventRolledBack, kLogInt, static_cast<int>(pid));
    ++rolled;
  }
  return rolled;
}

}  // namespace ostrel::zan
