// The holder records of the table's objects: who holds each object, the
// reaping of dead holders, and freeing an object after its last holder
// (see sync.cc).
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/sync_table.h"

namespace ostrel::sync_table {

// ---- holders ----------------------------------------------------------

uint32_t holder_alloc(Header* h) {
  if (h->holder_free) {
    uint32_t i = h->holder_free;
    h->holder_free = h->holders[i - 1].next;
    return i;
  }
  if (h->holders_used < kMaxHolders) return ++h->holders_used;
  return 0;
}

void holder_free(Header* h, uint32_t index1) {
  Holder& r = h->holders[index1 - 1];
  r = Holder{};
  r.next = h->holder_free;
  h->holder_free = index1;
}

void object_free(Header* h, uint32_t slot) {
  Object& o = h->objects[slot];
  if (o.type == kSectionObject && h->backings[slot][0]) unlink_section_file(h, h->backings[slot]);
  uint32_t generation = o.generation + 1;
  for (uint32_t i = o.holders; i;) {
    uint32_t next = h->holders[i - 1].next;
    holder_free(h, i);
    i = next;
  }
  uint32_t seq = o.seq + 1;
  // Only a thread registered in a wait sleeps on the word (see bump).
  bool waited = o.waiters != 0;
  clear_object(o);
  h->name_hash[slot] = 0;
  o.generation = generation;
  o.seq = seq;
  if (waited) futex_wake_all(&o.seq);
  if (h->objects_in_use) --h->objects_in_use;
  while (h->objects_high > 0 && h->objects[h->objects_high - 1].type == kNoObject) --h->objects_high;
}

// After the last object of a segment is gone it is unlinked, so drive roots
// that are no longer used leave nothing behind.
void maybe_unlink_named(Header* h, const Folder& folder, const std::string& file) {
  // Without the folder the name cannot be removed: the empty table stays in
  // use for the next caller rather than being marked replaced.
  if (h->objects_in_use != 0 || folder.fd < 0) return;
  // Callers on their way to the lock keep the table; the last of them to
  // leave it empty unlinks it.
  uint32_t idle = 0;
  if (!h->gate.compare_exchange_strong(idle, kGateUnlinked, std::memory_order_acq_rel)) return;
  unlinkat(folder.fd, file.c_str(), 0);
  __atomic_store_n(&h->unlinked, 1, __ATOMIC_RELEASE);
}

void maybe_unlink(Segment* seg) { maybe_unlink_named(seg->h, seg->folder, seg->file); }

// Drops the holder records of dead processes; frees the object when none
// is left. True when the object still exists. With up_to_live, holders are
// read only up to the first one found alive: every live process that
// shares an object (the kernel service, each running program) need not be
// read to learn that it exists, and the dead records after the first live
// one stay for a later look (this one once its live holders are gone, or a
// sweep of every holder).
bool reap_object(Header* h, uint32_t slot, bool up_to_live) {
  Object& o = h->objects[slot];
  if (o.type == kNoObject) return false;
  uint32_t* link = &o.holders;
  while (*link) {
    Holder& r = h->holders[*link - 1];
    if (holder_alive(r)) {
      if (up_to_live) return true;
      link = &r.next;
    } else {
      uint32_t dead = *link;
      *link = r.next;
      holder_free(h, dead);
    }
  }
  if (o.holders == 0) {
    object_free(h, slot);
    return false;
  }
  return true;
}

void reap_all(Header* h, bool up_to_live) {
  FreshSweep sweep;
  for (uint32_t i = 0; i < h->objects_high && i < kMaxObjects; ++i)
    if (h->objects[i].type != kNoObject) reap_object(h, i, up_to_live);
}

// Counts one more handle of a process (of this pid namespace) on the object.
bool holder_add(Header* h, uint32_t slot, int pid, uint64_t start) {
  Object& o = h->objects[slot];
  uint64_t ns = self().ns;
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    Holder& r = h->holders[i - 1];
    if (r.pid == pid && r.start_time == start && r.ns == ns) {
      ++r.count;
      return true;
    }
  }
  uint32_t i = holder_alloc(h);
  if (!i) {
    reap_all(h);
    i = holder_alloc(h);
    if (!i || o.type == kNoObject) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return false;
    }
  }
  Holder& r = h->holders[i - 1];
  r.pid = pid;
  r.start_time = start;
  r.ns = ns;
  r.count = 1;
  r.object = slot;
  r.next = o.holders;
  o.holders = i;
  return true;
}

// Drops the records of the process pid that started at start (of this pid
// namespace), which has ended, that count no handle: those its own end
// left (sync_end_holds_at_exit). Frees each object left without holders.
// A record that still counts handles (a process killed, or one whose end
// took none back) stays for the reaping of dead holders, which looks at
// the process afresh. Objects live in the lowest slots, so the walk stops
// at the highest in use.
void holders_of_ended(Header* h, int pid, uint64_t start) {
  uint64_t ns = self().ns;
  uint32_t high = h->objects_high < kMaxObjects ? h->objects_high : kMaxObjects;
  for (uint32_t slot = 0; slot < high; ++slot) {
    Object& o = h->objects[slot];
    if (o.type == kNoObject) continue;
    bool dropped = false;
    for (uint32_t* link = &o.holders; *link;) {
      Holder& r = h->holders[*link - 1];
      if (r.pid != pid || r.start_time != start || r.ns != ns || r.count != 0) {
        link = &r.next;
        continue;
      }
      uint32_t dead = *link;
      *link = r.next;
      holder_free(h, dead);
      dropped = true;
    }
    if (dropped && o.holders == 0) object_free(h, slot);
  }
}

// Drops one handle of this process; frees the object after its last one.
void holder_drop(Header* h, uint32_t slot) {
  Self me = self();
  holder_drop_for(h, slot, me.pid, me.start);
}

void holder_drop_for(Header* h, uint32_t slot, int pid, uint64_t start) {
  Object& o = h->objects[slot];
  uint64_t ns = self().ns;
  for (uint32_t* link = &o.holders; *link; link = &h->holders[*link - 1].next) {
    Holder& r = h->holders[*link - 1];
    if (r.pid == pid && r.start_time == start && r.ns == ns) {
      // A record that counts no handle (its process's end was noted) stays
      // while the process lives: its other handles of the object may still
      // be in use.
      if (r.count != 0 && --r.count == 0) {
        drop_shared_memory(o, r);
        uint32_t i = *link;
        *link = r.next;
        holder_free(h, i);
      }
      break;
    }
  }
  // Holders that died without closing (killed, or exited without closing)
  // must not keep the object alive once the live ones are gone.
  if (o.holders == 0) object_free(h, slot);
  else reap_object(h, slot, true);
}

}  // namespace ostrel::sync_table

namespace ostrel {

void sync_process_ended(int pid, uint64_t start) {
  using namespace sync_table;
  if (pid <= 0 || start == 0) return;
  // Only the tables this process has mapped: a process that never used one
  // maps none for this.
  std::vector<Segment*> mapped;
  {
    SegmentsLocked g;
    mapped.reserve(segments().size());
    for (auto& entry : segments()) {
      if (!gate_enter(entry.second->h)) continue;
      segment_retain(entry.second);
      mapped.push_back(entry.second);
    }
  }
  for (Segment* seg : mapped) {
    bool locked = lock_table(seg->h);
    gate_leave(seg->h);
    if (locked) {
      holders_of_ended(seg->h, pid, start);
      maybe_unlink(seg);
      unlock_table(seg->h);
    }
    segment_release(seg);
  }
}

}  // namespace ostrel
