// The holds that a process which dropped from root leaves in root's table
// when it execs, and those any process leaves when it execs a program that
// ends none of them (see sync.h).
//
// Such a process keeps the table it mapped while it was root, and its holder
// records there name it by pid and start time, which an exec keeps. The new
// image cannot reach that table (nothing of it is handed over), so it can
// neither use those holds nor end them; left alone they would keep the old
// image's objects, and the mutexes its primary thread owns, until the
// process ends. A helper process, a copy made just before the exec, ends
// them once the exec has taken place: it waits on a pipe whose writing end
// only the exec closes (a failed exec writes a byte there instead, and the
// helper leaves everything as it is). The helper is a grandchild that nobody
// waits for, so the new image meets no child it did not start. It ends
// exactly the holds the old image had (its handles and mapped views, one
// each), so a hold the new image took meanwhile through the broker stays,
// and abandons the mutexes the old image's threads own. It frees no object
// itself: one left without holders is freed by the next look at it.
//
// A program the process starts is in the same place: the copy its start
// forks holds what the process holds, and the program keeps the copy's pid
// and start time. There the process itself, still running, ends those
// holds once the program has replaced the copy (StartedProgramHolds).
//
// The inheritable event, mutex and semaphore handles are the exception:
// the new image takes them as brokered handles (inherit.h), so one hold
// for each stays, marked before the exec with the handle's rights for the
// broker, and a mutex of those stays with the process.
//
// A program not built over this layer ends no holds and takes no handles:
// there the helper ends every hold the old image had, in every table, and
// the old image's objects end as if the process had ended (one it alone
// held is freed by the next look at it, its section memory among them).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/base/euid.h"
#include "platform/sync/handles.h"
#include "platform/sync/section_table.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_table.h"

namespace ostrel {
namespace sync_table {
namespace {

struct LeftHold {
  Header* h;
  uint32_t object;
  uint32_t generation;
  uint32_t count;  // holds of the old image
  uint32_t kept;   // of which the new image takes over (inheritable handles)
  uint32_t access;  // their rights
};

struct Collect {
  std::vector<LeftHold>* list;
  uid_t me;
  bool inherit;  // the new image takes the inheritable handles
  bool every_table = false;  // not only those out of reach
};

void add_hold(Collect* c, Segment* seg, uint32_t object, uint32_t generation, uint32_t kept_access) {
  // Only tables this process's present identity could not open again,
  // unless the new image ends no holds at all.
  if (!seg || object >= kMaxObjects || (!c->every_table && seg->folder.owner == c->me)) return;
  LeftHold* found = nullptr;
  for (LeftHold& l : *c->list)
    if (l.h == seg->h && l.object == object && l.generation == generation) found = &l;
  if (!found) {
    c->list->push_back({seg->h, object, generation, 0, 0, 0});
    found = &c->list->back();
  }
  ++found->count;
  if (kept_access) {
    ++found->kept;
    found->access |= kept_access;
  }
}

void collect_handle(HANDLE, const HandleInfo& info, void* context) {
  if (object_type_of(info.kind) == kNoObject) return;
  auto* c = static_cast<Collect*>(context);
  add_hold(c, static_cast<Segment*>(info.data), info.object, info.generation,
           c->inherit ? brokered_inheritance(info) : 0);
}

void collect_view(const SectionHold& hold, void* context) {
  add_hold(static_cast<Collect*>(context), static_cast<Segment*>(hold.segment), hold.object, hold.generation, 0);
}

Holder* record_of(Header* h, Object& o, const Self& who) {
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    Holder& r = h->holders[i - 1];
    if (r.pid == who.pid && r.start_time == who.start && r.ns == who.ns) return &r;
  }
  return nullptr;
}

// Before the exec: the holds the new image takes over carry their rights
// for the broker.
void mark_kept(const std::vector<LeftHold>& list, const Self& me) {
  for (const LeftHold& l : list) {
    if (l.kept == 0 || !lock_table(l.h)) continue;
    Object& o = l.h->objects[l.object];
    Holder* r = o.type != kNoObject && o.generation == l.generation ? record_of(l.h, o, me) : nullptr;
    if (r) r->brokered_access |= l.access;
    unlock_table(l.h);
  }
}

// In the helper: ends the listed holds of the process gone.
void end_holds(const std::vector<LeftHold>& list, const Self& gone) {
  for (size_t i = 0; i < list.size(); ++i) {
    Header* h = list[i].h;
    bool first = true;
    for (size_t j = 0; j < i; ++j)
      if (list[j].h == h) first = false;
    if (!first || !lock_table(h)) continue;
    for (const LeftHold& l : list) {
      if (l.h != h) continue;
      Object& o = h->objects[l.object];
      if (o.type == kNoObject || o.generation != l.generation) continue;
      for (uint32_t* link = &o.holders; *link; link = &h->holders[*link - 1].next) {
        Holder& r = h->holders[*link - 1];
        if (r.pid != gone.pid || r.start_time != gone.start || r.ns != gone.ns) continue;
        r.count -= std::min(r.count, l.count - l.kept);
        // A mutex its threads own is abandoned, unless the new image took
        // it over.
        if (o.type == kMutexObject && o.owner_tid != 0 && o.owner_pid == gone.pid &&
            o.owner_start == gone.start && o.owner_ns == gone.ns && l.kept == 0)
          o.owner_start = 0;
        if (r.count == 0) {
          r.fd1 = 0;  // the old image's descriptor went with it
          uint32_t dead = *link;
          *link = r.next;
          holder_free(h, dead);
        }
        bump(h, o);
        break;
      }
    }
    unlock_table(h);
  }
}

// At the end of this process: the holds of its handles of events, mutexes
// and semaphores end, each record kept with no handle counted until the
// process is gone. Its other threads may still use the objects until then,
// so none is freed and no mutex abandoned here; an object whose records
// all count no handle is freed by the next creation that passes it once
// those processes have ended (find_free).
void end_own_holds(std::vector<LeftHold>& list, const Self& me) {
  std::sort(list.begin(), list.end(), [](const LeftHold& a, const LeftHold& b) { return a.h < b.h; });
  for (size_t first = 0; first < list.size();) {
    Header* h = list[first].h;
    size_t end = first;
    while (end < list.size() && list[end].h == h) ++end;
    if (lock_table(h)) {
      for (size_t k = first; k < end; ++k) {
        const LeftHold& l = list[k];
        Object& o = h->objects[l.object];
        if (o.type == kNoObject || o.generation != l.generation) continue;
        Holder* r = record_of(h, o, me);
        if (r) r->count -= std::min(r->count, l.count);
      }
      unlock_table(h);
    }
    first = end;
  }
}

void collect_own_handle(HANDLE, const HandleInfo& info, void* context) {
  if (type_of(info.kind) == kNoObject) return;  // sections keep theirs
  add_hold(static_cast<Collect*>(context), static_cast<Segment*>(info.data), info.object, info.generation, 0);
}

}  // namespace
}  // namespace sync_table

int sync_leave_table_at_exec(bool new_image_ends_holds) {
  using namespace sync_table;
  uid_t me = geteuid();
  if (me == 0 && new_image_ends_holds) return -1;
  std::vector<LeftHold> list;
  Collect c{&list, me, new_image_ends_holds, !new_image_ends_holds};
  handle_for_each(collect_handle, &c);
  section_for_each_view_hold(collect_view, &c);
  if (list.empty()) return -1;
  Self gone = self();
  mark_kept(list, gone);
  bool all_kept = true;
  for (const LeftHold& l : list)
    if (l.kept != l.count) all_kept = false;
  if (all_kept) return -1;
  // The segments stay mapped in the helper, which a fork copies.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t middle = fork();
  if (middle < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (middle == 0) {
    close(pipe_fds[1]);
    if (fork() != 0) _exit(0);
    // The exec closes the other end; a failed one writes a byte.
    char byte;
    ssize_t n;
    do {
      n = read(pipe_fds[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) end_holds(list, gone);
    _exit(0);
  }
  close(pipe_fds[0]);
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return pipe_fds[1];
}

struct StartedProgramHolds::List {
  std::vector<sync_table::LeftHold> holds;
};

StartedProgramHolds::StartedProgramHolds(bool inherit_handles) {
  using namespace sync_table;
  uid_t me = geteuid();
  if (me == 0) return;
  list_ = new List;
  Collect c{&list_->holds, me, inherit_handles};
  handle_for_each(collect_handle, &c);
  section_for_each_view_hold(collect_view, &c);
  if (list_->holds.empty()) {
    delete list_;
    list_ = nullptr;
  }
}

StartedProgramHolds::~StartedProgramHolds() { delete list_; }

void StartedProgramHolds::end(int pid) {
  if (!list_) return;
  sync_table::Self program{pid, sync_table::process_start_time(pid), sync_table::self().ns};
  if (program.start != 0) sync_table::end_holds(list_->holds, program);
  delete list_;
  list_ = nullptr;
}

void sync_end_holds_at_exit() {
  using namespace sync_table;
  std::vector<LeftHold> list;
  // The exit routine keeps the effective user id for the whole detach.
  Collect c{&list, platform_geteuid(), false, true};
  handle_for_each(collect_own_handle, &c);
  if (list.empty()) return;
  SyncLivenessScope one_look;
  end_own_holds(list, self());
}

void sync_exec_failed(int arranged) {
  if (arranged < 0) return;
  ssize_t ignored = write(arranged, "x", 1);
  (void)ignored;
  close(arranged);
}

}  // namespace ostrel
