// Shared sections and the broker that hands them to other users' processes
// (see sync_broker.h). The memory of a shared section is a sealed memory
// file; every process of the owner's side that holds the section keeps a
// descriptor of it, noted in its holder record, and a process that needs one
// opens it from another live holder through /proc (checked to be the same
// file by its inode).
#include "platform/sync_broker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/handles.h"
#include "platform/section.h"
#include "platform/section_table.h"
#include "platform/security.h"
#include "platform/sync_table.h"
#include "platform/token.h"

namespace ostrel {
namespace sync_table {
namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

bool sealed_memory(int fd, struct stat* st) {
  int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (static_cast<unsigned>(seals) & kSeals) == kSeals && fstat(fd, st) == 0 &&
         S_ISREG(st->st_mode);
}

bool mine(const Holder& r) {
  Self me = self();
  return r.pid == me.pid && r.start_time == me.start && r.ns == me.ns;
}

// Whether fd of this process is the object's memory: a record's number
// may be stale (the process exec'd a new image, which keeps its pid and
// start time but not the descriptor).
bool is_memory_of(const Object& o, int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && st.st_ino == o.memfd_ino && st.st_dev == o.memfd_dev;
}

Holder* own_record(Header* h, uint32_t slot) {
  for (uint32_t i = h->objects[slot].holders; i; i = h->holders[i - 1].next)
    if (mine(h->holders[i - 1])) return &h->holders[i - 1];
  return nullptr;
}

// A new descriptor of the object's memory, opened from a live holder of
// this pid namespace that keeps one; -1 when none does.
int open_from_holders(Header* h, const Object& o, int flags) {
  uint64_t ns = self().ns;
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    const Holder& r = h->holders[i - 1];
    if (r.fd1 <= 0 || r.ns != ns || !holder_alive(r)) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", r.pid, r.fd1 - 1);
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (sealed_memory(fd, &st) && st.st_ino == o.memfd_ino && st.st_dev == o.memfd_dev) return fd;
    close(fd);
  }
  return -1;
}

}  // namespace

bool wants_sharing(const SECURITY_ATTRIBUTES* sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  BOOL present = FALSE, defaulted = FALSE;
  ACL* dacl = nullptr;
  return GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) && present;
}

void keep_security(Object& o, const SECURITY_ATTRIBUTES* sa) {
  o.maker_uid = static_cast<uint32_t>(geteuid());
  o.sec_kind = kSecPrivate;
  o.acl_size = 0;
  if (!wants_sharing(sa)) return;
  BOOL present = FALSE, defaulted = FALSE;
  ACL* dacl = nullptr;
  GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted);
  if (!dacl) {
    o.sec_kind = kSecOpen;
  } else if (IsValidAcl(dacl) && dacl->AclSize <= sizeof o.acl) {
    memcpy(o.acl, dacl, dacl->AclSize);
    o.acl_size = dacl->AclSize;
    o.sec_kind = kSecList;
  }
  // A list too long to keep stays private to the maker's user: refused
  // rather than opened wider than asked.
}

int make_shared_memory(uint64_t size, Object& o) {
  int fd = memfd_create("ostrel-section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  struct stat st;
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, kSeals) != 0 ||
      fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    if (set_last_error_from_errno(err) == ERROR_SUCCESS) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  o.memfd_ino = st.st_ino;
  o.memfd_dev = st.st_dev;
  return fd;
}

bool take_shared_memory(Header* h, uint32_t slot) {
  Object& o = h->objects[slot];
  if (o.memfd_ino == 0) return true;
  Holder* r = own_record(h, slot);
  if (!r) return false;
  if (r->fd1 > 0 && is_memory_of(o, r->fd1 - 1)) return true;
  r->fd1 = 0;
  int fd = open_from_holders(h, o, O_RDWR);
  // A program of a dropped parent reaches no holder through /proc; its
  // parent handed the memory down.
  if (fd < 0) fd = handed_memory(o.memfd_ino, o.memfd_dev);
  if (fd < 0) return false;
  r->fd1 = fd + 1;
  return true;
}

void drop_shared_memory(const Object& o, Holder& r) {
  if (r.fd1 > 0 && mine(r) && is_memory_of(o, r.fd1 - 1)) close(r.fd1 - 1);
  r.fd1 = 0;
}

int own_shared_memory(Header* h, uint32_t slot) {
  Holder* r = own_record(h, slot);
  return r && r->fd1 > 0 && is_memory_of(h->objects[slot], r->fd1 - 1) ? r->fd1 - 1 : -1;
}

void inherit_shared_memory(Header* h, uint32_t slot) {
  Holder* r = own_record(h, slot);
  if (!r || r->fd1 > 0) return;
  int parent = getppid();
  for (uint32_t i = h->objects[slot].holders; i; i = h->holders[i - 1].next) {
    const Holder& p = h->holders[i - 1];
    if (p.pid == parent && p.fd1 > 0) {
      r->fd1 = p.fd1;
      return;
    }
  }
}

// ---- access ----------------------------------------------------------

namespace {

constexpr DWORD kFileMapExecute = 0x0020u;
constexpr DWORD kGenericExecute = 0x20000000u;

DWORD map_generic(DWORD mask) {
  if (mask & GENERIC_READ) mask |= FILE_MAP_READ;
  if (mask & GENERIC_WRITE) mask |= FILE_MAP_WRITE;
  if (mask & kGenericExecute) mask |= kFileMapExecute;
  if (mask & GENERIC_ALL) mask |= FILE_MAP_ALL_ACCESS | kFileMapExecute;
  return mask & ~(GENERIC_READ | GENERIC_WRITE | kGenericExecute | GENERIC_ALL);
}

using SidBytes = std::vector<uint64_t>;  // aligned storage of one SID

void add_sid(std::vector<SidBytes>* sids, bool (*make)(unsigned, PSID, DWORD*), unsigned id) {
  DWORD size = 0;
  make(id, nullptr, &size);
  if (size == 0) return;
  SidBytes b((size + 7) / 8);
  if (make(id, b.data(), &size)) sids->push_back(std::move(b));
}

void add_well_known(std::vector<SidBytes>* sids, const SID_IDENTIFIER_AUTHORITY& a, BYTE n, DWORD s0, DWORD s1) {
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&a, n, s0, s1, 0, 0, 0, 0, 0, 0, &sid)) return;
  DWORD size = GetLengthSid(sid);
  SidBytes b((size + 7) / 8);
  memcpy(b.data(), sid, size);
  FreeSid(sid);
  sids->push_back(std::move(b));
}

// The SIDs a caller stands for: Everyone, its user, its groups, and the
// Administrators for root.
std::vector<SidBytes> caller_sids(const BrokerCaller& c) {
  std::vector<SidBytes> sids;
  add_well_known(&sids, SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0);
  add_sid(&sids, token_user_sid, c.uid);
  add_sid(&sids, host_user_sid, c.uid);
  bool admin = c.uid == 0;
  for (gid_t g : c.groups) {
    add_sid(&sids, host_group_sid, g);
    if (g == 0) admin = true;
  }
  if (admin) add_well_known(&sids, SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  return sids;
}

// Walks the kept list as the platform's access check does: the first
// entries that decide a right decide it; all rights asked for must be
// allowed.
bool granted(const Object& o, const BrokerCaller& c, DWORD wanted) {
  if (wanted == 0) return false;
  if (o.sec_kind == kSecOpen) return true;
  if (o.sec_kind != kSecList) return c.uid == 0 || c.uid == o.maker_uid;
  std::vector<uint64_t> copy((o.acl_size + 7) / 8);
  memcpy(copy.data(), o.acl, o.acl_size);
  auto* acl = reinterpret_cast<ACL*>(copy.data());
  if (o.acl_size < sizeof(ACL) || acl->AclSize != o.acl_size || !IsValidAcl(acl)) return false;
  std::vector<SidBytes> sids = caller_sids(c);
  DWORD allowed = 0, decided = 0;
  for (DWORD i = 0; i < acl->AceCount && (decided & wanted) != wanted; ++i) {
    void* p = nullptr;
    if (!GetAce(acl, i, &p)) return false;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    if (ace->Header.AceFlags & INHERIT_ONLY_ACE) continue;
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE) continue;
    PSID sid = &ace->SidStart;
    bool match = false;
    for (SidBytes& s : sids)
      if (EqualSid(sid, s.data())) match = true;
    if (!match) continue;
    DWORD mask = map_generic(ace->Mask) & ~decided;
    if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) allowed |= mask;
    decided |= mask;
  }
  return (allowed & wanted) == wanted;
}

}  // namespace
}  // namespace sync_table

// ---- client -----------------------------------------------------------

namespace {

std::atomic<SyncBrokerOpener> g_opener{nullptr};

}  // namespace

void sync_set_broker(SyncBrokerOpener opener) { g_opener.store(opener); }

HANDLE sync_broker_open(uint32_t type, const char* name, DWORD access) {
  SyncBrokerOpener opener = g_opener.load();
  if (!opener) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  DWORD error = ERROR_ACCESS_DENIED;
  int fd = opener(type, name, access, &error);
  if (fd < 0) {
    SetLastError(error);
    return nullptr;
  }
  return sync_broker_adopt(type, fd, access);
}

HANDLE sync_broker_adopt(uint32_t type, int fd, DWORD access) {
  struct stat st;
  if (type != kBrokerSection || fd < 0 || !sync_table::sealed_memory(fd, &st)) {
    if (fd >= 0) close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  HandleInfo info;
  info.kind = HandleKind::kSection;
  info.fd = fd;
  info.access = access;
  HANDLE h = handle_insert(info);
  if (!h) close(fd);
  return h;
}

bool brokered_section_hold(const HandleInfo& info, SectionHold* out) {
  struct stat st;
  if (fstat(info.fd, &st) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  int fd = fcntl(info.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  *out = SectionHold{};
  out->size = static_cast<uint64_t>(st.st_size);
  out->fd = fd;
  return true;
}

// ---- server -----------------------------------------------------------

int sync_broker_serve(uint32_t type, const char* name, DWORD access, const BrokerCaller& caller, DWORD* error) {
  using namespace sync_table;
  if (type != kBrokerSection) {
    *error = ERROR_NOT_SUPPORTED;
    return -1;
  }
  if (!name || !*name || !valid_name(name)) {
    *error = ERROR_INVALID_PARAMETER;
    return -1;
  }
  DWORD wanted = map_generic(access);
  uint64_t start = process_start_time(caller.pid);
  Segment* seg = lock_current();
  if (!seg) {
    *error = GetLastError();
    return -1;
  }
  Header* h = seg->h;
  int result = -1;
  long slot = find_named(h, name);
  if (slot < 0) {
    *error = ERROR_FILE_NOT_FOUND;
  } else if (h->objects[slot].type != kSectionObject) {
    *error = ERROR_INVALID_HANDLE;
  } else if (h->objects[slot].memfd_ino == 0 || !granted(h->objects[slot], caller, wanted) || start == 0) {
    *error = ERROR_ACCESS_DENIED;
  } else {
    bool write = (wanted & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
    result = open_from_holders(h, h->objects[slot], write ? O_RDWR : O_RDONLY);
    if (result < 0) {
      *error = ERROR_ACCESS_DENIED;
    } else if (!holder_add(h, static_cast<uint32_t>(slot), caller.pid, start)) {
      // The caller counts as a holder until it ends.
      *error = GetLastError();
      close(result);
      result = -1;
    }
  }
  unlock_table(h);
  segment_release(seg);
  return result;
}

}  // namespace ostrel
