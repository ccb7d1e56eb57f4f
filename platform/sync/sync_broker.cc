// Shared objects and the broker that hands them to other users' processes
// (see sync_broker.h). The memory of a shared section is a sealed memory
// file; every process of the owner's side that holds the section keeps a
// descriptor of it, noted in its holder record, and a process that needs one
// opens it from another live holder through /proc (checked to be the same
// file by its inode). A caller the broker served is a holder of the object
// like any other (so the object lives while it does), with the rights it
// was granted in its record; the broker's calls for it check that record.
#include "platform/sync/sync_broker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/decimal.h"
#include "platform/base/error.h"
#include "platform/base/procstat.h"
#include "platform/base/euid.h"
#include "platform/sync/handles.h"
#include "platform/net/rpc.h"
#include "platform/sync/section.h"
#include "platform/sync/section_table.h"
#include "platform/security/security.h"
#include "platform/sync/sync_table.h"
#include "platform/process/procinfo.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"

namespace ostrel {
namespace sync_table {
namespace {

// The memory that processes which keep their /proc entries closed
// deposited with this process (the service that serves the table), one per
// section, each kept while the section has a live holder.
struct Deposit {
  uint32_t token;
  ino_t ino;
  dev_t dev;
  int fd;
};
std::mutex g_deposits_lock;
std::vector<Deposit> g_deposits;
std::atomic<size_t> g_deposit_count{0};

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
// this pid namespace that keeps one; -1 when none does (*refused, when
// given, tells whether a holder's /proc entry was closed to this process).
int open_from_holders(Header* h, const Object& o, int flags, bool* refused = nullptr) {
  uint64_t ns = self().ns;
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    const Holder& r = h->holders[i - 1];
    if (r.fd1 <= 0 || r.ns != ns || !holder_alive(r)) continue;
    // "/proc/PID/fd/FD", written without formatted printing: a program's
    // start opens its runtime's shared memory here, and nothing else in a
    // start runs that code.
    char path[64];
    char* out = path;
    memcpy(out, "/proc/", 6);
    out = write_int(out + 6, r.pid);
    memcpy(out, "/fd/", 4);
    out = write_int(out + 4, r.fd1 - 1);
    *out = '\0';
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
      if (refused && (errno == EACCES || errno == EPERM)) *refused = true;
      continue;
    }
    struct stat st;
    if (sealed_memory(fd, &st) && st.st_ino == o.memfd_ino && st.st_dev == o.memfd_dev) return fd;
    close(fd);
  }
  // No holder could hand it over: a deposit of its memory, opened afresh
  // with the flags asked for (read-only for a read-only grant).
  if (g_deposit_count.load(std::memory_order_acquire) == 0) return -1;
  std::lock_guard<std::mutex> g(g_deposits_lock);
  for (const Deposit& d : g_deposits) {
    if (d.ino != o.memfd_ino || d.dev != o.memfd_dev) continue;
    char path[48];
    char* out = path;
    memcpy(out, "/proc/self/fd/", 14);
    out = write_int(out + 14, d.fd);
    *out = '\0';
    int fd = open(path, flags | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && sealed_memory(fd, &st) && st.st_ino == o.memfd_ino && st.st_dev == o.memfd_dev) return fd;
    if (fd >= 0) close(fd);
  }
  return -1;
}

// Whether the deposit still serves a section with a live holder.
bool deposit_live(Header* h, const Deposit& d) {
  uint32_t object, generation;
  if (!token_parts(d.token, &object, &generation)) return false;
  const Object& o = h->objects[object];
  if (o.type != kSectionObject || !token_names(o, generation) || o.memfd_ino != d.ino || o.memfd_dev != d.dev)
    return false;
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next)
    if (holder_alive(h->holders[i - 1])) return true;
  return false;
}

// Closes the deposits whose section ended; the caller holds the table lock
// and the deposits' lock.
void sweep_deposits_locked(Header* h) {
  size_t kept = 0;
  for (Deposit& d : g_deposits) {
    if (deposit_live(h, d)) g_deposits[kept++] = d;
    else close(d.fd);
  }
  g_deposits.resize(kept);
  g_deposit_count.store(kept, std::memory_order_release);
}

}  // namespace

bool wants_sharing(const SECURITY_ATTRIBUTES* sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  BOOL present = FALSE, defaulted = FALSE;
  ACL* dacl = nullptr;
  return GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) && present;
}

void keep_security(Header* h, Object& o, const SECURITY_ATTRIBUTES* sa) {
  o.maker_uid = static_cast<uint32_t>(platform_geteuid());
  o.sec_kind = kSecPrivate;
  if (!wants_sharing(sa)) return;
  BOOL present = FALSE, defaulted = FALSE;
  ACL* dacl = nullptr;
  GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted);
  if (!dacl) {
    o.sec_kind = kSecOpen;
  } else if (ObjectDetails& d = details_of(h, o); IsValidAcl(dacl) && dacl->AclSize <= sizeof d.acl) {
    memcpy(d.acl, dacl, dacl->AclSize);
    d.acl_size = dacl->AclSize;
    o.sec_kind = kSecList;
  }
  // A list too long to keep stays private to the maker's user: refused
  // rather than opened wider than asked.
}

int make_shared_memory(uint64_t size, uid_t owner, Object& o) {
  int fd = memfd_create("ostrel-section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  struct stat st;
  // A memory file is made with mode 0777: anyone holding a descriptor of it,
  // read-only ones that the broker hands out among them, could open it again
  // through /proc for writing. Only its owner may; the broker's grant is the
  // only way in for anyone else.
  if (fd < 0 || fchmod(fd, 0600) != 0 ||
      (owner != platform_geteuid() && fchown(fd, owner, static_cast<gid_t>(-1)) != 0) ||
      ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, kSeals) != 0 || fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    if (set_last_error_from_errno(err) == ERROR_SUCCESS) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  o.memfd_ino = st.st_ino;
  o.memfd_dev = st.st_dev;
  return fd;
}

std::string shared_memory_lost_by(Header* h, uint32_t slot) {
  const Object& o = h->objects[slot];
  uint64_t ns = self().ns;
  std::string lost;
  int others = 0;
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    const Holder& r = h->holders[i - 1];
    if (mine(r) || !holder_alive(r)) continue;
    if (r.ns != ns || r.brokered_access != 0 || r.fd1 <= 0) {
      ++others;
      continue;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", r.pid, r.fd1 - 1);
    struct stat st;
    bool seen = stat(path, &st) == 0;
    if (!seen && errno != ENOENT) {
      ++others;  // not ours to look into
    } else if (!seen || st.st_ino != o.memfd_ino || st.st_dev != o.memfd_dev) {
      lost += (lost.empty() ? "" : ", ") + std::to_string(r.pid);
    } else {
      ++others;
    }
  }
  if (lost.empty()) return "no process that holds it could hand over its memory";
  return "no process that holds it has its memory any more: process " + lost +
         (others ? " (and others out of reach)" : "") +
         " exec'd another program, which keeps the section but not its memory";
}

bool take_shared_memory(Header* h, uint32_t slot, bool* refused) {
  Object& o = h->objects[slot];
  if (o.memfd_ino == 0) return true;
  Holder* r = own_record(h, slot);
  if (!r) return false;
  if (r->fd1 > 0 && is_memory_of(o, r->fd1 - 1)) return true;
  r->fd1 = 0;
  int fd = open_from_holders(h, o, O_RDWR, refused);
  if (fd < 0) return false;
  r->fd1 = fd + 1;
  return true;
}

bool adopt_shared_memory(Header* h, uint32_t slot, int fd) {
  Object& o = h->objects[slot];
  Holder* r = own_record(h, slot);
  struct stat st;
  if (fd < 0 || !r || o.memfd_ino == 0 || !sealed_memory(fd, &st) || st.st_ino != o.memfd_ino ||
      st.st_dev != o.memfd_dev) {
    if (fd >= 0) close(fd);
    return false;
  }
  if (r->fd1 > 0 && is_memory_of(o, r->fd1 - 1)) {
    close(fd);  // taken meanwhile
    return true;
  }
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
constexpr DWORD kQueryState = 0x0001u;  // EVENT_, MUTANT_ and SEMAPHORE_QUERY_STATE

// The generic rights of an entry or a request as the object type reads
// them.
DWORD map_generic(DWORD mask, uint32_t type = kSectionObject) {
  DWORD read = FILE_MAP_READ, write = FILE_MAP_WRITE, execute = kFileMapExecute,
        all = FILE_MAP_ALL_ACCESS | kFileMapExecute;
  if (type == kEventObject) {
    read = kQueryState, write = EVENT_MODIFY_STATE, execute = SYNCHRONIZE, all = EVENT_ALL_ACCESS;
  } else if (type == kMutexObject) {
    read = kQueryState, write = 0, execute = SYNCHRONIZE, all = MUTEX_ALL_ACCESS;
  } else if (type == kSemaphoreObject) {
    read = kQueryState, write = SEMAPHORE_MODIFY_STATE, execute = SYNCHRONIZE, all = SEMAPHORE_ALL_ACCESS;
  }
  if (mask & GENERIC_READ) mask |= read;
  if (mask & GENERIC_WRITE) mask |= write;
  if (mask & kGenericExecute) mask |= execute;
  if (mask & GENERIC_ALL) mask |= all;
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
bool granted(Header* h, const Object& o, const BrokerCaller& c, DWORD wanted) {
  const uint32_t type = o.type;
  if (wanted == 0) return false;
  if (o.sec_kind == kSecOpen) return true;
  if (o.sec_kind != kSecList) return c.uid == 0 || c.uid == o.maker_uid;
  const ObjectDetails& d = details_of(h, o);
  uint32_t acl_size = d.acl_size <= sizeof d.acl ? d.acl_size : 0;
  std::vector<uint64_t> copy((acl_size + 7) / 8);
  memcpy(copy.data(), d.acl, acl_size);
  auto* acl = reinterpret_cast<ACL*>(copy.data());
  if (acl_size < sizeof(ACL) || acl->AclSize != acl_size || !IsValidAcl(acl)) return false;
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
    DWORD mask = map_generic(ace->Mask, type) & ~decided;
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
std::atomic<SyncBrokerCaller> g_caller{nullptr};
std::atomic<SyncBrokerFolderMaker> g_folder_maker{nullptr};
std::atomic<SyncMemoryFetcher> g_memory_fetcher{nullptr};
std::atomic<SyncMemoryDepositor> g_memory_depositor{nullptr};

// Handles of events, mutexes and semaphores held through the broker: the
// entry's object is the token, its generation the object type.
constexpr uint32_t kBrokerTag = 0x424B5231u;  // "BKR1"

// The hold of a brokered handle ends with its close.
void close_brokered(const HandleInfo& info) {
  if (info.fd >= 0) close(info.fd);
  SyncBrokerCaller caller = g_caller.load();
  if (!caller || info.object == 0) return;
  BrokerRequest request;
  request.op = BrokerOp::kClose;
  request.tokens = {info.object};
  BrokerReply reply;
  caller(request, &reply);
}

bool brokered_info(HANDLE handle, HandleInfo* info) {
  return handle_lookup(handle, info) && info->kind == HandleKind::kCustom && info->tag == kBrokerTag;
}

int64_t elapsed_ms(const struct timespec& from) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1000000;
}

}  // namespace

void sync_set_broker(SyncBrokerOpener opener, SyncBrokerCaller caller) {
  g_opener.store(opener);
  g_caller.store(caller);
}

void sync_set_broker_folder_maker(SyncBrokerFolderMaker maker) { g_folder_maker.store(maker); }

void sync_set_memory_fetcher(SyncMemoryFetcher fetcher) { g_memory_fetcher.store(fetcher); }

void sync_set_memory_depositor(SyncMemoryDepositor depositor) { g_memory_depositor.store(depositor); }

void sync_deposit_memory(uint32_t token, int fd) {
  SyncMemoryDepositor depositor = g_memory_depositor.load();
  if (depositor) depositor(token, fd);
  else close(fd);
}

int sync_fetch_memory(uint32_t token) {
  SyncMemoryFetcher fetcher = g_memory_fetcher.load();
  return fetcher ? fetcher(token) : -1;
}

SyncBrokerFolderMaker sync_broker_folder_maker() { return g_folder_maker.load(); }

HANDLE sync_broker_open(uint32_t type, const char* name, DWORD access) {
  SyncBrokerOpener opener = g_opener.load();
  if (!opener) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  DWORD error = ERROR_ACCESS_DENIED;
  BrokerHanded handed;
  if (!opener(type, name, access, &handed, &error)) {
    SetLastError(error);
    return nullptr;
  }
  return sync_broker_adopt(type, handed, access);
}

HANDLE sync_broker_adopt(uint32_t type, const BrokerHanded& handed, DWORD access) {
  HandleInfo info;
  info.fd = handed.fd;
  info.object = handed.token;
  info.access = access;
  info.on_close = close_brokered;
  struct stat st;
  if (type == kBrokerSection && handed.fd >= 0 && sync_table::sealed_memory(handed.fd, &st)) {
    info.kind = HandleKind::kSection;
  } else if (type >= kBrokerEvent && type <= kBrokerSemaphore && handed.fd < 0 && handed.token != 0) {
    info.kind = HandleKind::kCustom;
    info.tag = kBrokerTag;
    info.generation = type;
  } else {
    close_brokered(info);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  HANDLE h = handle_insert(info);
  if (!h) {
    DWORD error = GetLastError();
    close_brokered(info);
    SetLastError(error);
  }
  return h;
}

bool sync_broker_adopt_inherited(uint32_t value, HandleKind kind, uint32_t object, uint32_t generation,
                                 DWORD access) {
  uint32_t type = kind == HandleKind::kEvent       ? kBrokerEvent
                  : kind == HandleKind::kMutex     ? kBrokerMutex
                  : kind == HandleKind::kSemaphore ? kBrokerSemaphore
                                                   : 0;
  if (type == 0 || object >= sync_table::kMaxObjects) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = kBrokerTag;
  info.generation = type;
  info.object = sync_table::token_of(object, generation);
  info.access = access;
  info.flags = HANDLE_FLAG_INHERIT;
  info.on_close = close_brokered;
  if (handle_insert_at(value, info)) return true;
  DWORD error = GetLastError();
  close_brokered(info);  // the hold goes with the value that could not be had
  SetLastError(error);
  return false;
}

bool sync_broker_named(uint32_t type, const char* name, DWORD access, HANDLE* out) {
  SyncBrokerOpener opener = g_opener.load();
  if (!name || !*name || !opener || !sync_table::running_as_guest()) return false;
  BrokerHanded handed;
  DWORD error = ERROR_FILE_NOT_FOUND;
  if (!opener(type, name, access, &handed, &error)) {
    // No such name on the owner's side, or no service to ask: the name is
    // this user's own.
    if (error == ERROR_FILE_NOT_FOUND || error == RPC_S_SERVER_UNAVAILABLE || error == EPT_S_NOT_REGISTERED)
      return false;
    *out = nullptr;
    SetLastError(error);
    return true;
  }
  *out = sync_broker_adopt(type, handed, access);
  return true;
}

namespace {

void collect_brokered(HANDLE, const HandleInfo& info, void* context) {
  if (info.kind == HandleKind::kCustom && info.tag == kBrokerTag && info.object != 0)
    static_cast<std::vector<uint32_t>*>(context)->push_back(info.object);
}

}  // namespace

void sync_broker_inherit_holds() {
  SyncBrokerCaller caller = g_caller.load();
  if (!caller) return;
  std::vector<uint32_t> tokens;
  handle_for_each(collect_brokered, &tokens);
  for (uint32_t token : tokens) {
    BrokerRequest request;
    request.op = BrokerOp::kInherit;
    request.tokens = {token};
    BrokerReply reply;
    caller(request, &reply);
  }
}

bool sync_objects_of_guest() { return sync_table::running_as_guest(); }

int sync_make_sealed_memory(uint64_t size) {
  sync_table::Object o{};
  return sync_table::make_shared_memory(size, platform_geteuid(), o);
}

int sync_reopen_memory(int fd, bool write) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

bool sync_is_sealed_memory(int fd) {
  struct stat st;
  return fd >= 0 && sync_table::sealed_memory(fd, &st);
}

bool sync_broker_handle(HANDLE handle) {
  HandleInfo info;
  DWORD error = GetLastError();
  bool brokered = brokered_info(handle, &info);
  SetLastError(error);
  return brokered;
}

BOOL sync_broker_change(HANDLE handle, BrokerOp op, LONG count, LONG* previous) {
  HandleInfo info;
  if (!brokered_info(handle, &info)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SyncBrokerCaller caller = g_caller.load();
  if (!caller) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  BrokerRequest request;
  request.op = op;
  request.tokens = {info.object};
  request.tid = sync_table::self_tid();
  request.count = count;
  BrokerReply reply;
  DWORD error = caller(request, &reply);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  if (previous) *previous = reply.previous;
  return TRUE;
}

DWORD sync_broker_wait(DWORD count, const HANDLE* handles, bool wait_all, DWORD ms, bool alertable) {
  BrokerRequest request;
  request.op = BrokerOp::kWait;
  request.wait_all = wait_all ? 1 : 0;
  request.tid = sync_table::self_tid();
  // The brokered handles and the others, each with its index among the
  // caller's.
  std::vector<DWORD> brokered_at, local_at;
  std::vector<HANDLE> locals;
  for (DWORD i = 0; i < count; ++i) {
    HandleInfo info;
    if (brokered_info(handles[i], &info)) {
      request.tokens.push_back(info.object);
      brokered_at.push_back(i);
    } else {
      locals.push_back(handles[i]);
      local_at.push_back(i);
    }
  }
  if (request.tokens.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Brokered handles are waited for together with others only for any one
  // of them (a wait of a program for a brokered object or its interrupt):
  // the others are looked at between the broker's slices.
  if (!locals.empty() && wait_all) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  SyncBrokerCaller caller = g_caller.load();
  if (!caller) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // An alert, or one of the others, is looked for between the calls, so
  // those are short.
  const DWORD slice = alertable || !locals.empty() ? 10 : kBrokerWaitSliceMs;
  // A result for the index i among those of at.
  auto mapped = [](DWORD result, const std::vector<DWORD>& at) {
    if (result < WAIT_OBJECT_0 + at.size()) return WAIT_OBJECT_0 + at[result - WAIT_OBJECT_0];
    if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + at.size())
      return WAIT_ABANDONED_0 + at[result - WAIT_ABANDONED_0];
    return result;
  };
  for (;;) {
    if (alertable && thread_take_alert()) return WAIT_IO_COMPLETION;
    if (!locals.empty()) {
      DWORD local = WaitForMultipleObjects(static_cast<DWORD>(locals.size()), locals.data(), FALSE, 0);
      if (local != WAIT_TIMEOUT) return mapped(local, local_at);
    }
    DWORD remaining = INFINITE;
    if (ms != INFINITE) {
      int64_t spent = elapsed_ms(start);
      remaining = spent >= static_cast<int64_t>(ms) ? 0 : static_cast<DWORD>(ms - spent);
    }
    request.ms = remaining < slice ? remaining : slice;
    BrokerReply reply;
    DWORD error = caller(request, &reply);
    if (error == ERROR_SUCCESS) {
      if (reply.result != WAIT_TIMEOUT) return mapped(reply.result, brokered_at);
    } else if (error == RPC_S_CALL_FAILED) {
      // The service turned the call away (too many calls of this user at
      // once): the wait goes on.
      Sleep(10);
    } else {
      SetLastError(error);
      return WAIT_FAILED;
    }
    if (remaining == 0 || (ms != INFINITE && elapsed_ms(start) >= static_cast<int64_t>(ms))) return WAIT_TIMEOUT;
  }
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

namespace sync_table {
namespace {

Holder* record_of(Header* h, const Object& o, int pid, uint64_t start) {
  uint64_t ns = self().ns;
  for (uint32_t i = o.holders; i; i = h->holders[i - 1].next) {
    Holder& r = h->holders[i - 1];
    if (r.pid == pid && r.start_time == start && r.ns == ns && r.count > 0) return &r;
  }
  return nullptr;
}

// The type of a token's object and the rights granted to the caller's
// hold of it; false when the caller holds no such object through the
// broker.
bool brokered_hold(uint32_t token, int pid, uint64_t start, uint32_t* type, DWORD* access) {
  uint32_t object, generation;
  if (!token_parts(token, &object, &generation)) return false;
  Segment* seg = lock_current();
  if (!seg) return false;
  const Object& o = seg->h->objects[object];
  Holder* r = token_names(o, generation) ? record_of(seg->h, o, pid, start) : nullptr;
  bool held = r && r->brokered_access != 0;
  if (held) {
    *type = o.type;
    *access = r->brokered_access;
  }
  unlock_table(seg->h);
  segment_release(seg);
  return held;
}

DWORD end_hold(uint32_t token, int pid, uint64_t start) {
  uint32_t object, generation;
  if (!token_parts(token, &object, &generation)) return ERROR_INVALID_HANDLE;
  Segment* seg = lock_current();
  if (!seg) return GetLastError();
  DWORD error = ERROR_INVALID_HANDLE;
  Object& o = seg->h->objects[object];
  Holder* r = token_names(o, generation) ? record_of(seg->h, o, pid, start) : nullptr;
  if (r && r->brokered_access != 0) {
    holder_drop_for(seg->h, object, pid, start);
    maybe_unlink(seg);
    error = ERROR_SUCCESS;
  }
  unlock_table(seg->h);
  segment_release(seg);
  return error;
}

// A hold for a fork child of what its parent holds through the broker,
// with the parent's rights. The parent is the host's parent of the caller,
// of the caller's user, holding the token now; sections are not handed on
// (the child keeps its copy of the descriptor).
DWORD inherit_hold(uint32_t token, const BrokerCaller& caller, uint64_t start) {
  int parent = process_parent_pid(caller.pid);
  uid_t parent_uid = 0;
  // The owner from the parent's status, not its /proc entry's owner (root's
  // for a process that is not dumpable).
  if (parent <= 0 || process_owner(parent, &parent_uid) != 0 || parent_uid != caller.uid) return ERROR_ACCESS_DENIED;
  uint64_t parent_start = process_start_time(parent);
  uint32_t object, generation;
  if (parent_start == 0 || !token_parts(token, &object, &generation)) return ERROR_INVALID_HANDLE;
  Segment* seg = lock_current();
  if (!seg) return GetLastError();
  DWORD error = ERROR_INVALID_HANDLE;
  Object& o = seg->h->objects[object];
  Holder* from = token_names(o, generation) ? record_of(seg->h, o, parent, parent_start) : nullptr;
  DWORD rights = from ? from->brokered_access : 0;
  if (rights != 0 && o.type != kSectionObject) {
    if (holder_add(seg->h, object, caller.pid, start)) {
      Holder* r = record_of(seg->h, o, caller.pid, start);
      if (r) r->brokered_access |= rights;
      error = ERROR_SUCCESS;
    } else {
      error = GetLastError();
    }
  }
  unlock_table(seg->h);
  segment_release(seg);
  return error;
}

}  // namespace
}  // namespace sync_table

bool sync_broker_grant(uint32_t type, const char* name, DWORD access, const BrokerCaller& caller, BrokerHanded* out,
                       DWORD* error) {
  using namespace sync_table;
  if (type < kBrokerEvent || type > kBrokerSection) {
    *error = ERROR_NOT_SUPPORTED;
    return false;
  }
  if (!name || !*name || !valid_name(name)) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  DWORD wanted = map_generic(access, type);
  uint64_t start = sync_table::process_start_time(caller.pid);
  Segment* seg = lock_current();
  if (!seg) {
    *error = GetLastError();
    return false;
  }
  Header* h = seg->h;
  bool ok = false;
  int fd = -1;
  long slot = find_named(h, name);
  if (slot < 0) {
    *error = ERROR_FILE_NOT_FOUND;
  } else if (h->objects[slot].type != type) {
    *error = ERROR_INVALID_HANDLE;
  } else if ((type == kSectionObject && h->objects[slot].memfd_ino == 0) || !granted(h, h->objects[slot], caller, wanted) ||
             start == 0) {
    *error = ERROR_ACCESS_DENIED;
  } else {
    Object& o = h->objects[slot];
    if (type == kSectionObject) {
      // A copy view's writes stay in its own pages, which a private mapping
      // of a read-only descriptor gives: only a grant of writing hands over
      // a descriptor that writes the owner's memory.
      bool write = (wanted & FILE_MAP_WRITE) != 0;
      fd = open_from_holders(h, o, write ? O_RDWR : O_RDONLY);
    }
    if (type == kSectionObject && fd < 0) {
      *error = ERROR_ACCESS_DENIED;
    } else if (!holder_add(h, static_cast<uint32_t>(slot), caller.pid, start)) {
      *error = GetLastError();
    } else {
      // The caller counts as a holder until it closes its handle or ends,
      // with the rights it was granted (never none: nothing is granted to
      // a request for no rights).
      Holder* r = record_of(h, o, caller.pid, start);
      if (r) r->brokered_access |= wanted;
      out->fd = fd;
      out->token = token_of(static_cast<uint32_t>(slot), o.generation);
      fd = -1;
      ok = true;
    }
  }
  if (fd >= 0) close(fd);
  unlock_table(h);
  segment_release(seg);
  return ok;
}

int sync_broker_serve(uint32_t type, const char* name, DWORD access, const BrokerCaller& caller, DWORD* error) {
  if (type != kBrokerSection) {
    *error = ERROR_NOT_SUPPORTED;
    return -1;
  }
  BrokerHanded handed;
  return sync_broker_grant(type, name, access, caller, &handed, error) ? handed.fd : -1;
}

int sync_broker_memory(uint32_t token, const BrokerCaller& caller, DWORD* error) {
  using namespace sync_table;
  uint32_t object, generation;
  // Another user reaches a section only through a grant, within its
  // security.
  uint64_t start = caller.uid == platform_geteuid() ? sync_table::process_start_time(caller.pid) : 0;
  if (start == 0) {
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  if (!token_parts(token, &object, &generation)) {
    *error = ERROR_INVALID_HANDLE;
    return -1;
  }
  Segment* seg = lock_current();
  if (!seg) {
    *error = GetLastError();
    return -1;
  }
  const Object& o = seg->h->objects[object];
  Holder* r = o.type == kSectionObject && o.memfd_ino != 0 && token_names(o, generation)
                  ? record_of(seg->h, o, caller.pid, start)
                  : nullptr;
  int fd = -1;
  if (!r || r->brokered_access != 0) *error = ERROR_INVALID_HANDLE;
  else if ((fd = open_from_holders(seg->h, o, O_RDWR)) < 0) *error = ERROR_ACCESS_DENIED;
  unlock_table(seg->h);
  segment_release(seg);
  return fd;
}

DWORD sync_broker_deposit(uint32_t token, int fd, const BrokerCaller& caller) {
  using namespace sync_table;
  uint32_t object, generation;
  uint64_t start = caller.uid == platform_geteuid() ? sync_table::process_start_time(caller.pid) : 0;
  DWORD error = ERROR_SUCCESS;
  struct stat st;
  if (start == 0) error = ERROR_ACCESS_DENIED;
  else if (!token_parts(token, &object, &generation) || !sealed_memory(fd, &st)) error = ERROR_INVALID_HANDLE;
  Segment* seg = error == ERROR_SUCCESS ? lock_current() : nullptr;
  if (error == ERROR_SUCCESS && !seg) error = GetLastError();
  if (seg) {
    const Object& o = seg->h->objects[object];
    Holder* r = o.type == kSectionObject && o.memfd_ino != 0 && token_names(o, generation)
                    ? record_of(seg->h, o, caller.pid, start)
                    : nullptr;
    // Only the memory of a section that the caller holds on the owner's
    // side is taken, and only one deposit of it.
    std::lock_guard<std::mutex> g(g_deposits_lock);
    sweep_deposits_locked(seg->h);
    if (!r || r->brokered_access != 0 || st.st_ino != o.memfd_ino || st.st_dev != o.memfd_dev) {
      error = ERROR_INVALID_HANDLE;
    } else {
      bool kept = false;
      for (const Deposit& d : g_deposits) kept = kept || (d.ino == st.st_ino && d.dev == st.st_dev);
      if (!kept) {
        g_deposits.push_back(Deposit{token, st.st_ino, st.st_dev, fd});
        g_deposit_count.store(g_deposits.size(), std::memory_order_release);
        fd = -1;
      }
    }
    unlock_table(seg->h);
    segment_release(seg);
  }
  if (fd >= 0) close(fd);
  return error;
}

void sync_broker_sweep_deposits() {
  using namespace sync_table;
  if (g_deposit_count.load(std::memory_order_acquire) == 0) return;
  Segment* seg = lock_current();
  if (!seg) return;
  {
    std::lock_guard<std::mutex> g(g_deposits_lock);
    sweep_deposits_locked(seg->h);
  }
  unlock_table(seg->h);
  segment_release(seg);
}

DWORD sync_broker_act(const BrokerCaller& caller, const BrokerRequest& request, BrokerReply* reply) {
  using namespace sync_table;
  size_t n = request.tokens.size();
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || (request.op != BrokerOp::kWait && n != 1)) return ERROR_INVALID_PARAMETER;
  uint64_t start = sync_table::process_start_time(caller.pid);
  if (start == 0) return ERROR_ACCESS_DENIED;
  if (request.op == BrokerOp::kClose) return end_hold(request.tokens[0], caller.pid, start);
  if (request.op == BrokerOp::kInherit) return inherit_hold(request.tokens[0], caller, start);
  // The type and right each call needs.
  uint32_t need_type = kNoObject;
  DWORD need = 0;
  switch (request.op) {
    case BrokerOp::kWait: need = SYNCHRONIZE; break;
    case BrokerOp::kSetEvent:
    case BrokerOp::kResetEvent:
    case BrokerOp::kPulseEvent: need_type = kEventObject, need = EVENT_MODIFY_STATE; break;
    case BrokerOp::kReleaseMutex: need_type = kMutexObject; break;
    case BrokerOp::kReleaseSemaphore: need_type = kSemaphoreObject, need = SEMAPHORE_MODIFY_STATE; break;
    default: return ERROR_INVALID_PARAMETER;
  }
  if ((request.op == BrokerOp::kWait || request.op == BrokerOp::kReleaseMutex) && request.tid <= 0)
    return ERROR_INVALID_PARAMETER;
  for (uint32_t token : request.tokens) {
    uint32_t type = kNoObject;
    DWORD rights = 0;
    if (!brokered_hold(token, caller.pid, start, &type, &rights) || type == kSectionObject ||
        (need_type != kNoObject && type != need_type))
      return ERROR_INVALID_HANDLE;
    if ((rights & need) != need) return ERROR_ACCESS_DENIED;
  }
  // The broker's own handles of the caller's objects, for this call only.
  std::vector<HANDLE> handles;
  DWORD error = ERROR_SUCCESS;
  for (uint32_t token : request.tokens) {
    HANDLE h = sync_open_token(token, caller.pid);
    if (!h) {
      error = ERROR_INVALID_HANDLE;
      break;
    }
    handles.push_back(h);
  }
  if (error == ERROR_SUCCESS) {
    Self who{caller.pid, start, self().ns};
    BOOL ok = TRUE;
    switch (request.op) {
      case BrokerOp::kWait: {
        ActingFor acting(who, request.tid);
        DWORD ms = request.ms < kBrokerWaitSliceMs ? request.ms : kBrokerWaitSliceMs;
        reply->result = WaitForMultipleObjects(static_cast<DWORD>(n), handles.data(), request.wait_all != 0, ms);
        ok = reply->result != WAIT_FAILED;
        break;
      }
      case BrokerOp::kSetEvent: ok = SetEvent(handles[0]); break;
      case BrokerOp::kResetEvent: ok = ResetEvent(handles[0]); break;
      case BrokerOp::kPulseEvent: ok = PulseEvent(handles[0]); break;
      case BrokerOp::kReleaseMutex: {
        ActingFor acting(who, request.tid);
        ok = ReleaseMutex(handles[0]);
        break;
      }
      case BrokerOp::kReleaseSemaphore: {
        LONG previous = 0;
        ok = ReleaseSemaphore(handles[0], request.count, &previous);
        reply->previous = previous;
        break;
      }
      default: break;
    }
    if (!ok) error = GetLastError();
  }
  for (HANDLE h : handles) CloseHandle(h);
  return error;
}

DWORD sync_broker_make_folder(const BrokerCaller& caller) {
  if (caller.uid == 0) return ERROR_INVALID_PARAMETER;
  if (platform_geteuid() != 0) return ERROR_NOT_SUPPORTED;
  gid_t group = caller.groups.empty() ? static_cast<gid_t>(caller.uid) : caller.groups[0];
  return sync_table::make_guest_folder(caller.uid, group);
}

}  // namespace ostrel
