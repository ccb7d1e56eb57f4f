// Access tokens over the ids of processes and over logons. A token handle
// records its user's SID and, for a process's token, the uid and gid of the
// process it was opened for; privileges are process-wide flags that only
// root may raise.
#include "platform/security/token.h"

#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/euid.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/base/procstat.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

constexpr uint32_t TOKEN_TAG = 0x544F4B4Eu;  // "TOKN"

struct Token {
  std::atomic<int> refs{1};
  std::vector<BYTE> user;  // the user's SID
  bool has_ids = false;    // a process's token, which acts with the ids below
  bool own = false;        // this process's token
  unsigned uid = 0;
  unsigned gid = 0;
};

// The primary group SetTokenInformation gave this process's tokens; empty
// for the host primary group.
std::mutex primary_lock;
std::vector<BYTE> primary_group;

using SidBytes = std::vector<BYTE>;

SidBytes sid_bytes(PSID sid) {
  const BYTE* b = static_cast<const BYTE*>(sid);
  return SidBytes(b, b + GetLengthSid(sid));
}

SidBytes host_group(unsigned gid) {
  // Room for the longest SID (15 subauthorities): one call makes it.
  alignas(4) BYTE room[8 + 4 * 15];
  DWORD size = sizeof room;
  if (host_group_sid(gid, room, &size)) return SidBytes(room, room + size);
  SidBytes out(size);
  host_group_sid(gid, out.data(), &size);
  return out;
}

SidBytes well_known(const SID_IDENTIFIER_AUTHORITY& authority, std::vector<DWORD> subs) {
  SidBytes out(8 + 4 * subs.size());
  auto* s = reinterpret_cast<SID*>(out.data());
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = static_cast<BYTE>(subs.size());
  s->IdentifierAuthority = authority;
  for (size_t i = 0; i < subs.size(); ++i) memcpy(out.data() + 8 + 4 * i, &subs[i], 4);
  return out;
}

// The groups of a token, as GetTokenInformation gives them.
std::vector<SidBytes> token_groups(const Token& t) {
  std::vector<SidBytes> out = {well_known(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID})};
  if (!t.has_ids) return out;
  std::vector<unsigned> gids = {t.gid};
  if (t.own) {
    int n = getgroups(0, nullptr);
    std::vector<gid_t> list(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && getgroups(n, list.data()) == n)
      for (gid_t g : list)
        if (std::find(gids.begin(), gids.end(), g) == gids.end()) gids.push_back(g);
  }
  for (unsigned g : gids) out.push_back(host_group(g));
  if (t.uid == 0) out.push_back(well_known(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
  return out;
}

SidBytes token_primary(const Token& t) {
  if (!t.has_ids) {
    // A logon: its domain's "Domain Users".
    SidBytes out = t.user;
    if (out.size() >= 12) {
      DWORD users = 513;
      memcpy(out.data() + out.size() - 4, &users, 4);
    }
    return out;
  }
  if (t.own) {
    std::lock_guard<std::mutex> hold(primary_lock);
    if (!primary_group.empty()) return primary_group;
  }
  return host_group(t.gid);
}

std::atomic<bool> shutdown_enabled{false};
std::atomic<bool> debug_enabled{false};

void token_retain(void* data) { static_cast<Token*>(data)->refs.fetch_add(1); }
void token_release(void* data) {
  auto* t = static_cast<Token*>(data);
  if (t->refs.fetch_sub(1) == 1) delete t;
}
void close_token(const HandleInfo& info) { token_release(info.data); }

// A token handle's token, held until the end of the call so that a
// concurrent CloseHandle does not free it; null with ERROR_INVALID_HANDLE
// for any other handle.
class TokenRef {
 public:
  explicit TokenRef(HANDLE handle) {
    if (!handle_acquire(handle, &info_)) return;
    if (info_.kind != HandleKind::kCustom || info_.tag != TOKEN_TAG) {
      handle_release(info_);
      SetLastError(ERROR_INVALID_HANDLE);
      return;
    }
    token_ = static_cast<Token*>(info_.data);
  }
  ~TokenRef() {
    if (token_) handle_release(info_);
  }
  TokenRef(const TokenRef&) = delete;
  TokenRef& operator=(const TokenRef&) = delete;
  Token* get() const { return token_; }
  DWORD access() const { return info_.access; }

 private:
  HandleInfo info_;
  Token* token_ = nullptr;
};

// A process's token that acts with its ids; ERROR_ACCESS_DENIED for a
// logon's token, which has no ids on this host.
Token* acting_token(const TokenRef& ref) {
  Token* t = ref.get();
  if (t && !t->has_ids) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return t;
}

HANDLE insert_token(Token* t, DWORD access) {
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = TOKEN_TAG;
  info.access = access;
  info.data = t;
  info.on_close = close_token;
  info.retain = token_retain;
  info.release = token_release;
  HANDLE h = handle_insert(info);
  if (h == nullptr) delete t;
  return h;
}

std::atomic<bool>* privilege_flag(DWORD privilege) {
  if (privilege == SE_SHUTDOWN_PRIVILEGE) return &shutdown_enabled;
  if (privilege == SE_DEBUG_PRIVILEGE) return &debug_enabled;
  return nullptr;
}

}  // namespace

bool token_privilege_enabled(DWORD privilege) {
  std::atomic<bool>* flag = privilege_flag(privilege);
  return flag != nullptr && flag->load();
}

bool token_user_sid(unsigned uid, PSID sid, DWORD* size) {
  if (uid >= 1000) return host_user_sid(uid, sid, size);
  DWORD rid = uid == 0 ? SECURITY_LOCAL_SYSTEM_RID : SECURITY_SERVICE_RID;
  constexpr DWORD need = 12;  // a SID of one sub-authority
  DWORD room = *size;
  *size = need;
  if (sid == nullptr || room < need) return false;
  auto* s = static_cast<SID*>(sid);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = 1;
  s->IdentifierAuthority = SECURITY_NT_AUTHORITY;
  memcpy(reinterpret_cast<BYTE*>(s) + 8, &rid, 4);
  return true;
}

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (platform_should_fail("OpenProcessToken")) return FALSE;
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* t = new Token;
  t->has_ids = true;
  t->own = process == GetCurrentProcess();
  t->uid = static_cast<unsigned>(getuid());
  t->gid = static_cast<unsigned>(getgid());
  if (process != GetCurrentProcess()) {
    DWORD pid = process_id_of(process);
    DWORD error = ERROR_SUCCESS;
    if (pid == 0)
      error = ERROR_INVALID_HANDLE;
    else if (!process_real_ids(static_cast<int>(pid), &t->uid, &t->gid))
      error = ERROR_INVALID_PARAMETER;  // the process has ended
    else if (t->uid != getuid() && !(geteuid() == 0 && debug_enabled.load()))
      error = ERROR_ACCESS_DENIED;
    if (error != ERROR_SUCCESS) {
      delete t;
      SetLastError(error);
      return FALSE;
    }
  }
  DWORD size = 0;
  token_user_sid(t->uid, nullptr, &size);
  t->user.resize(size);
  token_user_sid(t->uid, t->user.data(), &size);
  HANDLE h = insert_token(t, access);
  if (h == nullptr) return FALSE;
  *token = h;
  return TRUE;
}

HANDLE token_for_account(PSID user) {
  if (!IsValidSid(user)) {
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  auto* t = new Token;
  const BYTE* bytes = static_cast<const BYTE*>(user);
  t->user.assign(bytes, bytes + GetLengthSid(user));
  return insert_token(t, TOKEN_ALL_ACCESS);
}

BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid) {
  if (platform_should_fail("LookupPrivilegeValueA")) return FALSE;
  if (system != nullptr && system[0] != '\0') {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  DWORD value = 0;
  if (name != nullptr && strcmp(name, SE_SHUTDOWN_NAME) == 0) value = SE_SHUTDOWN_PRIVILEGE;
  if (name != nullptr && strcmp(name, SE_DEBUG_NAME) == 0) value = SE_DEBUG_PRIVILEGE;
  if (value == 0 || luid == nullptr) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  *luid = LUID{value, 0};
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* state, DWORD length,
                           TOKEN_PRIVILEGES* previous, DWORD* return_length) {
  if (platform_should_fail("AdjustTokenPrivileges")) return FALSE;
  TokenRef ref(token);
  Token* t = acting_token(ref);
  if (t == nullptr) return FALSE;
  if (!(ref.access() & TOKEN_ADJUST_PRIVILEGES) || t->uid != getuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (return_length) *return_length = 0;
  if (disable_all) {
    shutdown_enabled = false;
    debug_enabled = false;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (previous != nullptr) {
    if (length < sizeof(TOKEN_PRIVILEGES)) {
      if (return_length) *return_length = sizeof(TOKEN_PRIVILEGES);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    previous->PrivilegeCount = 0;
    if (return_length) *return_length = sizeof(TOKEN_PRIVILEGES);
  }
  bool all = true;
  for (DWORD i = 0; i < state->PrivilegeCount && i < 1; ++i) {
    const LUID_AND_ATTRIBUTES& p = state->Privileges[i];
    std::atomic<bool>* flag = p.Luid.HighPart == 0 ? privilege_flag(p.Luid.LowPart) : nullptr;
    bool enable = p.Attributes & SE_PRIVILEGE_ENABLED;
    if (flag == nullptr || (enable && geteuid() != 0)) {
      all = false;
      continue;
    }
    // The previous state of the privilege changed (one at most here).
    if (previous != nullptr) {
      previous->PrivilegeCount = 1;
      previous->Privileges[0] = {p.Luid, flag->load() ? SE_PRIVILEGE_ENABLED : 0u};
    }
    *flag = enable;
  }
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD size,
                         DWORD* return_length) {
  if (platform_should_fail("GetTokenInformation")) return FALSE;
  TokenRef ref(token);
  Token* t = ref.get();
  if (t == nullptr) return FALSE;
  if (!(ref.access() & TOKEN_QUERY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((kind != TokenUser && kind != TokenGroups && kind != TokenPrimaryGroup) || return_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (kind == TokenGroups) {
    std::vector<SidBytes> groups = token_groups(*t);
    size_t head = offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES);
    size_t need = head;
    for (const SidBytes& g : groups) need += g.size();
    *return_length = static_cast<DWORD>(need);
    if (buffer == nullptr || size < need) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* out = static_cast<TOKEN_GROUPS*>(buffer);
    out->GroupCount = static_cast<DWORD>(groups.size());
    BYTE* at = static_cast<BYTE*>(buffer) + head;
    for (size_t i = 0; i < groups.size(); ++i) {
      memcpy(at, groups[i].data(), groups[i].size());
      out->Groups[i].Sid = at;
      out->Groups[i].Attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
      at += groups[i].size();
    }
    return TRUE;
  }
  if (kind == TokenPrimaryGroup) {
    SidBytes group = token_primary(*t);
    DWORD need = static_cast<DWORD>(sizeof(TOKEN_PRIMARY_GROUP) + group.size());
    *return_length = need;
    if (buffer == nullptr || size < need) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* out = static_cast<TOKEN_PRIMARY_GROUP*>(buffer);
    out->PrimaryGroup = static_cast<BYTE*>(buffer) + sizeof(TOKEN_PRIMARY_GROUP);
    memcpy(out->PrimaryGroup, group.data(), group.size());
    return TRUE;
  }
  DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + t->user.size());
  *return_length = need;
  if (buffer == nullptr || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(buffer);
  user->User.Sid = static_cast<BYTE*>(buffer) + sizeof(TOKEN_USER);
  user->User.Attributes = 0;
  memcpy(user->User.Sid, t->user.data(), t->user.size());
  return TRUE;
}

BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* information, DWORD size) {
  if (platform_should_fail("SetTokenInformation")) return FALSE;
  TokenRef ref(token);
  Token* t = acting_token(ref);
  if (t == nullptr) return FALSE;
  if (kind != TokenPrimaryGroup || information == nullptr || size < sizeof(TOKEN_PRIMARY_GROUP)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(ref.access() & TOKEN_ADJUST_DEFAULT) || !t->own) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  PSID wanted = static_cast<TOKEN_PRIMARY_GROUP*>(information)->PrimaryGroup;
  if (!IsValidSid(wanted)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  SidBytes group = sid_bytes(wanted);
  std::vector<SidBytes> held = token_groups(*t);
  if (std::find(held.begin(), held.end(), group) == held.end()) {
    SetLastError(ERROR_INVALID_PRIMARY_GROUP);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(primary_lock);
  primary_group = group;
  return TRUE;
}

BOOL GetUserNameA(char* buffer, DWORD* size) {
  if (platform_should_fail("GetUserNameA")) return FALSE;
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  alignas(4) BYTE sid[64];
  DWORD sid_size = sizeof sid;
  if (!token_user_sid(static_cast<unsigned>(getuid()), sid, &sid_size)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  char name[256], domain[256];
  DWORD name_size = sizeof name, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return FALSE;
  DWORD need = name_size + 1;
  if (buffer == nullptr || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buffer, name, need);
  *size = need;
  return TRUE;
}

bool token_change_host_ids(const HostIds& ids) {
  if (platform_should_fail("token_change_host_ids")) return false;
  bool ok = true;
  if (ids.set_groups) {
    std::vector<gid_t> list(ids.groups.begin(), ids.groups.end());
    ok = setgroups(list.size(), list.data()) == 0;
  }
  if (ok && (ids.rgid != -1 || ids.egid != -1 || ids.sgid != -1))
    ok = setresgid(static_cast<gid_t>(ids.rgid), static_cast<gid_t>(ids.egid), static_cast<gid_t>(ids.sgid)) == 0;
  if (ok && (ids.ruid != -1 || ids.euid != -1 || ids.suid != -1))
    ok = setresuid(static_cast<uid_t>(ids.ruid), static_cast<uid_t>(ids.euid), static_cast<uid_t>(ids.suid)) == 0;
  // A kept effective user id follows the change (also a partial one).
  euid_refresh();
  if (!ok) SetLastError(ERROR_ACCESS_DENIED);
  return ok;
}

HostIds token_host_ids() {
  HostIds ids;
  uid_t r, e, s;
  gid_t rg, eg, sg;
  getresuid(&r, &e, &s);
  getresgid(&rg, &eg, &sg);
  ids.ruid = r;
  ids.euid = e;
  ids.suid = s;
  ids.rgid = rg;
  ids.egid = eg;
  ids.sgid = sg;
  ids.set_groups = true;
  int n = getgroups(0, nullptr);
  std::vector<gid_t> list(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0 && getgroups(n, list.data()) == n) ids.groups.assign(list.begin(), list.end());
  return ids;
}

bool token_run_as_drive_owner() {
  if (geteuid() != 0) return true;
  struct stat st;
  const std::string& root = drive_root();
  if (stat(root.empty() ? "/" : root.c_str(), &st) != 0 || st.st_uid == 0) return true;
  HostIds ids;
  unsigned gid = st.st_gid;
  std::vector<unsigned> groups;
  if (!token_host_user_groups(st.st_uid, &gid, &groups)) groups = {gid};  // no account: the root's group
  ids.set_groups = true;
  ids.groups = groups;
  ids.rgid = ids.egid = ids.sgid = gid;
  ids.ruid = ids.euid = ids.suid = st.st_uid;
  // The process stays as the host leaves it after the change: not
  // dumpable, so its /proc entries stay root's and the owner can neither
  // trace it nor take descriptors out of it. What root handed it (its
  // terminal, files root opened) is not the owner's to take. The owner's
  // other processes that cannot open a section's memory from its holders'
  // /proc entries ask the kernel service for it (sync_fetch_memory).
  return token_change_host_ids(ids);
}

bool token_host_user_groups(unsigned uid, unsigned* gid, std::vector<unsigned>* groups) {
  std::vector<char> buf(16384);
  struct passwd pw, *p = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &p) != 0 || !p) return false;
  *gid = p->pw_gid;
  int n = 64;
  std::vector<gid_t> list;
  for (int tries = 0; tries < 8; ++tries) {
    list.assign(static_cast<size_t>(n), 0);
    int got = n;
    if (getgrouplist(p->pw_name, p->pw_gid, list.data(), &got) >= 0) {
      list.resize(static_cast<size_t>(got));
      groups->assign(list.begin(), list.end());
      return true;
    }
    if (got <= n) return false;
    n = got;
  }
  return false;
}

// The file-system ids are the thread's own (the kernel keeps them per
// thread), which is what acting for another user in one thread needs.
BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (platform_should_fail("ImpersonateLoggedOnUser")) return FALSE;
  TokenRef ref(token);
  Token* t = acting_token(ref);
  if (t == nullptr) return FALSE;
  if (t->uid != getuid() && geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  setfsgid(t->gid);
  setfsuid(t->uid);
  if (static_cast<unsigned>(setfsuid(static_cast<uid_t>(-1))) != t->uid) {
    setfsuid(geteuid());
    setfsgid(getegid());
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL RevertToSelf() {
  if (platform_should_fail("RevertToSelf")) return FALSE;
  setfsuid(geteuid());
  setfsgid(getegid());
  return TRUE;
}

BOOL CreateProcessAsUserA(HANDLE token, const char* application, char* command_line, SECURITY_ATTRIBUTES*,
                          SECURITY_ATTRIBUTES*, BOOL, DWORD flags, void*, const char* cwd, STARTUPINFOA* si,
                          PROCESS_INFORMATION* pi) {
  if (platform_should_fail("CreateProcessAsUserA")) return FALSE;
  TokenRef ref(token);
  Token* t = acting_token(ref);
  if (t == nullptr) return FALSE;
  if ((t->uid != getuid() || t->gid != getgid()) && geteuid() != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  ProcessIdentity identity{t->uid, t->gid};
  return process_create_line(&identity, application, command_line, flags, cwd, si, pi);
}

}  // namespace ostrel
