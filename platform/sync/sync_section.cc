// Sections of the paging file, the table's names, and its removal.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/euid.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/sync/section_table.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_table.h"

namespace ostrel {

using namespace sync_table;

// Sections of the paging file are table objects too, so they live while any
// process holds a handle or a view of one (a view counts as one more handle
// of its process, and dead holders are reaped like any other). The memory
// is a file in the table's own folder, which only the drive root's owner
// may enter (sync_trust.cc); the table holds only the file's name, and
// freeing the object removes the file. A section made with a DACL is shared
// with other users instead: its memory is a sealed memory file that its
// holders keep open (sync_broker.cc).

namespace {

std::atomic<uint64_t> g_section_counter{0};

}  // namespace

HANDLE sync_section_create(const char* name, uint64_t size, uint32_t access, const SECURITY_ATTRIBUTES* sa) {
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD init_error = ERROR_SUCCESS;
  int shared_fd = -1;
  // The memory of a shared section that a process made while its /proc
  // entries are closed (not dumpable: root started it and it dropped to the
  // owner) is deposited with the service: no other process could take it
  // from this one.
  int deposit_fd = -1;
  uint32_t deposit_token = 0;
  HANDLE result = create_object(
      "CreateFileMappingA", kSectionObject, name, access,
      [&](Object& o, const Self& me, Segment* seg) {
        o.section_size = size;
        keep_security(seg->h, o, sa);
        char* backing = backing_of(seg->h, o);
        backing[0] = '\0';
        if (wants_sharing(sa)) {
          // Shared with other users: a sealed memory file that no holder can
          // shrink, handed out by the broker.
          // Root makes the memory of a user's drive root for that user.
          uid_t owner = platform_geteuid() == 0 && seg->folder.owner != 0 ? seg->folder.owner : platform_geteuid();
          shared_fd = make_shared_memory(size, owner, o);
          if (shared_fd < 0) init_error = GetLastError();
          return;
        }
        snprintf(backing, sizeof seg->h->backings[0], "%s%d-%llu-%llu", kSectionPrefix, me.pid,
                 static_cast<unsigned long long>(me.start),
                 static_cast<unsigned long long>(g_section_counter.fetch_add(1, std::memory_order_relaxed)));
        int fd = openat(seg->folder.fd, backing, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Root makes the sections of a user's drive root for that user.
        if (fd < 0 || (platform_geteuid() == 0 && seg->folder.owner != 0 &&
                       fchown(fd, seg->folder.owner, static_cast<gid_t>(-1)) != 0) ||
            ftruncate(fd, static_cast<off_t>(size)) != 0) {
          init_error = set_last_error_from_errno(errno);
          if (init_error == ERROR_SUCCESS) init_error = ERROR_NOT_ENOUGH_MEMORY;
          // A name that stood there already is not this section's to remove.
          if (fd < 0) backing[0] = '\0';
        }
        if (fd >= 0) close(fd);
      },
      [&](Header* h, uint32_t slot) {
        // The maker's record keeps the memory while it holds the section.
        if (shared_fd < 0) return;
        for (uint32_t i = h->objects[slot].holders; i; i = h->holders[i - 1].next) {
          Holder& r = h->holders[i - 1];
          if (r.pid == self().pid && r.start_time == self().start) {
            r.fd1 = shared_fd + 1;
            if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0) {
              deposit_fd = fcntl(shared_fd, F_DUPFD_CLOEXEC, 0);
              deposit_token = token_of(slot, h->objects[slot].generation);
            }
            shared_fd = -1;
            break;
          }
        }
      });
  if (shared_fd >= 0) close(shared_fd);
  // After the table lock is let go: the service takes it for the deposit.
  if (deposit_fd >= 0) sync_deposit_memory(deposit_token, deposit_fd);
  if (result && init_error != ERROR_SUCCESS) {
    CloseHandle(result);
    SetLastError(init_error);
    return nullptr;
  }
  return result;
}

HANDLE sync_section_open(const char* name, uint32_t access) {
  return open_object("OpenFileMappingA", kSectionObject, name, access);
}

bool sync_section_hold(HANDLE section, SectionHold* out) {
  HandleInfo info;
  if (!handle_acquire(section, &info)) return false;
  if (info.kind == HandleKind::kSection && !info.data && info.fd >= 0) {
    // A section the broker handed to this process: its memory alone.
    bool ok = brokered_section_hold(info, out);
    handle_release(info);
    return ok;
  }
  handle_release(info);
  Segment* seg;
  Object* o;
  if (!lock_handle(section, kSectionObject, &info, &seg, &o)) return false;
  Self me = self();
  bool ok = false;
  if (holder_add(seg->h, info.object, me.pid, me.start)) {
    out->segment = seg;
    out->object = info.object;
    out->generation = info.generation;
    out->size = o->section_size;
    out->backing = seg->h->backings[info.object];
    ok = true;
    if (o->memfd_ino != 0) {
      int own = own_shared_memory(seg->h, info.object);
      bool refused = false;
      if (own < 0 && take_shared_memory(seg->h, info.object, &refused)) own = own_shared_memory(seg->h, info.object);
      if (own < 0 && refused) {
        // A holder that root started and that dropped to the owner keeps its
        // /proc entries closed: the service that serves the table hands the
        // memory over. Its call takes the table lock, so this process lets
        // it go for the call; the hold added above keeps the object.
        unlock_table(seg->h);
        int fetched = sync_fetch_memory(token_of(info.object, info.generation));
        if (!lock_table(seg->h)) {
          if (fetched >= 0) close(fetched);
          segment_release(seg);
          return false;
        }
        if (fetched >= 0 && adopt_shared_memory(seg->h, info.object, fetched))
          own = own_shared_memory(seg->h, info.object);
      }
      out->fd = own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, 0) : -1;
      if (out->fd < 0) {
        if (own < 0) trust_refusal(seg->h->name_hash[info.object] ? seg->h->names[info.object] : "(unnamed)", "section",
                                   shared_memory_lost_by(seg->h, info.object).c_str());
        else SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        holder_drop(seg->h, info.object);
        ok = false;
      }
    }
  }
  unlock_table(seg->h);
  // A hold keeps the reference that handle_acquire took.
  if (!ok) segment_release(seg);
  return ok;
}

bool sync_section_rehold(const SectionHold& hold) {
  auto* seg = static_cast<Segment*>(hold.segment);
  if (!seg) return true;  // a brokered section's memory: its descriptor is the hold
  if (!lock_table(seg->h)) return false;
  Object& o = seg->h->objects[hold.object];
  Self me = self();
  bool ok = o.type == kSectionObject && o.generation == hold.generation &&
            holder_add(seg->h, hold.object, me.pid, me.start);
  if (ok && o.memfd_ino != 0) inherit_shared_memory(seg->h, hold.object);
  unlock_table(seg->h);
  return ok;
}

int sync_section_open_file(const SectionHold& hold, bool writable) {
  if (hold.fd >= 0) {
    int fd = fcntl(hold.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) set_last_error_from_errno(errno);
    return fd;
  }
  auto* seg = static_cast<Segment*>(hold.segment);
  if (!seg || !entry_name_ok(hold.backing.c_str(), kSectionPrefix)) {
    trust_refusal(seg ? seg->folder.path : std::string("?"), "section file", "the table names no plain file name");
    return -1;
  }
  struct stat st;
  int fd = folder_open_file(seg->folder, hold.backing, writable ? O_RDWR : O_RDONLY, "section file", &st);
  if (fd < 0) return -1;
  if (static_cast<uint64_t>(st.st_size) < hold.size) {
    close(fd);
    trust_refusal(seg->folder.path + "/" + hold.backing, "section file", "is shorter than its section");
    return -1;
  }
  return fd;
}

void sync_section_unhold(const SectionHold& hold) {
  if (hold.fd >= 0) close(hold.fd);
  if (!hold.segment) return;
  HandleInfo info;
  info.kind = HandleKind::kSection;
  info.object = hold.object;
  info.generation = hold.generation;
  info.data = hold.segment;
  object_handle_close(info);
}
std::string sync_table_name() {
  Folder folder;
  if (!folder_open(drive_root(), false, &folder)) return std::string();
  std::string path = folder.path + "/" + segment_name(drive_root());
  folder_close(&folder);
  return path;
}

std::string sync_object_folder() {
  Folder folder;
  if (!folder_open(drive_root(), true, &folder)) return std::string();
  folder_close(&folder);
  return folder.path;
}

bool sync_table_remove() { return remove_segment(drive_root()); }

}  // namespace ostrel
