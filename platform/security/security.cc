// SIDs, allow-only access lists, security descriptors and account lookup.
#include "platform/security/security.h"
#include "platform/security/netapi.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/filestamp.h"
#include "platform/sync/handles.h"
#include "platform/base/system.h"

namespace ostrel {
namespace {

constexpr size_t kSidHeader = 8;
constexpr DWORD kAdministratorRid = 500;

size_t sid_length(BYTE count) { return kSidHeader + 4u * count; }

SID* as_sid(PSID p) { return static_cast<SID*>(p); }

ACE_HEADER* ace_at(ACL* acl, size_t offset) { return reinterpret_cast<ACE_HEADER*>(reinterpret_cast<BYTE*>(acl) + offset); }

// Offset of an ACL's entry number index (at most its count: the free space
// after its last entry), or 0 when the list before it is damaged.
size_t ace_offset(ACL* acl, DWORD index) {
  size_t offset = sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    if (offset + sizeof(ACE_HEADER) > acl->AclSize) return 0;
    // An entry's size is read as bytes: entries need not be aligned.
    WORD size;
    memcpy(&size, reinterpret_cast<const BYTE*>(acl) + offset + offsetof(ACE_HEADER, AceSize), sizeof size);
    if (size < sizeof(ACE_HEADER) || offset + size > acl->AclSize) return 0;
    offset += size;
  }
  return offset;
}

// Offset of the free space of an ACL (after its last entry), or 0 when the
// list is damaged.
size_t acl_end(ACL* acl) { return ace_offset(acl, acl->AceCount); }

SECURITY_DESCRIPTOR* as_descriptor(void* p) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
  if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return sd;
}

// Writes a SID into the caller's buffer (size checked).
bool put_sid(const SID_IDENTIFIER_AUTHORITY& authority, const std::vector<DWORD>& subs, PSID out, DWORD* size) {
  DWORD need = static_cast<DWORD>(sid_length(static_cast<BYTE>(subs.size())));
  DWORD room = *size;
  *size = need;
  if (!out || room < need) return false;
  auto* s = as_sid(out);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = static_cast<BYTE>(subs.size());
  s->IdentifierAuthority = authority;
  for (size_t i = 0; i < subs.size(); ++i) memcpy(reinterpret_cast<BYTE*>(s) + kSidHeader + 4 * i, &subs[i], 4);
  return true;
}

std::string this_computer() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  return name;
}

// A system name of a lookup: none, empty or this computer's ("\\\\NAME");
// false with RPC_S_SERVER_UNAVAILABLE for any other.
bool system_is_this_computer(const char* system, const std::string& computer) {
  if (!system || !*system) return true;
  std::string s = system;
  while (!s.empty() && (s[0] == '\\' || s[0] == '/')) s.erase(0, 1);
  if (strcasecmp(s.c_str(), computer.c_str()) == 0) return true;
  SetLastError(RPC_S_SERVER_UNAVAILABLE);
  return false;
}

// Names of the host's users and groups by id as the user and group files
// gave them ("" for an id they do not have), kept while the files keep
// their stamps: every file status asks for its owner's and group's names.
struct HOST_NAMES {
  std::map<unsigned, std::string> users, groups;
};
// Never destroyed, nor the file list: threads may still ask while the
// process exits.
StampedValue<HOST_NAMES>& g_host_names = *new StampedValue<HOST_NAMES>;
const std::vector<std::string>& kHostAccountFiles = *new std::vector<std::string>{"/etc/passwd", "/etc/group"};
constexpr size_t kMaxHostNames = 4096;

// The name of a host user (group false) or group by id; false when the
// host has none.
bool host_name_of_id(unsigned id, bool group, std::string* name) {
  std::shared_ptr<const HOST_NAMES> kept = g_host_names.find(kHostAccountFiles);
  if (kept) {
    const auto& names = group ? kept->groups : kept->users;
    auto at = names.find(id);
    if (at != names.end()) {
      *name = at->second;
      return !name->empty();
    }
  }
  std::vector<FILE_STAMP> stamps(kHostAccountFiles.size());
  bool stamped = true;
  for (size_t i = 0; i < stamps.size(); ++i) stamped = file_stamp(kHostAccountFiles[i], &stamps[i]) && stamped;
  char buf[4096];
  name->clear();
  int failed;
  if (group) {
    struct group gr, *g = nullptr;
    failed = getgrgid_r(static_cast<gid_t>(id), &gr, buf, sizeof buf, &g);
    if (!failed && g) *name = g->gr_name;
  } else {
    struct passwd pw, *p = nullptr;
    failed = getpwuid_r(static_cast<uid_t>(id), &pw, buf, sizeof buf, &p);
    if (!failed && p) *name = p->pw_name;
  }
  // A failed look-up (an entry too long for the buffer among them) is not
  // kept as an id the host does not have.
  if (stamped && !failed) {
    // At most so many ids are kept; past that the names start afresh.
    bool full = kept && kept->users.size() + kept->groups.size() >= kMaxHostNames;
    auto next = std::make_shared<HOST_NAMES>(kept && !full ? *kept : HOST_NAMES());
    (group ? next->groups : next->users)[id] = *name;
    g_host_names.put(stamps, std::move(next));
  }
  return !name->empty();
}

// An account of this host's user and group databases by the RID its uid
// or gid stands for.
bool host_account_by_rid(DWORD rid, std::string* name, SID_NAME_USE* use) {
  if (rid == kAdministratorRid) {  // this computer's Administrator: the host's root
    if (!host_name_of_id(0, false, name)) return false;
    *use = SidTypeUser;
    return true;
  }
  if (rid < 1000) return false;
  if (rid % 2 == 0) {
    unsigned uid = 0;
    if (!host_uid_of_rid(rid, &uid) || !host_name_of_id(uid, false, name)) return false;
    *use = SidTypeUser;
    return true;
  }
  if (!host_name_of_id((rid - 1001) / 2, true, name)) return false;
  *use = SidTypeGroup;
  return true;
}

// The name, domain and type of a SID; false when none is known.
bool name_of_sid(const SID* s, const std::string& computer, std::string* name, std::string* domain,
                 SID_NAME_USE* use) {
  std::vector<DWORD> subs(s->SubAuthorityCount);
  for (size_t i = 0; i < subs.size(); ++i) memcpy(&subs[i], reinterpret_cast<const BYTE*>(s) + kSidHeader + 4 * i, 4);
  if (memcmp(&s->IdentifierAuthority, &SECURITY_WORLD_SID_AUTHORITY, 6) == 0) {
    if (subs != std::vector<DWORD>{SECURITY_WORLD_RID}) return false;
    *name = "Everyone";
    domain->clear();
    *use = SidTypeWellKnownGroup;
    return true;
  }
  if (memcmp(&s->IdentifierAuthority, &SECURITY_NT_AUTHORITY, 6) != 0 || subs.empty()) return false;
  if (subs == std::vector<DWORD>{SECURITY_LOCAL_SYSTEM_RID} || subs == std::vector<DWORD>{SECURITY_SERVICE_RID}) {
    *name = subs[0] == SECURITY_LOCAL_SYSTEM_RID ? "SYSTEM" : "SERVICE";
    *domain = "NT AUTHORITY";
    *use = SidTypeWellKnownGroup;
    return true;
  }
  if (subs[0] == SECURITY_BUILTIN_DOMAIN_RID) {
    *domain = "BUILTIN";
    if (subs.size() == 1) {
      *name = "BUILTIN";
      *use = SidTypeDomain;
      return true;
    }
    if (subs.size() != 2 || subs[1] != DOMAIN_ALIAS_RID_ADMINS) return false;
    *name = "Administrators";
    *use = SidTypeAlias;
    return true;
  }
  if (subs[0] != SECURITY_NT_NON_UNIQUE || (subs.size() != 4 && subs.size() != 5)) return false;
  std::vector<DWORD> domain_subs(subs.begin(), subs.begin() + 4);
  NetAccountStore store;
  if (!netapi_store_read(&store)) store = NetAccountStore();  // this computer's host accounts still answer
  if (!computer.empty() && domain_subs == computer_domain_authorities_of(computer)) {
    *domain = computer;
  } else {
    const NetDomain* d = nullptr;
    for (const NetDomain& candidate : store.domains)
      if (candidate.sid == domain_subs) d = &candidate;
    if (!d) return false;
    *domain = d->name;
  }
  if (subs.size() == 4) {
    *name = *domain;
    *use = SidTypeDomain;
    return true;
  }
  DWORD rid = subs[4];
  for (const NetAccount& a : store.accounts) {
    if (a.rid == rid && netapi_same_name(a.domain, *domain)) {
      *name = a.name;
      *use = SidTypeUser;
      return true;
    }
  }
  bool local = *domain == computer;
  bool users_named = false;
  for (const NetGroup& g : store.groups) users_named = users_named || (g.rid == rid && !g.domain.empty());
  if (!local && rid == 513 && !users_named) {  // every domain's "Domain Users"
    *name = "Domain Users";
    *use = SidTypeGroup;
    return true;
  }
  for (const NetGroup& g : store.groups) {
    if (g.rid != rid) continue;
    if (!g.domain.empty() && netapi_same_name(g.domain, *domain)) {
      *name = g.name;
      *use = SidTypeGroup;
      return true;
    }
    if (g.domain.empty() && local) {
      *name = g.name;
      *use = SidTypeAlias;
      return true;
    }
  }
  return local && host_account_by_rid(rid, name, use);
}

// The SID (sub-authorities under the NT authority) and type of an account
// or global group of a domain in the store; this computer's name gives its
// own accounts and groups under its domain SID.
bool store_account(const NetAccountStore& store, const std::string& domain, const std::string& name,
                   std::vector<DWORD>* subs, SID_NAME_USE* type) {
  bool computer = strcasecmp(domain.c_str(), this_computer().c_str()) == 0;
  std::vector<DWORD> base;
  if (computer) {
    base = computer_domain_authorities();
  } else {
    const NetDomain* d = netapi_find_domain(store, domain);
    if (!d || d->sid.size() != 4) return false;
    base = d->sid;
  }
  DWORD rid = 0;
  if (const NetAccount* a = netapi_find_account(store, domain, name)) {
    rid = a->rid;
    *type = SidTypeUser;
  } else {
    const NetGroup* found = nullptr;
    for (const NetGroup& g : store.groups)
      if (!g.domain.empty() && netapi_same_name(g.domain, domain) && netapi_same_name(g.name, name)) found = &g;
    if (!found) return false;
    rid = found->rid;
    *type = SidTypeGroup;
  }
  *subs = base;
  subs->push_back(rid);
  return true;
}

// The answer of a name lookup into the caller's buffers.
BOOL put_lookup(const SID_IDENTIFIER_AUTHORITY& authority, const std::vector<DWORD>& subs,
                const std::string& found_domain, SID_NAME_USE type, PSID sid, DWORD* sid_size, char* domain,
                DWORD* domain_size, SID_NAME_USE* use) {
  DWORD domain_room = *domain_size;
  *domain_size = static_cast<DWORD>(found_domain.size() + 1);
  bool sid_ok = put_sid(authority, subs, sid, sid_size);
  if (!sid_ok || !domain || domain_room < found_domain.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(domain, found_domain.c_str(), found_domain.size() + 1);
  *domain_size = static_cast<DWORD>(found_domain.size());
  *use = type;
  return TRUE;
}

}  // namespace

bool host_ids_of_sid(PSID sid, unsigned* id, bool* group) {
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  const SID* s = as_sid(sid);
  std::vector<DWORD> subs(s->SubAuthorityCount);
  for (size_t i = 0; i < subs.size(); ++i) memcpy(&subs[i], reinterpret_cast<const BYTE*>(s) + kSidHeader + 4 * i, 4);
  bool nt = memcmp(&s->IdentifierAuthority, &SECURITY_NT_AUTHORITY, 6) == 0;
  if (nt && subs == std::vector<DWORD>{SECURITY_LOCAL_SYSTEM_RID}) {
    *id = 0;
    *group = false;
    return true;
  }
  if (nt && subs == std::vector<DWORD>{SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}) {
    *id = 0;
    *group = true;
    return true;
  }
  std::string name;
  SID_NAME_USE use;
  if (nt && subs.size() == 5 && std::vector<DWORD>(subs.begin(), subs.begin() + 4) == computer_domain_authorities() &&
      host_account_by_rid(subs[4], &name, &use)) {
    *group = subs[4] % 2 == 1;
    if (*group) {
      *id = (subs[4] - 1001) / 2;
      return true;
    }
    if (host_uid_of_rid(subs[4], id)) return true;
  }
  SetLastError(ERROR_NONE_MAPPED);
  return false;
}

bool host_group_sid(unsigned gid, PSID sid, DWORD* size) {
  std::vector<DWORD> subs = computer_domain_authorities();
  subs.push_back(1001 + 2 * static_cast<DWORD>(gid));
  return put_sid(SECURITY_NT_AUTHORITY, subs, sid, size);
}

std::vector<DWORD> computer_domain_authorities() { return computer_domain_authorities_of(this_computer()); }

std::vector<DWORD> computer_domain_authorities_of(const std::string& computer) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : computer) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return {SECURITY_NT_NON_UNIQUE, static_cast<DWORD>(hash), static_cast<DWORD>(hash >> 32),
          static_cast<DWORD>(hash * 31 + 7)};
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  void* p = calloc(1, sid_length(count));
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  DWORD size = static_cast<DWORD>(sid_length(count));
  put_sid(*authority, std::vector<DWORD>(subs, subs + count), p, &size);
  *sid = p;
  return TRUE;
}

void* FreeSid(PSID sid) {
  free(sid);
  return nullptr;
}

// A SID inside a stored access list need not start on a 4-byte boundary (an
// entry's size is whatever its writer chose), so these two read its first
// bytes as bytes.
BOOL IsValidSid(PSID sid) {
  const auto* b = static_cast<const BYTE*>(sid);
  return b && b[offsetof(SID, Revision)] == SID_REVISION &&
         b[offsetof(SID, SubAuthorityCount)] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
  return IsValidSid(sid) ? static_cast<DWORD>(sid_length(static_cast<const BYTE*>(sid)[offsetof(SID, SubAuthorityCount)]))
                         : 0;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  DWORD la = GetLengthSid(a);
  return la == GetLengthSid(b) && memcmp(a, b, la) == 0;
}

BOOL CopySid(DWORD size, PSID destination, PSID source) {
  if (!IsValidSid(source)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  DWORD length = GetLengthSid(source);
  if (size < length || !destination) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memmove(destination, source, length);
  return TRUE;
}

BYTE* GetSidSubAuthorityCount(PSID sid) { return &as_sid(sid)->SubAuthorityCount; }

DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
  return reinterpret_cast<DWORD*>(static_cast<BYTE*>(sid) + kSidHeader + 4 * index);
}

SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid) { return &as_sid(sid)->IdentifierAuthority; }

BOOL InitializeAcl(ACL* acl, DWORD size, DWORD revision) {
  if (!acl || size < sizeof(ACL) || size > 0xFFFF || revision != ACL_REVISION) {
    SetLastError(revision != ACL_REVISION ? ERROR_UNKNOWN_REVISION : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  memset(acl, 0, sizeof(ACL));
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->AclSize = static_cast<WORD>(size & ~3u);
  return TRUE;
}

BOOL IsValidAcl(ACL* acl) { return acl && acl->AclRevision == ACL_REVISION && acl_end(acl) != 0; }

BOOL GetAce(ACL* acl, DWORD index, void** ace) {
  if (!IsValidAcl(acl) || index >= acl->AceCount || !ace) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ace = ace_at(acl, ace_offset(acl, index));
  return TRUE;
}

BOOL InitializeSecurityDescriptor(void* descriptor, DWORD revision) {
  if (platform_should_fail("InitializeSecurityDescriptor")) return FALSE;
  if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{};
  static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(void* descriptor, BOOL present, ACL* dacl, BOOL defaulted) {
  if (platform_should_fail("SetSecurityDescriptorDacl")) return FALSE;
  SECURITY_DESCRIPTOR* sd = as_descriptor(descriptor);
  if (!sd) return FALSE;
  if (present && dacl && !IsValidAcl(dacl)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    sd->Control |= SE_DACL_PRESENT;
    if (defaulted) sd->Control |= SE_DACL_DEFAULTED;
    sd->Dacl = dacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(void* descriptor, BOOL* present, ACL** dacl, BOOL* defaulted) {
  SECURITY_DESCRIPTOR* sd = as_descriptor(descriptor);
  if (!sd) return FALSE;
  *present = (sd->Control & SE_DACL_PRESENT) != 0;
  *dacl = sd->Dacl;
  *defaulted = (sd->Control & SE_DACL_DEFAULTED) != 0;
  return TRUE;
}

BOOL IsValidSecurityDescriptor(void* descriptor) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) return FALSE;
  if ((sd->Control & SE_DACL_PRESENT) && sd->Dacl && !IsValidAcl(sd->Dacl)) return FALSE;
  return TRUE;
}

BOOL SetKernelObjectSecurity(HANDLE handle, DWORD information, void* descriptor) {
  if (platform_should_fail("SetKernelObjectSecurity")) return FALSE;
  HandleInfo info;
  if (!handle_is_pseudo(handle) && !handle_lookup(handle, &info)) return FALSE;
  if (!IsValidSecurityDescriptor(descriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  return TRUE;
}

BOOL LookupAccountNameA(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                        DWORD* domain_size, SID_NAME_USE* use) {
  if (platform_should_fail("LookupAccountNameA")) return FALSE;
  if (!name || !sid_size || !domain_size || !use) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string computer = this_computer();
  std::string account = name;
  size_t sep = account.find('\\');
  std::string wanted_domain;
  if (sep != std::string::npos) {
    wanted_domain = account.substr(0, sep);
    account = account.substr(sep + 1);
  }
  NetAccountStore store;
  bool have_store = netapi_store_read(&store);
  // A domain's controller, or a name with a domain of the store, is looked
  // up in that domain's accounts.
  std::string store_domain;
  if (!system_is_this_computer(system, computer)) {
    std::u16string server = netapi_wide(system);
    if (!have_store || netapi_server_domain(store, server.c_str(), &store_domain) != 0) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return FALSE;
    }
  } else if (!wanted_domain.empty() && have_store && netapi_find_domain(store, wanted_domain) &&
             strcasecmp(wanted_domain.c_str(), computer.c_str()) != 0) {
    store_domain = wanted_domain;
  }
  if (!store_domain.empty()) {
    if (!wanted_domain.empty() && strcasecmp(wanted_domain.c_str(), store_domain.c_str()) != 0) {
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
    std::vector<DWORD> subs;
    SID_NAME_USE type;
    if (!store_account(store, store_domain, account, &subs, &type)) {
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
    const NetDomain* d = netapi_find_domain(store, store_domain);
    return put_lookup(SECURITY_NT_AUTHORITY, subs, d ? d->name : store_domain, type, sid, sid_size, domain,
                      domain_size, use);
  }
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  std::vector<DWORD> subs;
  std::string found_domain;
  SID_NAME_USE type = SidTypeUnknown;
  if (strcasecmp(account.c_str(), "Everyone") == 0) {
    authority = SECURITY_WORLD_SID_AUTHORITY;
    subs = {SECURITY_WORLD_RID};
    type = SidTypeWellKnownGroup;
  } else if (strcasecmp(account.c_str(), "SYSTEM") == 0) {
    subs = {SECURITY_LOCAL_SYSTEM_RID};
    found_domain = "NT AUTHORITY";
    type = SidTypeWellKnownGroup;
  } else if (strcasecmp(account.c_str(), "Administrators") == 0) {
    subs = {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
    found_domain = "BUILTIN";
    type = SidTypeAlias;
  } else {
    found_domain = computer;
    subs = computer_domain_authorities();
    char buf[4096];
    struct passwd pw, *pwp = nullptr;
    struct group gr, *grp = nullptr;
    DWORD group_rid = 0;
    if (netapi_local_group_rid(account, &group_rid)) {  // a local group made with NetLocalGroupAdd
      subs.push_back(group_rid);
      type = SidTypeAlias;
    } else if (getpwnam_r(account.c_str(), &pw, buf, sizeof buf, &pwp) == 0 && pwp) {
      subs.push_back(host_user_rid(static_cast<unsigned>(pwp->pw_uid)));
      type = SidTypeUser;
    } else if (strcasecmp(account.c_str(), "Administrator") == 0) {  // no host user of that name: root
      subs.push_back(kAdministratorRid);
      type = SidTypeUser;
    } else if (getgrnam_r(account.c_str(), &gr, buf, sizeof buf, &grp) == 0 && grp) {
      subs.push_back(1001 + 2 * static_cast<DWORD>(grp->gr_gid));
      type = SidTypeGroup;
    } else if (have_store && store_account(store, computer, account, &subs, &type)) {
      // An account or global group of this computer in the store.
    } else {
      // A plain name: this host's domain, then the domains it trusts.
      std::vector<std::string> domains;
      if (wanted_domain.empty() && have_store && !store.member.empty()) {
        domains.push_back(store.member);
        domains.insert(domains.end(), store.trusts.begin(), store.trusts.end());
      }
      for (const std::string& d : domains) {
        std::vector<DWORD> found;
        if (!store_account(store, d, account, &found, &type)) continue;
        const NetDomain* nd = netapi_find_domain(store, d);
        return put_lookup(SECURITY_NT_AUTHORITY, found, nd ? nd->name : d, type, sid, sid_size, domain,
                          domain_size, use);
      }
      SetLastError(ERROR_NONE_MAPPED);
      return FALSE;
    }
  }
  if (!wanted_domain.empty() && strcasecmp(wanted_domain.c_str(), found_domain.c_str()) != 0) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  return put_lookup(authority, subs, found_domain, type, sid, sid_size, domain, domain_size, use);
}

DWORD host_user_rid(unsigned uid) { return uid == 0 ? kAdministratorRid : 1000 + 2 * static_cast<DWORD>(uid); }

bool host_uid_of_rid(DWORD rid, unsigned* uid) {
  if (rid == kAdministratorRid || rid == 1000) {
    *uid = 0;
    return true;
  }
  if (rid < 1000 || rid % 2 != 0) return false;
  *uid = (rid - 1000) / 2;
  return true;
}

bool host_user_sid(unsigned uid, PSID sid, DWORD* size) {
  std::vector<DWORD> subs = computer_domain_authorities();
  subs.push_back(host_user_rid(uid));
  return put_sid(SECURITY_NT_AUTHORITY, subs, sid, size);
}

BOOL LookupAccountSidA(const char* system, PSID sid, char* name, DWORD* name_size, char* domain, DWORD* domain_size,
                       SID_NAME_USE* use) {
  if (platform_should_fail("LookupAccountSidA")) return FALSE;
  if (!name_size || !domain_size || !use || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The name asked once: a look-up's answers all name the same computer.
  std::string computer = this_computer();
  if (!system_is_this_computer(system, computer)) return FALSE;
  std::string found_name, found_domain;
  SID_NAME_USE type = SidTypeUnknown;
  if (!name_of_sid(as_sid(sid), computer, &found_name, &found_domain, &type)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  if (!name || *name_size <= found_name.size() || !domain || *domain_size <= found_domain.size()) {
    *name_size = static_cast<DWORD>(found_name.size() + 1);
    *domain_size = static_cast<DWORD>(found_domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(name, found_name.c_str(), found_name.size() + 1);
  memcpy(domain, found_domain.c_str(), found_domain.size() + 1);
  *name_size = static_cast<DWORD>(found_name.size());
  *domain_size = static_cast<DWORD>(found_domain.size());
  *use = type;
  return TRUE;
}

namespace {

BOOL add_ace(ACL* acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
  if (!IsValidAcl(acl)) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (revision != ACL_REVISION || flags > 0xFF) {
    SetLastError(revision != ACL_REVISION ? ERROR_UNKNOWN_REVISION : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t end = acl_end(acl);
  size_t size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + GetLengthSid(sid);
  if (end + size > acl->AclSize || acl->AceCount == 0xFFFF) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  auto* ace = reinterpret_cast<BYTE*>(acl) + end;
  ACE_HEADER header{type, static_cast<BYTE>(flags), static_cast<WORD>(size)};
  memcpy(ace, &header, sizeof header);
  memcpy(ace + offsetof(ACCESS_ALLOWED_ACE, Mask), &mask, sizeof mask);
  memcpy(ace + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, GetLengthSid(sid));
  ++acl->AceCount;
  return TRUE;
}

}  // namespace

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  return add_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}

BOOL AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  return add_ace(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}

BOOL AddAccessDeniedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
  return add_ace(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}

BOOL AddAccessDeniedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  return add_ace(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

BOOL AddAuditAccessAce(ACL* acl, DWORD revision, DWORD mask, PSID sid, BOOL audit_success, BOOL audit_failure) {
  DWORD flags = (audit_success ? SUCCESSFUL_ACCESS_ACE_FLAG : 0) | (audit_failure ? FAILED_ACCESS_ACE_FLAG : 0);
  return add_ace(acl, revision, SYSTEM_AUDIT_ACE_TYPE, flags, mask, sid);
}

namespace {

// The owner and the group of a descriptor are set and read alike: a SID
// field and its "defaulted" bit.
BOOL set_descriptor_sid(void* descriptor, PSID SECURITY_DESCRIPTOR::*field, WORD defaulted_bit, PSID sid,
                        BOOL defaulted) {
  SECURITY_DESCRIPTOR* sd = as_descriptor(descriptor);
  if (!sd) return FALSE;
  if (sid && !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  sd->*field = sid;
  sd->Control = static_cast<WORD>((sd->Control & ~defaulted_bit) | (defaulted ? defaulted_bit : 0));
  return TRUE;
}

BOOL get_descriptor_sid(void* descriptor, PSID SECURITY_DESCRIPTOR::*field, WORD defaulted_bit, PSID* sid,
                        BOOL* defaulted) {
  SECURITY_DESCRIPTOR* sd = as_descriptor(descriptor);
  if (!sd || !sid) return FALSE;
  *sid = sd->*field;
  if (defaulted) *defaulted = (sd->Control & defaulted_bit) != 0;
  return TRUE;
}

}  // namespace

BOOL SetSecurityDescriptorOwner(void* descriptor, PSID owner, BOOL defaulted) {
  return set_descriptor_sid(descriptor, &SECURITY_DESCRIPTOR::Owner, SE_OWNER_DEFAULTED, owner, defaulted);
}

BOOL GetSecurityDescriptorOwner(void* descriptor, PSID* owner, BOOL* defaulted) {
  return get_descriptor_sid(descriptor, &SECURITY_DESCRIPTOR::Owner, SE_OWNER_DEFAULTED, owner, defaulted);
}

BOOL SetSecurityDescriptorGroup(void* descriptor, PSID group, BOOL defaulted) {
  return set_descriptor_sid(descriptor, &SECURITY_DESCRIPTOR::Group, SE_GROUP_DEFAULTED, group, defaulted);
}

BOOL GetSecurityDescriptorGroup(void* descriptor, PSID* group, BOOL* defaulted) {
  return get_descriptor_sid(descriptor, &SECURITY_DESCRIPTOR::Group, SE_GROUP_DEFAULTED, group, defaulted);
}

}  // namespace ostrel
