// The per-process handle table and CloseHandle.
#include "platform/handles.h"

#include <pthread.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "platform/error.h"
#include "platform/sync.h"

namespace ostrel {
namespace {

struct Table {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::vector<HandleInfo> entries;  // index i is handle value (i + 1) * 4
  std::deque<uint32_t> free_slots;  // reused oldest-freed first
};

void fork_prepare();
void fork_parent();
void fork_child();

Table& table() {
  // Never destroyed: threads may still close handles while the process exits.
  static Table* t = [] {
    auto* created = new Table;
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    return created;
  }();
  return *t;
}

void (*g_fork_child_hook)() = nullptr;

void fork_prepare() { pthread_mutex_lock(&table().lock); }
void fork_parent() { pthread_mutex_unlock(&table().lock); }
void fork_child() {
  pthread_mutex_unlock(&table().lock);
  if (g_fork_child_hook) g_fork_child_hook();
}

struct Locked {
  Table& t;
  Locked() : t(table()) { pthread_mutex_lock(&t.lock); }
  ~Locked() { pthread_mutex_unlock(&t.lock); }
};

// Index of a handle's entry, or -1.
long index_of(const Table& t, HANDLE handle) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(handle);
  if (raw == 0 || raw > 0xFFFFFFFFu || (raw & 3) != 0) return -1;
  uintptr_t index = raw / 4 - 1;
  if (index >= t.entries.size()) return -1;
  if (t.entries[index].kind == HandleKind::kFree) return -1;
  return static_cast<long>(index);
}

// Index of a handle's entry, or -1 with ERROR_INVALID_HANDLE set.
long checked_index(const Table& t, HANDLE handle) {
  long i = index_of(t, handle);
  if (i < 0) SetLastError(ERROR_INVALID_HANDLE);
  return i;
}

}  // namespace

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
  if (!l.t.free_slots.empty()) {
    index = l.t.free_slots.front();
    l.t.free_slots.pop_front();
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

bool handle_lookup(HANDLE handle, HandleInfo* out) {
  Locked l;
  long i = checked_index(l.t, handle);
  if (i < 0) return false;
  *out = l.t.entries[i];
  return true;
}

bool handle_acquire(HANDLE handle, HandleInfo* out) {
  Locked l;
  long i = checked_index(l.t, handle);
  if (i < 0) return false;
  *out = l.t.entries[i];
  if (out->retain && out->data) out->retain(out->data);
  return true;
}

void handle_release(const HandleInfo& info) {
  if (info.release && info.data) info.release(info.data);
}

bool handle_remove(HANDLE handle, HandleInfo* out) {
  Locked l;
  long i = checked_index(l.t, handle);
  if (i < 0) return false;
  if (out) *out = l.t.entries[i];
  l.t.entries[i] = HandleInfo{};
  l.t.free_slots.push_back(static_cast<uint32_t>(i));
  return true;
}

bool handle_update(HANDLE handle, const HandleInfo& info) {
  Locked l;
  long i = index_of(l.t, handle);
  if (i < 0 || l.t.entries[i].kind != info.kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  l.t.entries[i] = info;
  return true;
}

void handle_for_each(void (*fn)(HANDLE, const HandleInfo&, void*), void* context) {
  Locked l;
  for (size_t i = 0; i < l.t.entries.size(); ++i) {
    if (l.t.entries[i].kind != HandleKind::kFree)
      fn(handle_from_value(static_cast<uint32_t>((i + 1) * 4)), l.t.entries[i], context);
  }
}

HANDLE handle_register_fd(int fd, HandleKind kind, void (*close_fn)(const HandleInfo&), void* data,
                          uint32_t tag) {
  HandleInfo info;
  info.kind = kind;
  info.fd = fd;
  info.data = data;
  info.tag = tag;
  info.on_close = close_fn;
  return handle_insert(info);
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
