// The account table of the shared section and the lookups that fill it.
//
// Every account a process meets is appended to the table (never removed),
// so that all processes of the drive root give an account the same id:
// its RID, with bit 28 when the account is this computer's, only bit 29
// when the RID is 0, and 0 for the root accounts (users 500 and 18, groups
// 512, 544 and 18). The table is read and written under the writer mutex.
#include <grp.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "emulation/kernel/zan_account.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/decimal.h"
#include "platform/base/error.h"
#include "platform/base/system.h"
#include "platform/security/token.h"

namespace ostrel::zan {
namespace {

constexpr size_t kSidRoom = 8 + 4 * 5;

bool is_root_rid(int type, uint32_t rid) {
  if (type == SidTypeUser) return rid == 500 || rid == 18;
  return rid == 512 || rid == 544 || rid == 18;
}

bool same_sid(const authority& a, const authority& b) {
  if (a.Number != b.Number || memcmp(a.Authority, b.Authority, 6) != 0) return false;
  for (uint32_t i = 0; i < a.Number && i < 5; ++i)
    if (a.SubAuthorities[i] != b.SubAuthorities[i]) return false;
  return true;
}

// Copies a SID into a record; false for one of more than 5 sub-authorities.
bool put_sid(PSID sid, authority* record) {
  if (!IsValidSid(sid)) return false;
  BYTE count = *GetSidSubAuthorityCount(sid);
  if (count > 5) return false;
  record->Number = count;
  memcpy(record->Authority, GetSidIdentifierAuthority(sid)->Value, 6);
  for (BYTE i = 0; i < count; ++i) memcpy(&record->SubAuthorities[i], GetSidSubAuthority(sid, i), 4);
  return true;
}

void set_name(authority* record, const char* name) {
  copy_cut(record->AccountName, sizeof record->AccountName, name);
}

void fail_with_last_error() { ZanSetErrnoFromLastError(); }

// The host's root user is this computer's Administrator, whatever RID its
// SID carries: root, as the Administrator is.
bool is_host_root(const authority& record) {
  if (record.Type != SidTypeUser || record.IsLocal != 1) return false;
  alignas(4) BYTE sid[kSidRoom];
  unsigned id = 1;
  bool group = true;
  DWORD saved = GetLastError();
  bool root = ZanAccountSid(record, sid, sizeof sid) && host_ids_of_sid(sid, &id, &group) && !group && id == 0;
  SetLastError(saved);
  return root;
}

// Whether an account is of the kind a look-up asks for: a user, or a group
// (a group, an alias or a well-known group).
bool of_kind(int type, bool user) {
  return user ? type == SidTypeUser
              : type == SidTypeGroup || type == SidTypeAlias || type == SidTypeWellKnownGroup;
}

// The table's entry of a name and kind; 1 found.
int find_by_name_of_kind(const char* name, bool user, authority* record) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return 0;
  int found = -1;
  uint32_t count = s->MaxIds < static_cast<uint32_t>(kMaxAccounts) ? s->MaxIds : kMaxAccounts;
  for (uint32_t i = 0; i < count && found < 0; ++i)
    if (of_kind(static_cast<int>(s->Ids[i].Type), user) &&
        strncasecmp(s->Ids[i].AccountName, name, sizeof s->Ids[i].AccountName) == 0)
      found = static_cast<int>(i);
  if (found >= 0) memcpy(record, &s->Ids[found], sizeof *record);
  ZanReleaseSharedMemoryAccess();
  return found >= 0;
}

std::string computer_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name) : std::string();
}

// An account of this computer: its domain is the computer's, or one of the
// computer's own built-in domains (LocalSystem, the Administrators alias).
int local_domain(const char* domain) {
  return strcasecmp(domain, computer_name().c_str()) == 0 || strcasecmp(domain, "NT AUTHORITY") == 0 ||
         strcasecmp(domain, "BUILTIN") == 0;
}

// The account source's answer for a name (the table not asked first),
// added to the table.
int lookup_name_at_source(const char* name, authority* record) {
  ZanClearAccountRecord(record);
  set_name(record, name);
  char server[sizeof record->AccountName], part[sizeof record->AccountName];
  char whole[sizeof record->AccountName];
  copy_cut(whole, sizeof whole, name);
  bool has_server = ZanParseDCFromAccount(whole, server) != nullptr;
  ZanParseNameFromAccount(whole, part);
  alignas(4) BYTE sid[8 + 4 * 7];
  char domain[18];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(has_server ? server : nullptr, part, sid, &sid_size, domain, &domain_size, &use)) {
    fail_with_last_error();
    return 0;
  }
  if (!put_sid(sid, record)) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  record->Type = use;
  record->IsLocal = local_domain(domain);
  return ZanAddAccount(record);
}

}  // namespace

void ZanClearAccountRecord(authority* record) { memset(record, 0, sizeof *record); }

uint32_t ZanAccountRid(const authority& record) {
  return record.Number > 0 && record.Number <= 5 ? record.SubAuthorities[record.Number - 1] : 0;
}

bool ZanAccountSid(const authority& record, PSID sid, DWORD size) {
  if (record.Number > 5 || size < 8 + 4 * record.Number) return false;
  auto* s = static_cast<SID*>(sid);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = static_cast<BYTE>(record.Number);
  memcpy(s->IdentifierAuthority.Value, record.Authority, 6);
  for (uint32_t i = 0; i < record.Number; ++i) memcpy(GetSidSubAuthority(sid, i), &record.SubAuthorities[i], 4);
  return true;
}

uint32_t ZanAccountId(const authority& record) {
  uint32_t rid = ZanAccountRid(record);
  uint32_t id = rid == 0 ? kIdZeroRid : rid;
  if (record.IsLocal == 1) id |= kIdLocalBit;
  if (is_root_rid(record.Type, rid) || is_host_root(record)) id = 0;
  return id;
}

int ZanFindAccount(int kind, authority* record) {
  if (kind != kFindByName && kind != kFindBySid && kind != kFindById) return 0;
  // The RID that decides among the root accounts, read before the mutex.
  uint32_t root_rid = 0;
  if (kind == kFindById && record->uid == 0) root_rid = record->Type == SidTypeUser ? ZanTokenUserRid() : ZanTokenGroupRid();
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return 0;
  int found = -1, candidate = -1;
  uint32_t count = s->MaxIds < static_cast<uint32_t>(kMaxAccounts) ? s->MaxIds : kMaxAccounts;
  for (uint32_t i = 0; i < count; ++i) {
    const authority& e = s->Ids[i];
    if (kind == kFindByName) {
      if (strncasecmp(e.AccountName, record->AccountName, sizeof e.AccountName) == 0) {
        found = static_cast<int>(i);
        break;
      }
    } else if (kind == kFindBySid) {
      if (same_sid(e, *record)) {
        found = static_cast<int>(i);
        break;
      }
    } else if (record->uid != 0) {
      if (e.uid == record->uid) found = static_cast<int>(i);  // the last entry wins
    } else if (e.uid == 0 && is_root_rid(record->Type == SidTypeUser ? SidTypeUser : SidTypeGroup, ZanAccountRid(e))) {
      if (found < 0 && ZanAccountRid(e) == root_rid) found = static_cast<int>(i);
      candidate = static_cast<int>(i);
    }
  }
  if (found < 0) found = candidate;
  if (found >= 0) memcpy(record, &s->Ids[found], sizeof *record);
  ZanReleaseSharedMemoryAccess();
  return found >= 0;
}

int ZanAddAccount(authority* record) {
  record->uid = ZanAccountId(*record);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return 0;
  int added = 0;
  if (s->MaxIds < static_cast<uint32_t>(kMaxAccounts)) {
    memcpy(&s->Ids[s->MaxIds], record, sizeof *record);
    ++s->MaxIds;
    added = 1;
  }
  ZanReleaseSharedMemoryAccess();
  if (!added) ZanSetErrno(ZAN_EINVAL);
  return added;
}

int ZanLookupAccountByName(const char* name, authority* record) {
  ZanClearAccountRecord(record);
  set_name(record, name);
  if (ZanFindAccount(kFindByName, record)) return 1;
  return lookup_name_at_source(name, record);
}

int ZanLookupAccountByNameOfKind(const char* name, bool user, authority* record) {
  ZanClearAccountRecord(record);
  if (find_by_name_of_kind(name, user, record)) return 1;
  if (!lookup_name_at_source(name, record)) return 0;
  if (of_kind(static_cast<int>(record->Type), user)) return 1;
  // The source names the other kind first: a user and a group of this
  // host may share a name (a user's own group mostly bears it), and the
  // user comes first. A group of that name is the host's group.
  struct group gr, *host = nullptr;
  std::vector<char> buf(65536);
  DWORD size = 0;
  if (!user && record->Type == SidTypeUser && record->IsLocal == 1 &&
      getgrnam_r(name, &gr, buf.data(), buf.size(), &host) == 0 && host) {
    host_group_sid(static_cast<unsigned>(host->gr_gid), nullptr, &size);
    std::vector<BYTE> sid(size ? size : 1);
    if (size && host_group_sid(static_cast<unsigned>(host->gr_gid), sid.data(), &size))
      return ZanLookupAccountBySid(sid.data(), record);
  }
  ZanClearAccountRecord(record);
  ZanSetErrno(ZAN_EINVAL);
  return 0;
}

int ZanLookupAccountBySid(PSID sid, authority* record) {
  if (!IsValidSid(sid)) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  ZanClearAccountRecord(record);
  if (!put_sid(sid, record)) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  if (ZanFindAccount(kFindBySid, record)) return 1;
  char name[38], domain[18];
  DWORD name_size = sizeof name, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    fail_with_last_error();
    return 0;
  }
  record->Type = use;
  if (use == SidTypeDeletedAccount || use == SidTypeInvalid || use == SidTypeUnknown) {
    static const char* const kNames[] = {"Deleted Id", "Invalid Id", "Uknown Id"};
    snprintf(name, sizeof name, "%s", kNames[use - SidTypeDeletedAccount]);
    record->Type = record->Number < 4 ? SidTypeGroup : SidTypeUser;
  }
  set_name(record, name);
  record->IsLocal = local_domain(domain);
  return ZanAddAccount(record);
}

int ZanMakeAccountFromRid(uint32_t rid, int local, int type, authority* record) {
  // The base: this computer's domain SID for local ids, for domain ids the
  // SID of the logged-on user's account at the domain controller.
  static authority base[2];
  static bool have_base[2] = {false, false};
  int which = local ? 1 : 0;
  if (!have_base[which]) {
    authority b;
    ZanClearAccountRecord(&b);
    if (local) {
      std::vector<DWORD> subs = computer_domain_authorities();
      subs.push_back(0);
      b.Number = static_cast<uint32_t>(subs.size());
      memcpy(b.Authority, SECURITY_NT_AUTHORITY.Value, 6);
      for (size_t i = 0; i < subs.size(); ++i) b.SubAuthorities[i] = subs[i];
    } else {
      char dc[39], user[21], whole[64];
      DWORD size = sizeof user;
      ZanGetDCName(dc);
      if (!dc[0]) {
        ZanSetErrno(80);  // ENONET: no controller is known
        return 0;
      }
      if (!GetUserNameA(user, &size)) {
        fail_with_last_error();
        return 0;
      }
      snprintf(whole, sizeof whole, "%s\\%s", dc, user);
      if (!ZanLookupAccountByName(whole, &b)) return 0;
    }
    base[which] = b;
    have_base[which] = true;
  }
  ZanClearAccountRecord(record);
  record->Number = base[which].Number;
  memcpy(record->Authority, base[which].Authority, 6);
  memcpy(record->SubAuthorities, base[which].SubAuthorities, sizeof record->SubAuthorities);
  if (record->Number == 0) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  record->SubAuthorities[record->Number - 1] = rid;
  if (ZanFindAccount(kFindBySid, record)) return 1;
  alignas(4) BYTE sid[kSidRoom];
  ZanAccountSid(*record, sid, sizeof sid);
  record->Type = type;
  return ZanLookupAccountBySid(sid, record);
}

char* ZanGetDCName(char* out) {
  out[0] = '\0';
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (s) {
    memcpy(out, s->DCname, sizeof s->DCname);
    out[sizeof s->DCname - 1] = '\0';
  }
  return out;
}

}  // namespace ostrel::zan
