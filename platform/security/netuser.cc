// Accounts, their groups and group members over the account stand-in's
// store and the host's user and group databases.
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/security/logon.h"
#include "platform/security/netapi.h"
#include "platform/security/security.h"

namespace ostrel {
namespace {

constexpr size_t kSidRoom = 8 + 4 * 5;  // a SID of this computer's domain and a RID

// Wide text to 8-bit for a name; false for none, an empty one or a
// character beyond one byte.
bool narrow_name(const WCHAR16* wide, std::string* out) {
  out->clear();
  if (!wide) return false;
  for (; *wide; ++wide) {
    if (*wide > 0xFF || *wide < 0x20 || out->size() >= 256) return false;
    out->push_back(static_cast<char>(*wide));
  }
  return !out->empty();
}

size_t wide_size(const std::string& text) { return (text.size() + 1) * sizeof(WCHAR16); }

// A host user by name; "Administrator" is root when the host has no user
// of that name, as the account lookup has it.
bool host_user(const std::string& name, struct passwd* pw, std::vector<char>* buf) {
  struct passwd* p = nullptr;
  buf->assign(16384, 0);
  if (getpwnam_r(name.c_str(), pw, buf->data(), buf->size(), &p) == 0 && p) return true;
  if (strcasecmp(name.c_str(), "Administrator") != 0) return false;
  return getpwuid_r(0, pw, buf->data(), buf->size(), &p) == 0 && p;
}

std::string root_name() {
  std::vector<char> buf(16384);
  struct passwd pw, *p = nullptr;
  if (getpwuid_r(0, &pw, buf.data(), buf.size(), &p) == 0 && p) return p->pw_name;
  return "root";
}

// The expiry of a host user as seconds since 1970, when the shadow entry
// can be read and names a day.
DWORD host_expiry(const char* name) {
  std::vector<char> buf(16384);
  struct spwd sp, *s = nullptr;
  if (getspnam_r(name, &sp, buf.data(), buf.size(), &s) != 0 || !s || s->sp_expire <= 0) return TIMEQ_FOREVER;
  long long seconds = static_cast<long long>(s->sp_expire) * 86400;
  return seconds >= static_cast<long long>(TIMEQ_FOREVER) ? TIMEQ_FOREVER : static_cast<DWORD>(seconds);
}

// A list of names in one block of records whose first field is the name's
// wide text (GROUP_USERS_INFO_0, LOCALGROUP_USERS_INFO_0).
NET_API_STATUS name_list(const std::vector<std::string>& names, BYTE** buffer, DWORD* read, DWORD* total) {
  size_t size = 0;
  for (const std::string& n : names) size += sizeof(WCHAR16*) + wide_size(n);
  BYTE* block = static_cast<BYTE*>(calloc(1, size ? size : 1));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* entries = reinterpret_cast<WCHAR16**>(block);
  BYTE* at = block + names.size() * sizeof(WCHAR16*);
  for (size_t i = 0; i < names.size(); ++i) entries[i] = netapi_put_wide(&at, names[i]);
  *buffer = block;
  *read = *total = static_cast<DWORD>(names.size());
  return NERR_Success;
}

// The start of a call: the store and the domain the server names.
NET_API_STATUS open_server(const WCHAR16* server, NetAccountStore* s, std::string* domain, bool* local) {
  // A process that may not read the store (one that dropped root) still
  // sees this computer's host accounts.
  if (!netapi_store_read(s)) {
    *s = NetAccountStore();
    if (!netapi_server_is_local(server)) return ERROR_ACCESS_DENIED;
  }
  if (DWORD e = netapi_server_domain(*s, server, domain)) return e;
  *local = netapi_same_name(*domain, netapi_computer_name());
  return NERR_Success;
}

// One call on an account or group: what it was given and what it returns
// first. entries_read and total_entries are set for the calls that list.
struct AccountCall {
  const char* function;
  const WCHAR16* server;
  const WCHAR16* name;
  NET_API_STATUS not_found;  // the answer for a name no account can have
  bool level_ok;
  bool flags_ok;
  BYTE** buffer;
  DWORD* entries_read;
  DWORD* total_entries;
  DWORD* resume;
};

// The call's account name, the server's store and domain.
struct OpenedCall {
  std::string name;
  NetAccountStore store;
  std::string domain;
  bool local = false;
};

// What every call does first, in this order: the failure seam, the checks
// of its outputs and flags, the outputs cleared, the level, the name, and
// the store of the server.
NET_API_STATUS open_call(const AccountCall& c, OpenedCall* out) {
  if (platform_should_fail(c.function)) return GetLastError();
  bool list = c.entries_read != nullptr || c.total_entries != nullptr;
  if (!c.buffer || (list && (!c.entries_read || !c.total_entries)) || !c.flags_ok) return ERROR_INVALID_PARAMETER;
  *c.buffer = nullptr;
  if (list) *c.entries_read = *c.total_entries = 0;
  if (c.resume) *c.resume = 0;
  if (!c.level_ok) return ERROR_INVALID_LEVEL;
  if (!narrow_name(c.name, &out->name)) return c.not_found;
  return open_server(c.server, &out->store, &out->domain, &out->local);
}

}  // namespace

NET_API_STATUS NetUserGetInfo(const WCHAR16* server, const WCHAR16* user, DWORD level, BYTE** buffer) {
  OpenedCall call;
  if (NET_API_STATUS e = open_call({"NetUserGetInfo", server, user, NERR_UserNotFound, level == 3, true, buffer,
                                    nullptr, nullptr, nullptr},
                                   &call))
    return e;
  const std::string& name = call.name;
  std::string found, comment, full, home;
  DWORD rid = 0, group = DOMAIN_GROUP_RID_USERS, expires = TIMEQ_FOREVER;
  struct passwd pw;
  std::vector<char> buf;
  if (const NetAccount* a = call.domain.empty() ? nullptr : netapi_find_account(call.store, call.domain, name)) {
    found = a->name;
    rid = a->rid;
    for (const NetGroup& g : call.store.groups) {
      if (g.domain.empty() || !netapi_same_name(g.domain, call.domain)) continue;
      bool member = false;
      for (const std::string& m : g.members) member = member || netapi_same_name(m, a->name);
      if (member) {
        group = g.rid;
        break;
      }
    }
  } else if (call.local && host_user(name, &pw, &buf)) {
    found = strcasecmp(name.c_str(), "Administrator") == 0 && strcmp(pw.pw_name, name.c_str()) != 0 ? name : pw.pw_name;
    comment = pw.pw_gecos ? pw.pw_gecos : "";
    full = comment.substr(0, comment.find(','));
    home = pw.pw_dir ? pw.pw_dir : "";
    rid = host_user_rid(static_cast<unsigned>(pw.pw_uid));
    group = 1001 + 2 * static_cast<DWORD>(pw.pw_gid);
    expires = host_expiry(pw.pw_name);
  } else {
    return NERR_UserNotFound;
  }
  size_t size = sizeof(USER_INFO_3) + wide_size(found) + wide_size(comment) + wide_size(full) + wide_size(home);
  BYTE* block = static_cast<BYTE*>(calloc(1, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<USER_INFO_3*>(block);
  BYTE* at = block + sizeof(USER_INFO_3);
  info->usri3_name = netapi_put_wide(&at, found);
  info->usri3_comment = netapi_put_wide(&at, comment);
  info->usri3_full_name = netapi_put_wide(&at, full);
  info->usri3_home_dir = netapi_put_wide(&at, home);
  info->usri3_acct_expires = expires;
  info->usri3_user_id = rid;
  info->usri3_primary_group_id = group;
  *buffer = block;
  return NERR_Success;
}

NET_API_STATUS NetUserGetLocalGroups(const WCHAR16* server, const WCHAR16* user, DWORD level, DWORD flags,
                                     BYTE** buffer, DWORD, DWORD* entries_read, DWORD* total_entries) {
  OpenedCall call;
  if (NET_API_STATUS e = open_call({"NetUserGetLocalGroups", server, user, NERR_UserNotFound, level == 0, flags == 0,
                                    buffer, entries_read, total_entries, nullptr},
                                   &call))
    return e;
  std::vector<std::string> held;
  struct passwd pw;
  std::vector<char> buf;
  if (!call.domain.empty() && netapi_find_account(call.store, call.domain, call.name)) {
    // The store's local groups list no members.
  } else if (call.local && host_user(call.name, &pw, &buf)) {
    if (pw.pw_uid == 0) held.push_back("Administrators");
  } else {
    return NERR_UserNotFound;
  }
  return name_list(held, buffer, entries_read, total_entries);
}

NET_API_STATUS NetLocalGroupGetMembers(const WCHAR16* server, const WCHAR16* group, DWORD level, BYTE** buffer,
                                       DWORD, DWORD* entries_read, DWORD* total_entries, DWORD* resume) {
  OpenedCall call;
  if (NET_API_STATUS e = open_call({"NetLocalGroupGetMembers", server, group, NERR_GroupNotFound, level == 1, true,
                                    buffer, entries_read, total_entries, resume},
                                   &call))
    return e;
  if (!call.local) return NERR_GroupNotFound;
  const std::string& name = call.name;
  DWORD rid = 0;
  bool admins = strcasecmp(name.c_str(), "Administrators") == 0;
  if (!admins && !netapi_local_group_rid(name, &rid)) return NERR_GroupNotFound;
  std::vector<std::string> members;
  if (admins) members.push_back(root_name());
  size_t size = 0;
  for (const std::string& m : members) size += sizeof(LOCALGROUP_MEMBERS_INFO_1) + kSidRoom + wide_size(m);
  BYTE* block = static_cast<BYTE*>(calloc(1, size ? size : 1));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* entries = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_1*>(block);
  BYTE* at = block + members.size() * sizeof(LOCALGROUP_MEMBERS_INFO_1);
  for (size_t i = 0; i < members.size(); ++i) {
    DWORD room = kSidRoom;
    entries[i].lgrmi1_sid = at;
    host_user_sid(0, at, &room);
    at += kSidRoom;
    entries[i].lgrmi1_sidusage = SidTypeUser;
    entries[i].lgrmi1_name = netapi_put_wide(&at, members[i]);
  }
  *buffer = block;
  *entries_read = *total_entries = static_cast<DWORD>(members.size());
  return NERR_Success;
}

NET_API_STATUS NetGroupGetUsers(const WCHAR16* server, const WCHAR16* group, DWORD level, BYTE** buffer, DWORD,
                                DWORD* entries_read, DWORD* total_entries, DWORD* resume) {
  OpenedCall call;
  if (NET_API_STATUS e = open_call({"NetGroupGetUsers", server, group, NERR_GroupNotFound, level == 0, true, buffer,
                                    entries_read, total_entries, resume},
                                   &call))
    return e;
  const std::string& name = call.name;
  for (const NetGroup& g : call.store.groups)
    if (!g.domain.empty() && netapi_same_name(g.domain, call.domain) && netapi_same_name(g.name, name))
      return name_list(g.members, buffer, entries_read, total_entries);
  if (!call.local) return NERR_GroupNotFound;
  std::vector<char> buf(65536);
  struct group gr, *gp = nullptr;
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &gp) != 0 || !gp) return NERR_GroupNotFound;
  std::vector<std::string> members;
  for (char** m = gp->gr_mem; m && *m; ++m) members.push_back(*m);
  return name_list(members, buffer, entries_read, total_entries);
}

NET_API_STATUS NetGetAnyDCName(const WCHAR16* server, const WCHAR16* domain, BYTE** buffer) {
  if (platform_should_fail("NetGetAnyDCName")) return GetLastError();
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!netapi_server_is_local(server)) return ERROR_BAD_NETPATH;
  NetAccountStore s;
  if (!netapi_store_read(&s)) return ERROR_ACCESS_DENIED;
  std::string wanted = s.member;
  if (domain && *domain && !narrow_name(domain, &wanted)) return ERROR_NO_SUCH_DOMAIN;
  if (wanted.empty() || s.member.empty()) return ERROR_NO_SUCH_DOMAIN;
  bool known = netapi_same_name(wanted, s.member);
  for (const std::string& t : s.trusts) known = known || netapi_same_name(t, wanted);
  const NetDomain* d = known ? netapi_find_domain(s, wanted) : nullptr;
  if (!d) return ERROR_NO_SUCH_DOMAIN;
  if (!d->up) return ERROR_NO_LOGON_SERVERS;
  std::string text = "\\\\" + d->controller;
  auto* out = static_cast<WCHAR16*>(malloc(wide_size(text)));
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  BYTE* at = reinterpret_cast<BYTE*>(out);
  netapi_put_wide(&at, text);
  *buffer = reinterpret_cast<BYTE*>(out);
  return NERR_Success;
}

}  // namespace ostrel
