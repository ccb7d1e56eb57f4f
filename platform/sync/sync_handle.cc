// Handles of the table's objects: making and closing them, looking up
// names, locking the object behind a handle, and a fork child's holds on
// the objects it inherited (see sync.cc).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/euid.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/sync/section.h"
#include "platform/sync/section_table.h"
#include "platform/sync/sync_table.h"

namespace ostrel::sync_table {

// ---- handles of objects -----------------------------------------------

HandleKind kind_of(uint32_t type) {
  switch (type) {
    case kEventObject: return HandleKind::kEvent;
    case kMutexObject: return HandleKind::kMutex;
    case kSectionObject: return HandleKind::kSection;
    default: return HandleKind::kSemaphore;
  }
}

uint32_t type_of(HandleKind kind) {
  switch (kind) {
    case HandleKind::kEvent: return kEventObject;
    case HandleKind::kMutex: return kMutexObject;
    case HandleKind::kSemaphore: return kSemaphoreObject;
    default: return kNoObject;
  }
}

// Runs after the handle left the table; drops the handle's reference last.
// The last handle of this process in a table also frees the objects whose
// holders all died without closing theirs (a killed daemon), so the table
// of a stopped system is removed instead of staying behind for them.
void object_handle_close(const HandleInfo& info) {
  auto* seg = static_cast<Segment*>(info.data);
  if (!seg) return;
  if (lock_table(seg->h)) {
    Object& o = seg->h->objects[info.object];
    if (o.type != kNoObject && o.generation == info.generation) {
      holder_drop(seg->h, info.object);
      // This handle's reference and the list's: no other handle of this
      // process is left in the table.
      if (seg->refs.load(std::memory_order_acquire) <= 2) reap_all(seg->h, true);
      maybe_unlink(seg);
    }
    unlock_table(seg->h);
  }
  segment_release(seg);
}

// Inserts a handle entry that holds its own reference on info.data (the
// caller holds one too, so a failed insertion never drops the last).
HANDLE insert_object_handle(const HandleInfo& info) {
  segment_retain(static_cast<Segment*>(info.data));
  HANDLE result = handle_insert(info);
  if (!result) segment_release(static_cast<Segment*>(info.data));
  return result;
}

HANDLE make_handle(Segment* seg, uint32_t slot, uint32_t access) {
  HandleInfo info;
  info.kind = kind_of(seg->h->objects[slot].type);
  info.object = slot;
  info.generation = seg->h->objects[slot].generation;
  info.access = access;
  info.data = seg;
  info.on_close = object_handle_close;
  info.retain = segment_retain_data;
  info.release = segment_release_data;
  return insert_object_handle(info);
}

// Objects live in the lowest free slots, so the lookups scan only up to the
// highest slot in use: a table of a few objects is a few lines of memory,
// not the whole table (a scan of every slot of a fresh table faulted in
// megabytes under the table lock at every replacement).
long find_named(Header* h, const char* name) {
  uint32_t hash = name_hash_of(name);
  for (uint32_t i = 0; i < h->objects_high && i < kMaxObjects; ++i) {
    if (h->name_hash[i] != hash) continue;
    if (h->objects[i].type != kNoObject && strcmp(h->names[i], name) == 0) {
      if (reap_object(h, i, true)) return i;
    }
  }
  return -1;
}

// Whether every holder record of an object counts no handle: its holders
// noted their end (sync_end_holds_at_exit) and hold it only while they live.
bool only_ended_holders(const Header* h, const Object& o) {
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next)
    if (h->holders[i - 1].count != 0) return false;
  return true;
}

long find_free(Header* h) {
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) reap_all(h);
    for (uint32_t i = 0; i < kMaxObjects; ++i) {
      Object& o = h->objects[i];
      // An object of processes that ended (nothing would look it up by
      // name again if it has none) is freed once they are gone.
      if (o.type != kNoObject && !(only_ended_holders(h, o) && !reap_object(h, i))) continue;
      if (i >= h->objects_high) h->objects_high = i + 1;
      return i;
    }
  }
  return -1;
}

bool valid_name(const char* name) {
  if (strlen(name) > kMaxName) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}


DWORD open_existing(Segment* seg, uint32_t slot, uint32_t type, uint32_t access, const Self& me, HANDLE* result) {
  Header* h = seg->h;
  *result = nullptr;
  if (h->objects[slot].type != type) return ERROR_INVALID_HANDLE;
  if (!holder_add(h, slot, me.pid, me.start)) return GetLastError();
  *result = make_handle(seg, slot, access);
  if (!*result) {
    DWORD error = GetLastError();
    holder_drop(h, slot);
    return error;
  }
  if (type == kSectionObject) take_shared_memory(h, slot);
  return ERROR_SUCCESS;
}

HANDLE open_object(const char* function, uint32_t type, const char* name, uint32_t access) {
  if (platform_should_fail(function)) return nullptr;
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!valid_name(name)) return nullptr;
  handle_reserve();  // the handle goes in under the table lock
  Segment* seg = lock_current();
  if (!seg) return nullptr;
  Header* h = seg->h;
  Self me = self();
  HANDLE result = nullptr;
  DWORD error = ERROR_SUCCESS;
  long slot = find_named(h, name);
  if (slot < 0) {
    error = ERROR_FILE_NOT_FOUND;
  } else {
    error = open_existing(seg, static_cast<uint32_t>(slot), type, access, me, &result);
  }
  maybe_unlink(seg);
  unlock_table(h);
  segment_release(seg);
  SetLastError(error);
  return result;
}

uint32_t object_type_of(HandleKind kind) {
  return kind == HandleKind::kSection ? static_cast<uint32_t>(kSectionObject) : type_of(kind);
}

bool lock_handle(HANDLE handle, uint32_t type, HandleInfo* info, Segment** seg_out, Object** obj_out) {
  if (!handle_acquire(handle, info)) return false;
  bool kind_ok = type == kNoObject ? type_of(info->kind) != kNoObject : object_type_of(info->kind) == type;
  if (!kind_ok || !info->data) {
    handle_release(*info);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  auto* seg = static_cast<Segment*>(info->data);
  if (!lock_table(seg->h)) {
    segment_release(seg);
    return false;
  }
  Object& o = seg->h->objects[info->object];
  if (o.type != object_type_of(info->kind) || o.generation != info->generation) {
    unlock_table(seg->h);
    segment_release(seg);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *seg_out = seg;
  *obj_out = &o;
  return true;
}

bool lock_object(HANDLE handle, uint32_t type, Segment** seg_out, Object** obj_out) {
  HandleInfo info;
  return lock_handle(handle, type, &info, seg_out, obj_out);
}

void unlock_object(Segment* seg) {
  unlock_table(seg->h);
  segment_release(seg);
}


namespace {
// What the child's hold of an inherited handle's object needs to know.
struct InheritedHold {
  Segment* seg;
  uint32_t object;
  uint32_t generation;
  uint32_t brokered;  // the rights a brokered hold carries (see below)
};
}  // namespace

// The holds to re-add, on the stack for a process's usual handles: the heap
// of a fresh copy is its parent's, and every block written there is a page
// copied. A process with more goes on in a vector.
struct InheritedHolds {
  InheritedHold local[128];
  std::vector<InheritedHold> spilled;  // all of them once local is full
  size_t count = 0;

  void add(const InheritedHold& held) {
    if (spilled.empty() && count < std::size(local)) {
      local[count++] = held;
      return;
    }
    if (spilled.empty()) spilled.assign(local, local + count);
    spilled.push_back(held);
    ++count;
  }
  InheritedHold* begin() { return spilled.empty() ? local : spilled.data(); }
  InheritedHold* end() { return begin() + count; }
};

void fork_child_hook_entry(HANDLE, const HandleInfo& info, void* context) {
  auto* list = static_cast<InheritedHolds*>(context);
  if ((type_of(info.kind) != kNoObject || info.kind == HandleKind::kSection) && info.data)
    list->add({static_cast<Segment*>(info.data), info.object, info.generation, brokered_inheritance(info)});
}

uint32_t brokered_inheritance(const HandleInfo& info) {
  bool waitable = info.kind == HandleKind::kEvent || info.kind == HandleKind::kMutex ||
                  info.kind == HandleKind::kSemaphore;
  return waitable && (info.flags & HANDLE_FLAG_INHERIT) ? info.access : 0;
}

// The child of a fork() inherits the parent's handle table; it becomes a
// holder of each inherited object so the objects live as long as it does.
// In a process that dropped from root, the holds of its inheritable
// waitable handles carry their rights for the broker: the programs it
// starts take those handles through the broker (inherit.h).
// The parts of a table that the re-added holds touch (the records in use
// and the objects), mapped into the child in one call each: a fork leaves
// the child none of its parent's page entries for a shared mapping, and a
// fault per page costs more than the one call. A part grown larger than
// the few pages a child touches is left to its faults. A hint only: the
// counts are read without the lock, and a failed call changes nothing.
void populate_in_use(Header* h, bool names) {
  constexpr uintptr_t kMaxPopulated = 256 * 1024;
  // Asked once: a fork child runs this in its set-up, and the C library's
  // code that answers the question lies on pages nothing else there reaches.
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto range = [](const void* from, size_t bytes) {
    uintptr_t lo = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
    uintptr_t hi = (reinterpret_cast<uintptr_t>(from) + bytes + page - 1) & ~(page - 1);
    if (hi > lo && hi - lo <= kMaxPopulated) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
  };
  // The header first: reading its counts would fault its page in alone.
  range(h, 1);
  uint32_t holders = std::min(__atomic_load_n(&h->holders_used, __ATOMIC_RELAXED), kMaxHolders);
  uint32_t objects = std::min(__atomic_load_n(&h->objects_high, __ATOMIC_RELAXED), kMaxObjects);
  // The holders in use, from the page after the header's (that one is in).
  auto* past_header = reinterpret_cast<const char*>((reinterpret_cast<uintptr_t>(h) + page) & ~(page - 1));
  auto* holders_end = reinterpret_cast<const char*>(&h->holders[holders]);
  if (holders_end > past_header) range(past_header, static_cast<size_t>(holders_end - past_header));
  range(&h->objects[0], objects * sizeof(Object));
  if (!names) return;
  // A process's first calls look up names among the objects in use and
  // write the names of those it makes into the free slots just above them.
  uint32_t named = std::min(objects + kNamesAhead, kMaxObjects);
  range(&h->name_hash[0], named * sizeof h->name_hash[0]);
  range(&h->names[0], named * sizeof h->names[0]);
}

void fork_child_hook() {
  note_fork_child();
  InheritedHolds holds;
  handle_for_each(fork_child_hook_entry, &holds);
  // Each table is locked once for all the holds in it.
  std::sort(holds.begin(), holds.end(),
            [](const InheritedHold& a, const InheritedHold& b) { return a.seg->h < b.seg->h; });
  InheritedHold* list = holds.begin();
  Self me = self();
  uid_t euid = platform_geteuid();
  for (size_t first = 0; first < holds.count;) {
    Segment* seg = list[first].seg;
    size_t end = first;
    while (end < holds.count && list[end].seg->h == seg->h) ++end;
    // With the names: a fork child's set-up looks up and makes named
    // objects (the events of its readiness), as a process's first calls do.
    populate_in_use(seg->h, true);
    if (lock_table(seg->h)) {
      for (size_t k = first; k < end; ++k) {
        const InheritedHold& held = list[k];
        Segment* s = held.seg;
        Object& o = s->h->objects[held.object];
        if (o.type == kNoObject || o.generation != held.generation || !holder_add(s->h, held.object, me.pid, me.start))
          continue;
        if (o.memfd_ino != 0) inherit_shared_memory(s->h, held.object);
        uint32_t brokered = euid != 0 && s->folder.owner != euid ? held.brokered : 0;
        for (uint32_t i = o.holders; brokered && i; i = s->h->holders[i - 1].next) {
          Holder& r = s->h->holders[i - 1];
          if (r.pid == me.pid && r.start_time == me.start && r.ns == me.ns) {
            r.brokered_access |= brokered;
            break;
          }
        }
      }
      unlock_table(seg->h);
    }
    first = end;
  }
}

}  // namespace ostrel::sync_table
