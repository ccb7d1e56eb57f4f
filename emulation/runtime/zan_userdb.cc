// The user and group database calls and the process id queries. There is
// no password or group file: every call asks the account source and maps
// accounts to ids through the account table. The records handed out are
// static, one per call, overwritten by the next call of the same function.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/kernel/zan_account.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/security/logon.h"
#include "platform/process/memcheck.h"
#include "platform/security/netapi.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"

// The runtime's records, as its pwd.h and grp.h give them to programs.
struct zan_passwd {
  char* pw_name;
  char* pw_passwd;
  uint32_t pw_uid;
  uint32_t pw_gid;
  int pw_age;
  char* pw_comment;
  char* pw_gecos;
  char* pw_dir;
  char* pw_shell;
  long pw_expire;
};
struct zan_group {
  char* gr_name;
  char* gr_passwd;
  uint32_t gr_gid;
  char** gr_mem;
};

namespace ostrel::zan {
namespace {

constexpr size_t kNameBuffer = 24;
constexpr size_t kPathBuffer = 264;
constexpr size_t kGecosBuffer = 56;
constexpr size_t kLoginBuffer = 21;
constexpr size_t kMemberSlot = 38;
constexpr size_t kMaxMembers = 255;  // the array's last place holds the end

struct PasswdRecord {
  zan_passwd record;
  char name[kNameBuffer];
  char dir[kPathBuffer];
  char shell[kPathBuffer];
  char gecos[kGecosBuffer];
};
PasswdRecord g_by_name, g_by_uid;

struct GroupRecord {
  zan_group record;
  char name[kNameBuffer];
};
GroupRecord g_group_by_name, g_group_by_gid;
// getgrnam keeps the whole name it was given.
char g_group_name[sizeof(authority::AccountName)];

char* g_members[kMaxMembers + 1];
char* g_members_block = nullptr;
char g_login[kLoginBuffer];

void* fail_null(int e) {
  ZanSetErrno(e);
  return nullptr;
}

// A name the caller gave: readable up to its end.
bool readable_name(const char* name) {
  if (!name) return false;
  for (size_t i = 0; i < sizeof(authority::AccountName) * 4; ++i) {
    char c;
    if (!CopyMemoryChecked(&c, name + i, 1)) return false;
    if (c == '\0') return true;
  }
  return true;  // a longer name is cut where it is read
}

void copy_cut(char* out, size_t size, const std::string& text) { snprintf(out, size, "%s", text.c_str()); }

// A path of the account source in the runtime's UNIX form; a path the
// converter does not take is kept as it is.
void unix_form(const std::string& path, char* out) {
  char converted[1024];
  if (!path.empty() && ZanPathToZanc(path.c_str(), converted, 0) == 1) copy_cut(out, kPathBuffer, converted);
  else copy_cut(out, kPathBuffer, path);
}

// Fills the rest of a password record from the account (ZanFillPasswd).
bool fill_passwd(const authority& account, PasswdRecord* out) {
  char server[sizeof account.AccountName], part[sizeof account.AccountName];
  bool has_server = ZanParseDCFromAccount(account.AccountName, server) != nullptr;
  ZanParseNameFromAccount(account.AccountName, part);
  std::u16string wide_server = netapi_wide(server), wide_name = netapi_wide(part);
  BYTE* buffer = nullptr;
  NET_API_STATUS status = NetUserGetInfo(has_server ? wide_server.c_str() : nullptr, wide_name.c_str(), 3, &buffer);
  int local = ZanIsIdLocal(account.uid) || account.IsLocal == 1;
  if (status != NERR_Success && !has_server && !local) {
    char dc[39];
    ZanGetDCName(dc);
    if (!dc[0]) return fail_null(ZAN_ENONET) != nullptr;
    std::u16string wide_dc = netapi_wide(dc);
    status = NetUserGetInfo(wide_dc.c_str(), wide_name.c_str(), 3, &buffer);
  }
  if (status != NERR_Success) return fail_null(ZAN_EINVAL) != nullptr;
  auto* info = reinterpret_cast<USER_INFO_3*>(buffer);
  DWORD group_rid = info->usri3_primary_group_id;
  std::string home = netapi_narrow(info->usri3_home_dir), comment = netapi_narrow(info->usri3_comment);
  long expires = info->usri3_acct_expires;
  NetApiBufferFree(buffer);
  authority group;
  if (!ZanMakeAccountFromRid(group_rid, local, SidTypeGroup, &group)) return fail_null(ZAN_EINVAL) != nullptr;
  const char* shell = getenv("SHELL");
  if (!shell) shell = getenv("COMSPEC");
  if (!shell) return fail_null(ZAN_EINVAL) != nullptr;
  char shell_text[257];
  snprintf(shell_text, sizeof shell_text, "%s", shell);
  out->record.pw_gid = group.uid;
  unix_form(home, out->dir);
  copy_cut(out->gecos, sizeof out->gecos, comment);
  unix_form(shell_text, out->shell);
  out->record.pw_name = out->name;
  out->record.pw_passwd = nullptr;
  out->record.pw_age = 0;
  out->record.pw_comment = nullptr;
  out->record.pw_gecos = out->gecos;
  out->record.pw_dir = out->dir;
  out->record.pw_shell = out->shell;
  out->record.pw_expire = expires;
  return true;
}

zan_passwd* passwd_of(const authority& account, PasswdRecord* out) {
  copy_cut(out->name, sizeof out->name, account.AccountName);
  out->record.pw_uid = account.uid;
  return fill_passwd(account, out) ? &out->record : nullptr;
}

// The member list of a group name; on a failure the previous list stays.
char** members_of(const char* name) {
  char server[sizeof(authority::AccountName)], part[sizeof(authority::AccountName)];
  char whole[sizeof(authority::AccountName)];
  copy_cut(whole, sizeof whole, name);
  bool has_server = ZanParseDCFromAccount(whole, server) != nullptr;
  ZanParseNameFromAccount(whole, part);
  std::u16string wide_server = netapi_wide(server), wide_group = netapi_wide(part);
  const WCHAR16* srv = has_server ? wide_server.c_str() : nullptr;
  BYTE* buffer = nullptr;
  DWORD read = 0, total = 0;
  std::vector<std::string> names;
  NET_API_STATUS status =
      NetLocalGroupGetMembers(srv, wide_group.c_str(), 1, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr);
  if (status == NERR_Success) {
    auto* entries = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_1*>(buffer);
    for (DWORD i = 0; i < read; ++i) names.push_back(netapi_narrow(entries[i].lgrmi1_name));
  } else if (status == NERR_GroupNotFound) {
    status = NetGroupGetUsers(srv, wide_group.c_str(), 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr);
    if (status == NERR_Success) {
      auto* entries = reinterpret_cast<GROUP_USERS_INFO_0*>(buffer);
      for (DWORD i = 0; i < read; ++i) names.push_back(netapi_narrow(entries[i].grui0_name));
    }
  }
  if (buffer) NetApiBufferFree(buffer);
  if (status != NERR_Success) {
    SetLastError(status);
    ZanSetErrnoFromLastError();
    return g_members;
  }
  if (names.size() > kMaxMembers) names.resize(kMaxMembers);
  char* block = static_cast<char*>(malloc(kMemberSlot * (names.empty() ? 1 : names.size())));
  if (!block) ZanAssertionFailed("MembersBuffer", __FILE__);
  free(g_members_block);
  g_members_block = block;
  for (size_t i = 0; i < names.size(); ++i) {
    copy_cut(block + i * kMemberSlot, kMemberSlot, names[i]);
    g_members[i] = block + i * kMemberSlot;
  }
  g_members[names.size()] = nullptr;
  return g_members;
}

zan_group* group_of(const authority& account, const char* name, GroupRecord* out) {
  copy_cut(out->name, sizeof out->name, name);
  out->record.gr_name = out->name;
  out->record.gr_passwd = nullptr;
  out->record.gr_gid = account.uid;
  out->record.gr_mem = members_of(name);
  return &out->record;
}

// The process-table slot of a pid, under the writer mutex held by the
// caller; -1 for none.
int slot_of(_SHARED_MEMORY* s, int pid) {
  if (pid == static_cast<int>(g_pid) && g_slot >= 0) return g_slot;
  uint32_t used = s->MaxProcessesUsed < static_cast<uint32_t>(kProcessSlots) ? s->MaxProcessesUsed : kProcessSlots;
  for (uint32_t i = 0; i < used; ++i)
    if (s->ProcessTable[i].pid == pid && s->ProcessTable[i].Raise != 0) return static_cast<int>(i);
  return -1;
}

// The name of the logged-on user. Root's token user is the system
// itself, which has no user record: root is this computer's Administrator
// (the host's root user), whose name getpwuid(0) gives too.
bool login_name(char* out, DWORD size) {
  DWORD got = size;
  if (!GetUserNameA(out, &got)) {
    ZanSetErrnoFromLastError();
    return false;
  }
  int saved = ZanQueryErrno();
  authority account, admin;
  if (!ZanLookupAccountByNameOfKind(out, true, &account) &&
      ZanMakeAccountFromRid(500, ZanIsUserLocal(), SidTypeUser, &admin) && admin.uid == 0)
    copy_cut(out, size, admin.AccountName);
  ZanSetErrno(saved);
  return true;
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

zan_passwd* zan_getpwnam(const char* name) {
  if (!readable_name(name)) return static_cast<zan_passwd*>(fail_null(ZAN_EFAULT));
  // A user of the name, also where a group of the same name is known.
  authority account;
  if (!ZanLookupAccountByNameOfKind(name, true, &account)) return nullptr;
  return passwd_of(account, &g_by_name);
}

zan_passwd* zan_getpwuid(uint32_t uid) {
  authority account;
  ZanClearAccountRecord(&account);
  account.uid = uid;
  account.Type = SidTypeUser;
  if (!ZanFindAccount(kFindById, &account)) {
    int local = 0;
    uint32_t rid = ZanConvertIdToRid(uid, &local);
    if (rid == 0) {
      rid = 500;  // the Administrator
      local = ZanIsUserLocal();
    }
    if (!ZanMakeAccountFromRid(rid, local, SidTypeUser, &account))
      return static_cast<zan_passwd*>(fail_null(ZAN_EINVAL));
  }
  zan_passwd* found = passwd_of(account, &g_by_uid);
  if (found || uid != 0) return found;
  // Id 0 stands for every root account (the system, the built-in services,
  // the Administrator), and the one the table names first may have no user
  // information; the Administrator, the host's root user, has.
  authority admin;
  ZanClearAccountRecord(&admin);
  if (!ZanMakeAccountFromRid(500, ZanIsUserLocal(), SidTypeUser, &admin) || admin.uid != 0) return nullptr;
  return passwd_of(admin, &g_by_uid);
}

zan_group* zan_getgrnam(const char* name) {
  if (!readable_name(name)) return static_cast<zan_group*>(fail_null(ZAN_EFAULT));
  // A group of the name, also where a user bears the same name.
  authority account;
  if (!ZanLookupAccountByNameOfKind(name, false, &account)) return nullptr;
  copy_cut(g_group_name, sizeof g_group_name, name);
  return group_of(account, g_group_name, &g_group_by_name);
}

zan_group* zan_getgrgid(uint32_t gid) {
  authority account;
  ZanClearAccountRecord(&account);
  account.uid = gid;
  account.Type = SidTypeGroup;
  if (!ZanFindAccount(kFindById, &account)) {
    int local = 0;
    uint32_t rid = ZanConvertIdToRid(gid, &local);
    if (rid == 0) {
      rid = 544;  // Administrators
      local = ZanIsUserLocal();
    }
    if (!ZanMakeAccountFromRid(rid, local, SidTypeGroup, &account))
      return static_cast<zan_group*>(fail_null(ZAN_EINVAL));
  }
  char name[sizeof account.AccountName];
  copy_cut(name, sizeof name, account.AccountName);
  return group_of(account, name, &g_group_by_gid);
}

int zan_getgroups(int size, uint32_t* list) {
  if (size < 0) {
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  char dc[39] = "";
  bool local = ZanIsUserLocal() != 0;
  if (!local) ZanGetDCName(dc);
  char user[kLoginBuffer];
  if (!login_name(user, sizeof user)) return -1;
  std::u16string wide_server = netapi_wide(dc), wide_user = netapi_wide(user);
  const WCHAR16* server = local ? nullptr : wide_server.c_str();
  BYTE* local_groups = nullptr;
  BYTE* global_groups = nullptr;
  DWORD local_read = 0, global_read = 0, total = 0;
  NET_API_STATUS status = NetUserGetLocalGroups(server, wide_user.c_str(), 0, 0, &local_groups,
                                                MAX_PREFERRED_LENGTH, &local_read, &total);
  if (status == NERR_Success)
    status = NetUserGetGroups(server, wide_user.c_str(), 0, &global_groups, MAX_PREFERRED_LENGTH, &global_read, &total);
  std::vector<std::string> names;
  if (status == NERR_Success) {
    for (DWORD i = 0; i < local_read; ++i)
      names.push_back(netapi_narrow(reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(local_groups)[i].lgrui0_name));
    for (DWORD i = 0; i < global_read; ++i)
      names.push_back(netapi_narrow(reinterpret_cast<GROUP_USERS_INFO_0*>(global_groups)[i].grui0_name));
  }
  if (local_groups) NetApiBufferFree(local_groups);
  if (global_groups) NetApiBufferFree(global_groups);
  if (status != NERR_Success) {
    SetLastError(status);
    ZanSetErrnoFromLastError();
    return -1;
  }
  if (size != 0) {
    // The list must be writable: its first place is read and written back.
    uint32_t probe = 0;
    if (!list || !CopyMemoryChecked(&probe, list, sizeof probe) || !CopyMemoryChecked(list, &probe, sizeof probe)) {
      ZanSetErrno(ZAN_EFAULT);
      return -1;
    }
  }
  int count = 0;
  for (const std::string& n : names) {
    std::string whole = local ? n : std::string(dc) + "\\" + n;
    authority account;
    if (!ZanLookupAccountByNameOfKind(whole.c_str(), false, &account)) return -1;
    if (size != 0) {
      if (count >= size) {
        ZanSetErrno(ZAN_EINVAL);
        return -1;
      }
      uint32_t id = account.uid;
      if (!CopyMemoryChecked(list + count, &id, sizeof id)) {
        ZanSetErrno(ZAN_EFAULT);
        return -1;
      }
    }
    ++count;
  }
  return count;
}

char* zan_getlogin(void) { return login_name(g_login, sizeof g_login) ? g_login : nullptr; }

int zan_getpid(void) { return static_cast<int>(GetCurrentProcessId()); }
int zan_gettid(void) { return static_cast<int>(GetCurrentThreadId()); }

int zan_getppid(void) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return 1;
  int parent = -1;
  if (g_slot >= 0) {
    int offset = s->ProcessTable[g_slot].ParentOffset;
    if (offset >= 0 && offset < kProcessSlots) parent = s->ProcessTable[offset].pid;
  }
  ZanReleaseSharedMemoryAccess();
  return parent < 0 ? 1 : parent;
}

int zan_getpgid(int pid) {
  if (pid == 0) pid = static_cast<int>(g_pid);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) {
    ZanSetErrno(ZAN_ESRCH);
    return -1;
  }
  int slot = slot_of(s, pid);
  int group = slot >= 0 ? s->ProcessTable[slot].pgroup : -1;
  ZanReleaseSharedMemoryAccess();
  if (slot < 0) {
    ZanSetErrno(ZAN_ESRCH);
    return -1;
  }
  if (group == -1) ZanSetErrno(ZAN_ESRCH);
  return group;
}

int zan_getpgrp(void) { return zan_getpgid(static_cast<int>(g_pid)); }

int ZanValidatePassword(const char* account_name, const char* password) {
  if (!readable_name(account_name) || !password) {
    ZanSetErrno(ZAN_EFAULT);
    return 0;
  }
  authority account;
  if (!ZanLookupAccountByName(account_name, &account)) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  if (ZanSamValidatePassword(ZanAccountRid(account), password)) return 1;
  // The logon's own check, for an account the database did not open.
  char server[sizeof account.AccountName], part[sizeof account.AccountName];
  bool has_server = ZanParseDCFromAccount(account.AccountName, server) != nullptr;
  ZanParseNameFromAccount(account.AccountName, part);
  const char* domain = has_server ? server : nullptr;
  while (domain && *domain == '\\') ++domain;
  HANDLE token = nullptr;
  if (LogonUserA(part, domain, password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token)) {
    CloseHandle(token);
    ZanSetErrno(0);
    return 1;
  }
  ZanSetErrnoFromLastError();
  return 0;
}

}  // extern "C"
