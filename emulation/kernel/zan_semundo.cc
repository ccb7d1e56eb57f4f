// Semaphore undo lists: one SemUndo header per process with a chain of Undo
// entries, one per (set, semaphore) with the sum of the operations applied
// with SEM_UNDO. Used under "SemIdClassGlobalCriticalSection" only; see
// zan_sem.h.
//
// Backups: the operation's set backup takes the two free maps and the
// caller's list pointer; each list header and entry is backed up (owned by
// the caller) when the operation first changes it, so a roll-back restores
// exactly what was changed, in the caller's list or in another process's
// (SETVAL and SETALL remove entries from every list).
#include <algorithm>
#include <cstring>
#include <string>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_ipc.h"
#include "emulation/kernel/zan_sem.h"
#include "emulation/kernel/zan_shmem.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventChainBroken = 0xC0000FA8u;
constexpr DWORD kEventForeignList = 0xC0000FA9u;
constexpr DWORD kEventBackupFault = 0xC0000FAAu;

_SHARED_MEMORY* g_shared = nullptr;
SemUndoRecord* g_lists = nullptr;
UndoRecord* g_entries = nullptr;
int32_t* g_list_map = nullptr;
int32_t* g_list_map_backup = nullptr;
int32_t* g_entry_map = nullptr;
int32_t* g_entry_map_backup = nullptr;

int32_t self() { return static_cast<int32_t>(GetCurrentProcessId()); }
int lists() { return g_shared->SemLimits.semmnu; }
int entries() { return g_shared->SemLimits.semmnu * g_shared->SemLimits.semume; }

void touch_list(int32_t l) {
  SemUndoRecord* r = &g_lists[l];
  ZanTouchBackup(r, "SemUndo", l, [r] {
    r->b_Owner = r->Owner;
    r->b_UndoOffset = r->UndoOffset;
    r->b_un_cnt = r->un_cnt;
  });
}

void touch_entry(int32_t u) {
  UndoRecord* r = &g_entries[u];
  ZanTouchBackup(r, "Undo", u, [r] {
    r->b_NextUndoOffset = r->NextUndoOffset;
    r->b_un_aoe = r->un_aoe;
    r->b_un_num = r->un_num;
    r->b_un_id = r->un_id;
  });
}

int32_t first_free(const int32_t* map, int n) {
  for (int i = 0; i < n; ++i)
    if (!map[i]) return i;
  return -1;
}

// The entry (id, num) of a list and its predecessor; -2 when the chain does
// not hold un_cnt entries.
int32_t find_entry(int32_t l, int id, int num, int32_t* before) {
  SemUndoRecord* list = &g_lists[l];
  int32_t prev = -1, u = list->UndoOffset;
  for (int k = 0; k < list->un_cnt; ++k) {
    if (u < 0 || u >= entries()) {
      ZAN_LOG_EVENT(kEventChainBroken, kLogInt, list->Owner);
      return -2;
    }
    if (g_entries[u].un_id == id && g_entries[u].un_num == num) {
      if (before) *before = prev;
      return u;
    }
    prev = u;
    u = g_entries[u].NextUndoOffset;
  }
  if (u != -1) {
    ZAN_LOG_EVENT(kEventChainBroken, kLogInt, list->Owner);
    return -2;
  }
  return -1;
}

void delete_entry(int32_t l, int32_t u, int32_t before) {
  touch_list(l);
  touch_entry(u);
  if (before < 0) {
    g_lists[l].UndoOffset = g_entries[u].NextUndoOffset;
  } else {
    touch_entry(before);
    g_entries[before].NextUndoOffset = g_entries[u].NextUndoOffset;
  }
  g_entries[u].NextUndoOffset = -1;
  g_entry_map[u] = 0;
  g_lists[l].un_cnt -= 1;
}

}  // namespace

void undo_attach(_SHARED_MEMORY* shared, int created) {
  g_shared = shared;
  uint8_t* base = reinterpret_cast<uint8_t*>(shared);
  g_lists = reinterpret_cast<SemUndoRecord*>(base + shared->SemUndoPoolOffset);
  g_entries = reinterpret_cast<UndoRecord*>(base + shared->UndoPoolOffset);
  g_list_map = reinterpret_cast<int32_t*>(base + shared->SemUndoPoolIndexOffset);
  g_list_map_backup = reinterpret_cast<int32_t*>(base + shared->SemUndoPoolIndexBackupOffset);
  g_entry_map = reinterpret_cast<int32_t*>(base + shared->UndoPoolIndexOffset);
  g_entry_map_backup = reinterpret_cast<int32_t*>(base + shared->UndoPoolIndexBackupOffset);
  if (!created) return;
  memset(g_lists, 0, sizeof(SemUndoRecord) * static_cast<size_t>(lists()));
  for (int i = 0; i < lists(); ++i) g_lists[i].ObjectNum = i;
  memset(g_entries, 0, sizeof(UndoRecord) * static_cast<size_t>(entries()));
  for (int i = 0; i < entries(); ++i) g_entries[i].ObjectNum = i;
  for (int32_t* map : {g_list_map, g_list_map_backup}) memset(map, 0, sizeof(int32_t) * static_cast<size_t>(lists()));
  for (int32_t* map : {g_entry_map, g_entry_map_backup})
    memset(map, 0, sizeof(int32_t) * static_cast<size_t>(entries()));
  shared->UndoBackupOwner = shared->UndoBackupValid = 0;
}

int undo_set_backup(int slot) {
  if (g_shared->UndoBackupValid) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "UndoPool");
    return 0;
  }
  memcpy(g_list_map_backup, g_list_map, sizeof(int32_t) * static_cast<size_t>(lists()));
  memcpy(g_entry_map_backup, g_entry_map, sizeof(int32_t) * static_cast<size_t>(entries()));
  if (slot >= 0) g_shared->ProcessTable[slot].SemUndoOffsetBackup = g_shared->ProcessTable[slot].SemUndoOffset;
  g_shared->UndoBackupOwner = static_cast<uint32_t>(self());
  g_shared->UndoBackupValid = 1;
  return 1;
}

bool undo_backup_mine() {
  return g_shared->UndoBackupValid && g_shared->UndoBackupOwner == static_cast<uint32_t>(self());
}

int undo_restore(int32_t pid) {
  if (!g_shared->UndoBackupValid || g_shared->UndoBackupOwner != static_cast<uint32_t>(pid)) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "UndoPool");
    return 0;
  }
  memcpy(g_list_map, g_list_map_backup, sizeof(int32_t) * static_cast<size_t>(lists()));
  memcpy(g_entry_map, g_entry_map_backup, sizeof(int32_t) * static_cast<size_t>(entries()));
  // The pointer backed up is the owner's own slot's.
  uint32_t used = std::min<uint32_t>(g_shared->MaxProcessesUsed, kProcessSlots);
  for (uint32_t i = 0; i < used; ++i) {
    _PROCESS_TABLE& e = g_shared->ProcessTable[i];
    if (e.pid == pid && e.Raise != 0) e.SemUndoOffset = e.SemUndoOffsetBackup;
  }
  for (int i = 0; i < lists(); ++i) {
    SemUndoRecord* r = &g_lists[i];
    if (!r->BackupValid || r->BackupOwner != pid) continue;
    r->Owner = r->b_Owner;
    r->UndoOffset = r->b_UndoOffset;
    r->un_cnt = r->b_un_cnt;
    r->BackupValid = r->BackupOwner = 0;
  }
  for (int i = 0; i < entries(); ++i) {
    UndoRecord* r = &g_entries[i];
    if (!r->BackupValid || r->BackupOwner != pid) continue;
    r->NextUndoOffset = r->b_NextUndoOffset;
    r->un_aoe = r->b_un_aoe;
    r->un_num = r->b_un_num;
    r->un_id = r->b_un_id;
    r->BackupValid = r->BackupOwner = 0;
  }
  g_shared->UndoBackupOwner = g_shared->UndoBackupValid = 0;
  return 1;
}

int undo_clear() {
  if (!undo_backup_mine()) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "UndoPool");
    return 0;
  }
  for (int i = 0; i < lists(); ++i)
    if (g_lists[i].BackupValid && g_lists[i].BackupOwner == self()) g_lists[i].BackupValid = g_lists[i].BackupOwner = 0;
  for (int i = 0; i < entries(); ++i)
    if (g_entries[i].BackupValid && g_entries[i].BackupOwner == self())
      g_entries[i].BackupValid = g_entries[i].BackupOwner = 0;
  g_shared->UndoBackupOwner = g_shared->UndoBackupValid = 0;
  return 1;
}

int enter_sem_undo(int slot, int id, int num, int op) {
  if (slot < 0) return 28;
  const SemInfo& l = g_shared->SemLimits;
  int32_t& head = g_shared->ProcessTable[slot].SemUndoOffset;
  if (head < 0) {
    int32_t list = first_free(g_list_map, lists());
    int32_t entry = first_free(g_entry_map, entries());
    if (list < 0 || entry < 0) return 28;
    if (op > l.semaem || op < -l.semaem) return 34;
    touch_list(list);
    touch_entry(entry);
    g_list_map[list] = 1;
    g_entry_map[entry] = 1;
    UndoRecord* e = &g_entries[entry];
    e->NextUndoOffset = -1;
    e->un_aoe = static_cast<int16_t>(op);
    e->un_num = static_cast<int16_t>(num);
    e->un_id = id;
    SemUndoRecord* r = &g_lists[list];
    r->Owner = g_shared->ProcessTable[slot].pid;
    r->UndoOffset = entry;
    r->un_cnt = 1;
    head = list;
    return 0;
  }
  int32_t before = -1;
  int32_t u = find_entry(head, id, num, &before);
  if (u == -2) return 28;
  if (u >= 0) {
    // The sum stays within +-semaem, so it never wraps its 16 bits.
    int sum = g_entries[u].un_aoe + op;
    if (sum > l.semaem || sum < -l.semaem) return 34;
    if (sum == 0) {
      delete_entry(head, u, before);
    } else {
      touch_entry(u);
      g_entries[u].un_aoe = static_cast<int16_t>(sum);
    }
    return 0;
  }
  SemUndoRecord* list = &g_lists[head];
  if (list->un_cnt + 1 > l.semume) return 28;
  if (op > l.semaem || op < -l.semaem) return 34;
  int32_t entry = first_free(g_entry_map, entries());
  if (entry < 0) return 28;
  touch_list(head);
  touch_entry(entry);
  g_entry_map[entry] = 1;
  UndoRecord* e = &g_entries[entry];
  e->NextUndoOffset = -1;
  e->un_aoe = static_cast<int16_t>(op);
  e->un_num = static_cast<int16_t>(num);
  e->un_id = id;
  // Appended after the last entry (the chain was checked above).
  if (list->UndoOffset < 0) {
    list->UndoOffset = entry;
  } else {
    int32_t last = list->UndoOffset;
    while (g_entries[last].NextUndoOffset >= 0) last = g_entries[last].NextUndoOffset;
    touch_entry(last);
    g_entries[last].NextUndoOffset = entry;
  }
  list->un_cnt += 1;
  return 0;
}

void clear_undo(int id, bool whole, int num, int nsems) {
  uint32_t used = std::min<uint32_t>(g_shared->MaxProcessesUsed, kProcessSlots);
  for (uint32_t i = 0; i < used; ++i) {
    int32_t l = g_shared->ProcessTable[i].SemUndoOffset;
    if (l < 0 || l >= lists()) continue;
    if (g_lists[l].Owner != g_shared->ProcessTable[i].pid) {
      ZAN_LOG_EVENT(kEventForeignList, kLogInt, g_shared->ProcessTable[i].pid);
      continue;
    }
    for (int n = whole ? 0 : num; n < (whole ? nsems : num + 1); ++n) {
      int32_t before = -1;
      int32_t u = find_entry(l, id, n, &before);
      if (u == -2) break;
      if (u >= 0) delete_entry(l, u, before);
    }
  }
}

bool undo_first(int slot, int* id, int* num, int* aoe) {
  int32_t l = g_shared->ProcessTable[slot].SemUndoOffset;
  if (l < 0 || l >= lists() || g_lists[l].un_cnt <= 0) return false;
  int32_t u = g_lists[l].UndoOffset;
  if (u < 0 || u >= entries()) {
    ZAN_LOG_EVENT(kEventChainBroken, kLogInt, g_lists[l].Owner);
    return false;
  }
  *id = g_entries[u].un_id;
  *num = g_entries[u].un_num;
  *aoe = g_entries[u].un_aoe;
  return true;
}

void undo_drop_first(int slot) {
  int32_t& head = g_shared->ProcessTable[slot].SemUndoOffset;
  int32_t l = head;
  if (l < 0 || l >= lists()) return;
  int32_t u = g_lists[l].UndoOffset;
  if (g_lists[l].un_cnt > 0 && u >= 0 && u < entries()) delete_entry(l, u, -1);
  if (g_lists[l].un_cnt > 0 && g_lists[l].UndoOffset >= 0) return;
  // The last entry went (or the chain broke): the whole list goes.
  touch_list(l);
  for (int32_t e = g_lists[l].UndoOffset, k = 0; e >= 0 && e < entries() && k < entries(); ++k) {
    touch_entry(e);
    int32_t next = g_entries[e].NextUndoOffset;
    g_entries[e].NextUndoOffset = -1;
    g_entry_map[e] = 0;
    e = next;
  }
  g_lists[l].UndoOffset = -1;
  g_lists[l].un_cnt = 0;
  g_list_map[l] = 0;
  head = -1;
}

std::string ZanSemUndoText(int pid) {
  ZanProtectSemResources();
  std::string out;
  int slot = ZanQueryProcessTableEntry(pid);
  int32_t l = slot >= 0 ? g_shared->ProcessTable[slot].SemUndoOffset : -1;
  if (l >= 0 && l < lists()) {
    int32_t before = -1;
    // A search for an entry that cannot exist walks and checks the chain.
    if (find_entry(l, -1, -1, &before) == -2) {
      out = "err";
    } else {
      for (int32_t u = g_lists[l].UndoOffset; u >= 0; u = g_entries[u].NextUndoOffset) {
        if (!out.empty()) out += " ";
        out += std::to_string(g_entries[u].un_id) + ":" + std::to_string(g_entries[u].un_num) + ":" +
               std::to_string(g_entries[u].un_aoe);
      }
    }
  }
  ZanReleaseSemResources();
  return out;
}

}  // namespace ostrel::zan
