// The per-process handle table and CloseHandle.
#include "platform/sync/handles.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

// The table's lock, which every fork takes and releases, on the fork's page
// rather than in the table's heap block.
pthread_mutex_t g_table_lock OSTREL_FORK_LOCK = PTHREAD_MUTEX_INITIALIZER;

struct Table {
  pthread_mutex_t& lock = g_table_lock;
  std::vector<HandleInfo> entries;  // index i is handle value (i + 1) * 4
  // Free indexes, reused oldest-freed first: those from free_head on. A
  // vector rather than a deque, so that taking one never frees memory.
  std::vector<uint32_t> free_slots;
  size_t free_head = 0;
  // Handles whose value names their descriptor (handle_register_fd).
  std::unordered_map<uint32_t, HandleInfo> by_fd;
};

void fork_prepare();
void fork_parent();
void fork_child();

// Handles that handle_reserve keeps room for.
constexpr size_t kReservedHandles = 64;

Table& table() {
  // Never destroyed: threads may still close handles while the process exits.
  static Table* t = [] {
    auto* created = new Table;
    // Made with room for the reserve and the handles a program's start
    // holds (some 17): a table made empty grew at its first two handles
    // (to one entry, then the reserve's 65, then 130 at the next reserve),
    // a block allocated, copied and freed each time, and the freed blocks
    // left holes among the start's other blocks.
    created->entries.reserve(kReservedHandles + 32);
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    return created;
  }();
  return *t;
}

void (*g_fork_child_hook)() = nullptr;
// Set on the thread that forks a copy which only execs a program that
// inherits no handle (handle_fork_for_program); the copy is that thread.
thread_local bool t_fork_for_program = false;

void fork_prepare() { pthread_mutex_lock(&table().lock); }
void fork_parent() { pthread_mutex_unlock(&table().lock); }
void fork_child() {
  pthread_mutex_unlock(&table().lock);
  if (g_fork_child_hook && !t_fork_for_program) g_fork_child_hook();
}

struct Locked {
  Table& t;
  Locked() : t(table()) {
    platform_lock_enter();
    pthread_mutex_lock(&t.lock);
  }
  ~Locked() {
    pthread_mutex_unlock(&t.lock);
    platform_lock_leave();
  }
};

size_t free_count(const Table& t) { return t.free_slots.size() - t.free_head; }

uint32_t take_free(Table& t) {
  uint32_t index = t.free_slots[t.free_head++];
  if (t.free_head == t.free_slots.size()) {
    t.free_slots.clear();  // keeps its memory
    t.free_head = 0;
  }
  return index;
}

void put_free(Table& t, uint32_t index) {
  // The taken ones at the front make room before the vector grows.
  if (t.free_head > 0 && t.free_slots.size() == t.free_slots.capacity()) {
    t.free_slots.erase(t.free_slots.begin(), t.free_slots.begin() + static_cast<std::ptrdiff_t>(t.free_head));
    t.free_head = 0;
  }
  t.free_slots.push_back(index);
}

// A handle's entry, or null.
HandleInfo* find(Table& t, HANDLE handle) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
  if (raw == 0 || raw > 0xFFFFFFFFu || (raw & 3) != 0) return nullptr;
  if (raw >= kFdHandleBase) {
    auto it = t.by_fd.find(static_cast<uint32_t>(raw));
    return it == t.by_fd.end() ? nullptr : &it->second;
  }
  uintptr_t index = raw / 4 - 1;
  if (index >= t.entries.size()) return nullptr;
  if (t.entries[index].kind == HandleKind::kFree) return nullptr;
  return &t.entries[index];
}

// A handle's entry, or null with ERROR_INVALID_HANDLE set.
HandleInfo* checked_find(Table& t, HANDLE handle) {
  HandleInfo* e = find(t, handle);
  if (!e) SetLastError(ERROR_INVALID_HANDLE);
  return e;
}

}  // namespace

void handle_fork_for_program(bool on) { t_fork_for_program = on; }

void handle_set_fork_child_hook(void (*hook)()) {
  table();
  g_fork_child_hook = hook;
}

bool handle_is_pseudo(HANDLE handle) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
  return raw == kCurrentProcessHandleValue || raw == kCurrentThreadHandleValue;
}

HANDLE handle_insert(const HandleInfo& info) {
  Locked l;
  uint32_t index;
  if (free_count(l.t) > 0) {
    index = take_free(l.t);
  } else if (l.t.entries.size() < kMaxHandles) {
    index = static_cast<uint32_t>(l.t.entries.size());
    l.t.entries.emplace_back();
  } else {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  l.t.entries[index] = info;
  return handle_from_value((index + 1) * 4);
}

void handle_reserve() {
  Locked l;
  size_t room = free_count(l.t) + (l.t.entries.capacity() - l.t.entries.size());
  if (room >= kReservedHandles || l.t.entries.size() >= kMaxHandles) return;
  size_t want = std::max(l.t.entries.capacity() * 2, l.t.entries.size() + kReservedHandles);
  l.t.entries.reserve(std::min<size_t>(want, kMaxHandles));
}

bool handle_insert_at(uint32_t value, const HandleInfo& info) {
  Locked l;
  if (value == 0 || (value & 3) != 0 || value >= kCurrentThreadHandleValue) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (value >= kFdHandleBase) {
    if (l.t.by_fd.emplace(value, info).second) return true;
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  uint32_t index = value / 4 - 1;
  if (index >= kMaxHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  while (l.t.entries.size() <= index) {
    // Slots skipped on the way become free ones.
    put_free(l.t, static_cast<uint32_t>(l.t.entries.size()));
    l.t.entries.emplace_back();
  }
  if (l.t.entries[index].kind != HandleKind::kFree) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  for (auto it = l.t.free_slots.begin() + static_cast<std::ptrdiff_t>(l.t.free_head); it != l.t.free_slots.end();
       ++it)
    if (*it == index) {
      l.t.free_slots.erase(it);
      break;
    }
  if (l.t.free_head == l.t.free_slots.size()) {
    l.t.free_slots.clear();
    l.t.free_head = 0;
  }
  l.t.entries[index] = info;
  return true;
}

bool handle_lookup(HANDLE handle, HandleInfo* out) {
  Locked l;
  HandleInfo* e = checked_find(l.t, handle);
  if (!e) return false;
  *out = *e;
  return true;
}

bool handle_acquire(HANDLE handle, HandleInfo* out) {
  Locked l;
  HandleInfo* e = checked_find(l.t, handle);
  if (!e) return false;
  *out = *e;
  if (out->retain && out->data) out->retain(out->data);
  return true;
}

void handle_release(const HandleInfo& info) {
  if (info.release && info.data) info.release(info.data);
}

bool handle_remove(HANDLE handle, HandleInfo* out) {
  Locked l;
  HandleInfo* e = checked_find(l.t, handle);
  if (!e) return false;
  if (out) *out = *e;
  uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
  if (raw >= kFdHandleBase) {
    l.t.by_fd.erase(static_cast<uint32_t>(raw));
  } else {
    *e = HandleInfo{};
    put_free(l.t, static_cast<uint32_t>(raw / 4 - 1));
  }
  return true;
}

bool handle_update(HANDLE handle, const HandleInfo& info) {
  Locked l;
  HandleInfo* e = find(l.t, handle);
  if (!e || e->kind != info.kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *e = info;
  return true;
}

void handle_for_each(void (*fn)(HANDLE, const HandleInfo&, void*), void* context) {
  Locked l;
  for (size_t i = 0; i < l.t.entries.size(); ++i) {
    if (l.t.entries[i].kind != HandleKind::kFree)
      fn(handle_from_value(static_cast<uint32_t>((i + 1) * 4)), l.t.entries[i], context);
  }
  for (const auto& [value, info] : l.t.by_fd) fn(handle_from_value(value), info, context);
}

HANDLE handle_register_fd(int fd, HandleKind kind, void (*close_fn)(const HandleInfo&), void* data,
                          uint32_t tag) {
  HandleInfo info;
  info.kind = kind;
  info.fd = fd;
  info.data = data;
  info.tag = tag;
  info.on_close = close_fn;
  // The value names the descriptor, so another process that is given the
  // value can fetch the descriptor from this one (DuplicateHandle); a
  // descriptor that an entry already claims (the console's one descriptor
  // serves three handles) gets an ordinary value.
  if (fd >= 0 && static_cast<uint64_t>(fd) < kFdHandleLimit) {
    uint32_t value = kFdHandleBase + 4u * static_cast<uint32_t>(fd);
    Locked l;
    if (l.t.by_fd.emplace(value, info).second) return handle_from_value(value);
  }
  return handle_insert(info);
}

int handle_value_fd(HANDLE handle) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
  if (raw < kFdHandleBase || raw > 0xFFFFFFFFu || (raw & 3) != 0) return -1;
  uint64_t fd = (raw - kFdHandleBase) / 4;
  return fd < kFdHandleLimit ? static_cast<int>(fd) : -1;
}

int handle_fd_of(HANDLE handle) {
  HandleInfo info;
  if (!handle_lookup(handle, &info)) return -1;
  if (info.fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return info.fd;
}

HandleKind handle_kind(HANDLE handle) {
  HandleInfo info;
  if (!handle_lookup(handle, &info)) return HandleKind::kFree;
  return info.kind;
}

BOOL CloseHandle(HANDLE handle) {
  if (handle_is_pseudo(handle)) return TRUE;
  if (platform_should_fail("CloseHandle")) return FALSE;
  HandleInfo info;
  if (!handle_remove(handle, &info)) return FALSE;
  if (info.on_close) {
    info.on_close(info);
  } else if (info.fd >= 0) {
    close(info.fd);
  }
  return TRUE;
}

}  // namespace ostrel
