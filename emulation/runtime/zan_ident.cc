// The process's identities: the five identity records, built once at
// their first need (the start before main at the latest), the id queries
// and the set-id calls.
//
// A change of the effective user or group is a change of the process's
// host credentials too: setuid to a user sets the host's supplementary
// groups, gids and uids to that user's, so that neither the runtime's own
// access checks (which read the host credentials) nor code that calls the
// host directly act as root afterwards. seteuid keeps the saved root id
// (and the groups root had), so that a process whose real user is root may
// come back, as on the host.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_permgroups.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/files/filesec.h"
#include "platform/security/netapi.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"

namespace ostrel::zan {
namespace {

constexpr uint32_t kNoId = 0xFFFFFFFFu;
constexpr size_t kSidRoom = 8 + 4 * 5;
constexpr size_t kPrimaryGroupNameMax = 22;

// Makes two threads that need the identities at once build them once. A
// lock of the process's own: the records are the process's, and a kernel
// object of the shared table cost every start its creation and every wait
// its table lock.
pthread_mutex_t g_security_lock OSTREL_FORK_STATE = PTHREAD_MUTEX_INITIALIZER;
// The thread that runs the body: it passes its own waits.
std::atomic<DWORD> g_security_thread_id{0};
// -1 not run yet, else the body's result; once 1, read without the lock.
std::atomic<int> g_security_result{-1};
int g_inherit = 0;
int g_creation_mask = 022;  // the umask given at start, for the creation security
int g_user_local = 1;
ZanIdentityRecord g_ident[5];

// The process token and its SIDs, kept once read.
std::mutex g_token_lock OSTREL_FORK_STATE;
HANDLE g_token OSTREL_FORK_STATE = nullptr;
std::vector<BYTE> g_token_user OSTREL_FORK_STATE, g_token_group OSTREL_FORK_STATE;

// The host groups and gids root had before seteuid took them away.
bool g_root_saved = false;
HostIds g_root_ids;

bool read_token_sid(TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>* out) {
  HANDLE token = ZanProcessToken();
  if (!token) return false;
  // One SID fits the buffer on the stack; the token is asked its size only
  // when it does not.
  alignas(8) BYTE room[128];
  std::vector<BYTE> buffer;
  BYTE* info = room;
  DWORD need = 0;
  if (!GetTokenInformation(token, kind, room, sizeof room, &need)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need == 0) return false;
    buffer.resize(need);
    info = buffer.data();
    if (!GetTokenInformation(token, kind, info, need, &need)) return false;
  }
  PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info)->User.Sid
                               : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(info)->PrimaryGroup;
  const BYTE* b = static_cast<const BYTE*>(sid);
  out->assign(b, b + GetLengthSid(sid));
  return true;
}

bool token_sid(TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>* out) {
  std::lock_guard<std::mutex> hold(g_token_lock);
  std::vector<BYTE>& cache = kind == TokenUser ? g_token_user : g_token_group;
  if (cache.empty() && !read_token_sid(kind, &cache)) return false;
  *out = cache;
  return true;
}

uint32_t rid_of(const std::vector<BYTE>& sid) {
  if (sid.size() < 12) return kNoId;
  uint32_t rid;
  memcpy(&rid, sid.data() + sid.size() - 4, 4);
  return rid;
}

int set_errno(int e) {
  ZanSetErrno(e);
  return -1;
}

// The token's primary group as the configuration says: ZAN_PRIMARY_GROUP
// for a local user, the primary group of the domain account for a domain
// user.
void set_primary_group() {
  alignas(4) BYTE sid[kSidRoom];
  authority group;
  if (g_user_local) {
    const char* name = getenv("ZAN_PRIMARY_GROUP");
    if (!name) return;
    char wanted[kPrimaryGroupNameMax + 1];
    snprintf(wanted, sizeof wanted, "%s", name);
    if (!ZanLookupAccountByName(wanted, &group)) return;
  } else {
    char dc[39], user[21];
    DWORD size = sizeof user;
    if (!GetUserNameA(user, &size)) {
      ZanSetErrno(ZAN_EINVAL);
      return;
    }
    std::u16string wide_user = netapi_wide(user);
    BYTE* buffer = nullptr;
    NET_API_STATUS status = 1;
    for (int attempt = 0; attempt < 2 && status != NERR_Success; ++attempt) {
      if (attempt == 1) BroadCastForDCname();  // the controller's name read again
      ZanGetDCName(dc);
      if (!dc[0]) {
        ZanSetErrno(ZAN_ENONET);
        return;
      }
      std::u16string server = netapi_wide(dc);
      status = NetUserGetInfo(server.c_str(), wide_user.c_str(), 3, &buffer);
    }
    if (status != NERR_Success) {
      ZanSetErrno(ZAN_EINVAL);
      return;
    }
    DWORD rid = reinterpret_cast<USER_INFO_3*>(buffer)->usri3_primary_group_id;
    NetApiBufferFree(buffer);
    if (!ZanMakeAccountFromRid(rid, 0, SidTypeGroup, &group)) {
      ZanSetErrno(ZAN_EINVAL);
      return;
    }
  }
  if (!ZanAccountSid(group, sid, sizeof sid)) return;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY | READ_CONTROL,
                        &token)) {
    ZanSetErrnoFromLastError();
    return;
  }
  TOKEN_PRIMARY_GROUP primary = {sid};
  if (!SetTokenInformation(token, TokenPrimaryGroup, &primary, sizeof primary)) ZanSetErrnoFromLastError();
  CloseHandle(token);
  std::lock_guard<std::mutex> hold(g_token_lock);
  g_token_group.clear();
}

// Fills a record with the account of an id; false when it is unknown.
bool account_of_id(uint32_t id, int type, authority* record) {
  ZanClearAccountRecord(record);
  record->uid = id;
  record->Type = type;
  return ZanFindAccount(kFindById, record) != 0;
}

bool lookup_sid(const std::vector<BYTE>& sid, authority* record) {
  std::vector<BYTE> copy = sid;
  return ZanLookupAccountBySid(copy.data(), record) != 0;
}

bool host_follows_inherited_user();

int security_body() {
  memset(g_ident, 0, sizeof g_ident);
  ZanSetUnixSecurity(ZanConfValue(6) != 0);
  std::vector<BYTE> user_sid;
  authority user;
  if (!token_sid(TokenUser, &user_sid) || !lookup_sid(user_sid, &user)) return 0;
  g_user_local = user.IsLocal == 1;
  if (g_inherit) {
    Process_Security_Information si;
    ZanGetProcessIds(&si);
    if (!account_of_id(si.uid, SidTypeUser, &g_ident[_ZR_RUSER].Account)) return 0;
    if (si.euid != kNoId) {
      if (!account_of_id(si.euid, SidTypeUser, &g_ident[_ZR_EUSER].Account)) return 0;
    } else {
      g_ident[_ZR_EUSER].Account = g_ident[_ZR_RUSER].Account;
    }
    if (!account_of_id(si.gid, SidTypeGroup, &g_ident[_ZR_RGROUP].Account)) ZanSetErrno(ZAN_EINVAL);
    if (si.egid != kNoId) {
      if (!account_of_id(si.egid, SidTypeGroup, &g_ident[_ZR_EGROUP].Account)) return 0;
    } else {
      g_ident[_ZR_EGROUP].Account = g_ident[_ZR_RGROUP].Account;
    }
    if (!account_of_id(si.othid, SidTypeWellKnownGroup, &g_ident[_ZR_OTHERS].Account)) ZanSetErrno(ZAN_EINVAL);
    // A real group or "others" left unknown reads as root: fail closed.
    if (g_ident[_ZR_RGROUP].Account.Number == 0 || g_ident[_ZR_OTHERS].Account.Number == 0) return 0;
    if (!host_follows_inherited_user()) return 0;
  } else {
    g_ident[_ZR_RUSER].Account = user;
    g_ident[_ZR_EUSER].Account = user;
    set_primary_group();
    std::vector<BYTE> group_sid;
    if (!token_sid(TokenPrimaryGroup, &group_sid) || !lookup_sid(group_sid, &g_ident[_ZR_RGROUP].Account)) return 0;
    g_ident[_ZR_EGROUP].Account = g_ident[_ZR_RGROUP].Account;
    alignas(4) BYTE world[12];
    SID* w = reinterpret_cast<SID*>(world);
    w->Revision = SID_REVISION;
    w->SubAuthorityCount = 1;
    w->IdentifierAuthority = SECURITY_WORLD_SID_AUTHORITY;
    DWORD zero = SECURITY_WORLD_RID;
    memcpy(world + 8, &zero, 4);
    if (!ZanLookupAccountBySid(world, &g_ident[_ZR_OTHERS].Account)) return 0;
    alignas(4) BYTE admins[16];
    SID* a = reinterpret_cast<SID*>(admins);
    a->Revision = SID_REVISION;
    a->SubAuthorityCount = 2;
    a->IdentifierAuthority = SECURITY_NT_AUTHORITY;
    DWORD subs[2] = {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
    memcpy(admins + 8, subs, 8);
    authority administrators;
    if (!ZanLookupAccountBySid(admins, &administrators)) return 0;
    Process_Security_Information si = {g_ident[_ZR_RUSER].Account.uid, kNoId, g_ident[_ZR_OTHERS].Account.uid,
                                       g_ident[_ZR_RGROUP].Account.uid, kNoId};
    ZanSetProcessIds(si);
  }
  ZanRebuildProcessSecurity();
  return 1;
}

// The host ids of an account: false with errno EPERM for one that stands
// for no host user or group (an account of a domain).
bool host_id_of(const authority& account, bool want_group, unsigned* id) {
  alignas(4) BYTE sid[kSidRoom];
  bool group = false;
  if (!ZanAccountSid(account, sid, sizeof sid) || !host_ids_of_sid(sid, id, &group) || group != want_group) {
    ZanSetErrno(ZAN_EPERM);
    return false;
  }
  return true;
}

// A child whose parent's records make it a user (a root parent's seteuid
// stores the new id as both ids) is that user on the host too: the root
// ids it inherited on the host go, with root's groups, so that a direct
// host call cannot take root back either. Its groups stay as the records
// hold them. False when the host refuses.
bool host_follows_inherited_user() {
  uint32_t real = g_ident[_ZR_RUSER].Account.uid, effective = g_ident[_ZR_EUSER].Account.uid;
  if (real == 0 || effective == 0) return true;
  HostIds now = token_host_ids();
  if (now.ruid != 0 && now.euid != 0 && now.suid != 0) return true;
  unsigned ruid = 0, euid = 0, gid = 0;
  std::vector<unsigned> groups;
  if (!host_id_of(g_ident[_ZR_RUSER].Account, false, &ruid) || !host_id_of(g_ident[_ZR_EUSER].Account, false, &euid) ||
      !token_host_user_groups(euid, &gid, &groups))
    return false;
  HostIds want;
  if (now.euid != 0) {
    // Root comes back first, so that everything may be dropped.
    want.euid = 0;
    if (!token_change_host_ids(want)) return false;
  }
  want = HostIds();
  want.set_groups = true;
  want.groups = groups;
  want.ruid = ruid;
  want.euid = want.suid = euid;
  return token_change_host_ids(want);
}

// The host side of a change of user: real and/or effective.
bool host_change_user(unsigned uid, bool real, bool effective) {
  HostIds now = token_host_ids();
  HostIds want;
  if (real && effective) {
    if (uid == 0) {
      want.ruid = want.euid = want.suid = 0;
      if (g_root_saved) {
        want.set_groups = true;
        want.groups = g_root_ids.groups;
        want.rgid = g_root_ids.rgid;
        want.egid = g_root_ids.egid;
        want.sgid = g_root_ids.sgid;
      }
    } else {
      // A root process first takes its effective root back, if seteuid
      // had left it, so that it may drop everything.
      if (now.euid != 0 && (now.ruid == 0 || now.suid == 0)) {
        HostIds back;
        back.euid = 0;
        token_change_host_ids(back);
        now = token_host_ids();
      }
      if (now.euid == 0) {
        unsigned gid = 0;
        std::vector<unsigned> groups;
        if (!token_host_user_groups(uid, &gid, &groups)) {
          ZanSetErrno(ZAN_EPERM);
          return false;
        }
        want.set_groups = true;
        want.groups = groups;
        want.rgid = want.egid = want.sgid = gid;
      }
      want.ruid = want.euid = want.suid = uid;
    }
  } else if (effective) {
    if (static_cast<long>(uid) == now.euid) return true;
    if (uid == 0) {
      want.euid = 0;
      if (!token_change_host_ids(want)) {
        ZanSetErrno(ZAN_EPERM);
        return false;
      }
      if (g_root_saved) {
        HostIds back;
        back.set_groups = true;
        back.groups = g_root_ids.groups;
        back.egid = g_root_ids.egid;
        token_change_host_ids(back);
      }
      return true;
    }
    if (now.euid == 0) {
      unsigned gid = 0;
      std::vector<unsigned> groups;
      if (!token_host_user_groups(uid, &gid, &groups)) {
        ZanSetErrno(ZAN_EPERM);
        return false;
      }
      if (!g_root_saved) {
        g_root_ids = now;
        g_root_saved = true;
      }
      // The user's own groups replace root's; the effective group stays
      // what the records hold, as seteuid leaves it.
      want.set_groups = true;
      want.groups = groups;
    }
    want.euid = uid;
  } else {
    want.ruid = uid;
  }
  if (!token_change_host_ids(want)) {
    ZanSetErrno(ZAN_EPERM);
    return false;
  }
  return true;
}

bool host_change_group(unsigned gid, bool real, bool effective) {
  HostIds want;
  if (real) want.rgid = gid;
  if (effective) want.egid = gid;
  if (real && effective) want.sgid = gid;
  if (!token_change_host_ids(want)) {
    ZanSetErrno(ZAN_EPERM);
    return false;
  }
  return true;
}

// The account of a host group; false when it stands for none.
bool account_of_host_group(unsigned gid, authority* record) {
  DWORD size = 0;
  host_group_sid(gid, nullptr, &size);
  if (size == 0) return false;
  std::vector<BYTE> sid(size);
  return host_group_sid(gid, sid.data(), &size) && lookup_sid(sid, record);
}

// The set-id calls: user (records 0 and 3) or group (1 and 4), the real
// and/or the effective one.
int set_ids(bool group, bool real, bool effective, uint32_t id) {
  ZanGetIdentityRecord(_ZR_RUSER);
  uint32_t real_user = g_ident[_ZR_RUSER].Account.uid;
  if (group) {
    uint32_t real_group = g_ident[_ZR_RGROUP].Account.uid;
    if (real_user == kNoId) return set_errno(ZAN_EPERM);
    if (real_group == kNoId || real_group == 0xFFFFFFFEu) return set_errno(ZAN_EINVAL);
    if (real_user != 0 && id != real_group) return set_errno(ZAN_EPERM);
  } else if (real_user != 0 && real_user != id) {
    return set_errno(ZAN_EPERM);
  }
  authority account;
  if (!account_of_id(id, group ? SidTypeGroup : SidTypeUser, &account)) return set_errno(ZAN_EINVAL);
  unsigned host_id = 0;
  if (!host_id_of(account, group, &host_id)) return -1;
  // A whole drop of a root process to a user also takes the user's group
  // on the host; the group records follow, so that no record keeps root's
  // group for a process that no longer has it. Looked up first: a group
  // without an account refuses the drop.
  authority user_group;
  unsigned user_gid = 0;
  bool group_follows = false;
  if (!group && real && effective && host_id != 0) {
    HostIds now = token_host_ids();
    if (now.euid == 0 || now.ruid == 0 || now.suid == 0) {
      std::vector<unsigned> groups;
      if (!token_host_user_groups(host_id, &user_gid, &groups) || !account_of_host_group(user_gid, &user_group))
        return set_errno(ZAN_EPERM);
      group_follows = true;
    }
  }
  ZanEnterSecurityCriticalSection();
  bool ok = group ? host_change_group(host_id, real, effective) : host_change_user(host_id, real, effective);
  if (!ok) {
    ZanLeaveSecurityCriticalSection();
    return -1;
  }
  ZanResetProcessToken();
  int real_index = group ? _ZR_RGROUP : _ZR_RUSER, effective_index = group ? _ZR_EGROUP : _ZR_EUSER;
  if (real) g_ident[real_index].Account = account;
  if (effective) g_ident[effective_index].Account = account;
  Process_Security_Information si;
  ZanGetProcessIds(&si);
  uint32_t& stored = group ? si.gid : si.uid;
  uint32_t& stored_effective = group ? si.egid : si.euid;
  if (g_ident[real_index].Account.uid == id) {
    stored = id;
    stored_effective = kNoId;
  } else {
    stored = id;
    stored_effective = id;
  }
  if (group_follows && static_cast<unsigned>(token_host_ids().rgid) == user_gid) {
    g_ident[_ZR_RGROUP].Account = user_group;
    g_ident[_ZR_EGROUP].Account = user_group;
    si.gid = user_group.uid;
    si.egid = kNoId;
  }
  int result = 0;
  if (ZanRebuildProcessSecurity()) {
    ZanSetProcessIds(si);
  } else {
    result = -1;
  }
  ZanLeaveSecurityCriticalSection();
  return result;
}

}  // namespace

uint32_t ZanTokenUserRid() {
  std::vector<BYTE> sid;
  return token_sid(TokenUser, &sid) ? rid_of(sid) : kNoId;
}

uint32_t ZanTokenGroupRid() {
  std::vector<BYTE> sid;
  return token_sid(TokenPrimaryGroup, &sid) ? rid_of(sid) : kNoId;
}

HANDLE ZanProcessToken() {
  if (!g_token && !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &g_token)) g_token = nullptr;
  return g_token;
}

void ZanResetProcessToken() {
  std::lock_guard<std::mutex> hold(g_token_lock);
  if (g_token) CloseHandle(g_token);
  g_token = nullptr;
  g_token_user.clear();
  g_token_group.clear();
}

int ZanInitSecurityMutex() {
  // Made anew at the start and in a fork child: the child's copy may be
  // held by a thread of the parent that the child does not have.
  return pthread_mutex_init(&g_security_lock, nullptr) == 0;
}

void ZanStartSecurityThread(int inherit, int creation_mask) {
  g_inherit = inherit;
  g_creation_mask = creation_mask;
  // The identities are built by the first caller that needs them (the start
  // before main at the latest), on the caller's thread: a thread of their own
  // overlapped little of the start and cost its creation, and a process
  // whose threads have run on other processors pays for that at every fork.
  g_security_result = -1;
}

int ZanWaitForSecurityThread() {
  // Built: the records are complete (the result is stored after them).
  if (g_security_result.load(std::memory_order_acquire) > 0) return 1;
  if (GetCurrentThreadId() == g_security_thread_id) return 1;  // the body itself
  // Not built yet (also for a caller before the program's start): the body
  // runs here, on the first caller's thread; another caller waits for it.
  if (pthread_mutex_lock(&g_security_lock) != 0) return 0;
  if (g_security_result.load(std::memory_order_relaxed) < 0) {
    g_security_thread_id = GetCurrentThreadId();
    int result = security_body();
    g_security_thread_id = 0;
    g_security_result.store(result, std::memory_order_release);
  }
  int result = g_security_result.load(std::memory_order_relaxed);
  pthread_mutex_unlock(&g_security_lock);
  if (result == 0) panic("Security thread initialisation failed");
  return 1;
}


ZanIdentityRecord* ZanGetIdentityRecord(int entity) {
  if (!ZanWaitForSecurityThread()) panic("Security thread did not initialise correctly");
  if (entity < 0 || entity > _ZR_EGROUP) return nullptr;
  return &g_ident[entity];
}

bool ZanAccessIdentity(AccessIdentity* who, unsigned* group) {
  // The records change only under the security critical section.
  ZanGetIdentityRecord(_ZR_EUSER);
  ZanEnterSecurityCriticalSection();
  authority user = g_ident[_ZR_EUSER].Account, effective_group = g_ident[_ZR_EGROUP].Account;
  ZanLeaveSecurityCriticalSection();
  alignas(4) BYTE sid[kSidRoom];
  unsigned uid = 0, gid = 0;
  bool is_group = true;
  bool mapped = ZanAccountSid(user, sid, sizeof sid) && host_ids_of_sid(sid, &uid, &is_group) && !is_group &&
                ZanAccountSid(effective_group, sid, sizeof sid) && host_ids_of_sid(sid, &gid, &is_group) &&
                is_group;
  if (!mapped) {
    // An identity that stands for no host user or group (an account of a
    // domain, a built-in alias as the group) is decided as the host knows
    // the process.
    *group = static_cast<unsigned>(getegid());
    return caller_access_identity(who);
  }
  std::vector<unsigned> gids{gid};
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(static_cast<size_t>(n));
    n = getgroups(n, more.data());
    for (int i = 0; i < n; ++i) gids.push_back(static_cast<unsigned>(more[static_cast<size_t>(i)]));
  }
  *group = gid;
  return access_identity_of(uid, gids, who);
}

void ZanGetProcessIds(Process_Security_Information* ids) {
  ZanEnterSecurityCriticalSection();
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (s && g_slot >= 0) *ids = s->ProcessTable[g_slot].SecurityInformation;
  else *ids = Process_Security_Information{};
  ZanLeaveSecurityCriticalSection();
}

void ZanSetProcessIds(const Process_Security_Information& ids) {
  ZanEnterSecurityCriticalSection();
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (s && g_slot >= 0) s->ProcessTable[g_slot].SecurityInformation = ids;
  ZanLeaveSecurityCriticalSection();
}

bool ZanHostUserOfId(uint32_t id, unsigned* host_uid) {
  authority account;
  alignas(4) BYTE sid[kSidRoom];
  bool group = true;
  return account_of_id(id, SidTypeUser, &account) && ZanAccountSid(account, sid, sizeof sid) &&
         host_ids_of_sid(sid, host_uid, &group) && !group;
}

int ZanIsUserLocal() {
  ZanGetIdentityRecord(_ZR_RUSER);
  return g_user_local;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

uint32_t zan_getuid(void) { return ZanGetIdentityRecord(_ZR_RUSER)->Account.uid; }
uint32_t zan_geteuid(void) { return ZanGetIdentityRecord(_ZR_EUSER)->Account.uid; }
uint32_t zan_getgid(void) { return ZanGetIdentityRecord(_ZR_RGROUP)->Account.uid; }
uint32_t zan_getegid(void) { return ZanGetIdentityRecord(_ZR_EGROUP)->Account.uid; }
int zan_setuid(uint32_t id) { return set_ids(false, true, true, id); }
int zan_setruid(uint32_t id) { return set_ids(false, true, false, id); }
int zan_seteuid(uint32_t id) { return set_ids(false, false, true, id); }
int zan_setgid(uint32_t id) { return set_ids(true, true, true, id); }
int zan_setrgid(uint32_t id) { return set_ids(true, true, false, id); }
int zan_setegid(uint32_t id) { return set_ids(true, false, true, id); }

}  // extern "C"
