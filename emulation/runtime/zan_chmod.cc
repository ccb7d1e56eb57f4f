// Changing permissions and ownership: chmod rewrites a file's access list
// class by class and keeps what it does not own (denied and audit entries,
// the entries of other accounts); chown sets the owner and group, and where
// the platform refuses to give a file away it grants the new owner and
// group access instead. Paths that a file type claims go to that type's
// own operation.
#include <cstring>
#include <memory>
#include <vector>

#include "emulation/kernel/zan_layout.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/filesec.h"
#include "platform/security/security.h"

namespace ostrel::zan {
namespace {

constexpr size_t kPathLimit = 260;
constexpr uint32_t kNoId = 0xFFFFFFFFu;
constexpr uint32_t kMandatoryMark = 0x400;  // S_ISGID
constexpr uint32_t kGroupExecute = 010;
// Room for one entry of any SID the runtime writes: GetSidLengthRequired(7)
// and the entry's header and mask.
constexpr size_t kSidRoom = 8 + 4 * 7;
constexpr size_t kEntryRoom = kSidRoom + 8;

bool path_readable(const char* path) {
  if (!path) return false;
  for (size_t i = 0; i < kPathLimit; ++i) {
    if ((i == 0 || (reinterpret_cast<uintptr_t>(path + i) & 4095) == 0) && IsBadReadPtr(path + i, 1)) return false;
    if (path[i] == '\0') return true;
  }
  return true;
}

// A SID built from an account record, empty when it cannot be.
std::vector<BYTE> sid_of(const authority& record) {
  std::vector<BYTE> sid(kSidRoom);
  if (!ZanAccountSid(record, sid.data(), static_cast<DWORD>(sid.size()))) return {};
  sid.resize(GetLengthSid(sid.data()));
  return sid;
}

bool same_sid(const void* a, const std::vector<BYTE>& b) {
  return !b.empty() && IsValidSid(const_cast<void*>(a)) && EqualSid(const_cast<void*>(a), const_cast<BYTE*>(b.data()));
}

ACCESS_ALLOWED_ACE* ace_at(ACL* acl, DWORD i) {
  void* ace = nullptr;
  return GetAce(acl, i, &ace) ? static_cast<ACCESS_ALLOWED_ACE*>(ace) : nullptr;
}

// Appends an entry of the old list as it was, audit entries for successful
// and failed use.
bool copy_entry(ACL* acl, ACCESS_ALLOWED_ACE* ace) {
  PSID sid = &ace->SidStart;
  switch (ace->Header.AceType) {
    case ACCESS_ALLOWED_ACE_TYPE: return AddAccessAllowedAceEx(acl, ACL_REVISION, ace->Header.AceFlags, ace->Mask, sid);
    case ACCESS_DENIED_ACE_TYPE: return AddAccessDeniedAceEx(acl, ACL_REVISION, ace->Header.AceFlags, ace->Mask, sid);
    case SYSTEM_AUDIT_ACE_TYPE: return AddAuditAccessAce(acl, ACL_REVISION, ace->Mask, sid, TRUE, TRUE);
    default: return true;
  }
}

// The room of a new list: the old list's entries and the new ones, each at
// the room of the largest SID, and the header. A list beyond the 16-bit
// size of an access list is refused.
bool list_room(ACL* old, size_t added, size_t* room) {
  size_t n = (old ? old->AceCount : 0) + added;
  *room = n * kEntryRoom + 8;
  if (*room > 0xFFFC) {
    SetLastError(ERROR_INVALID_ACL);
    return false;
  }
  *room = (*room + 3) & ~size_t{3};
  return true;
}

// Writes the list onto the file through the caller's descriptor buffer; the
// buffer no longer points at the list afterwards.
bool write_list(const char* win32path, void* sd, ACL* acl) {
  bool ok = SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE) &&
            SetFileSecurityA(win32path, DACL_SECURITY_INFORMATION, sd);
  DWORD error = GetLastError();
  SetSecurityDescriptorDacl(sd, FALSE, nullptr, FALSE);
  SetLastError(error);
  return ok;
}

// ZanSetFileMode's failure: 0 with errno set.
int refuse(int e) {
  ZanSetErrno(e);
  return 0;
}
int refuse_from_last_error() {
  ZanSetErrnoFromLastError();
  return 0;
}

// The access masks that the creation mask gives the real user and group.
DWORD creation_mask_rights(int cls) {
  uint32_t m = 0777u & ~static_cast<uint32_t>(ZanGetUmaskValue());
  if (m & 0200) m |= 0x1c00000;
  if (m & 020) m |= 0x380000;
  if (m & 02) m |= 0x70000;
  return ZanModeToAccessClass(m, cls);
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanSetFileMode(int mode, void* owner, void* group, void* world, const char* win32path, void* sd, void* dacl) {
  if (!sd || !InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION)) return refuse(ZAN_EINVAL);
  uint32_t m = static_cast<uint32_t>(mode);
  struct Entry {
    std::vector<BYTE> sid;
    DWORD rights;
    bool used;
  };
  std::vector<Entry> entries;
  std::vector<BYTE> mark;
  if (void* islck = ZanIslckSid()) {
    auto* bytes = static_cast<BYTE*>(islck);
    mark.assign(bytes, bytes + GetLengthSid(islck));
  }
  if (m != 0) {
    // Each class's SID: the reported account when it is the caller's own
    // of that place, else the caller's. The caller's own is its identity
    // record's id, or the user and group that its access decisions are
    // made for (root's host user has an id of its own beside the records'
    // 0, and its files name that user).
    std::vector<BYTE> caller = ZanCallerSecurityDescriptor();
    PSID caller_sids[3] = {nullptr, nullptr, nullptr};
    BOOL defaulted = FALSE;
    if (!caller.empty()) {
      GetSecurityDescriptorOwner(caller.data(), &caller_sids[0], &defaulted);
      GetSecurityDescriptorGroup(caller.data(), &caller_sids[1], &defaulted);
    }
    void* reported[3] = {owner, group, world};
    const int places[3] = {_ZR_RUSER, _ZR_RGROUP, _ZR_OTHERS};
    for (int cls = 0; cls < 3; ++cls) {
      const authority& mine = ZanGetIdentityRecord(places[cls])->Account;
      const auto* r = static_cast<const authority*>(reported[cls]);
      std::vector<BYTE> reported_sid = r ? sid_of(*r) : std::vector<BYTE>();
      bool own = r && r->uid != kNoId &&
                 (r->uid == mine.uid || (caller_sids[cls] && same_sid(caller_sids[cls], reported_sid)));
      std::vector<BYTE> sid = own ? reported_sid : sid_of(mine);
      if (sid.empty()) return refuse(ZAN_EINVAL);
      entries.push_back({sid, ZanModeToAccessClass(m, cls), false});
    }
  }
  // The mandatory-locking mark is the locking group's entry: present with
  // S_ISGID and no group execute, and taken away by a mode without them
  // (an old entry of the group is never kept as some other account's).
  if (!mark.empty()) entries.push_back({mark, (m & kMandatoryMark) && !(m & kGroupExecute) ? GENERIC_READ : 0u, false});
  DWORD group_rights = ZanModeToAccessClass(m, 1);
  ACL* old = static_cast<ACL*>(dacl);
  if (old && !IsValidAcl(old)) old = nullptr;
  size_t room = 0;
  if (!list_room(old, entries.size(), &room)) return refuse_from_last_error();
  std::vector<uint32_t> storage(room / 4);
  auto* acl = reinterpret_cast<ACL*>(storage.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(room), ACL_REVISION)) return refuse_from_last_error();
  // Mode 0 leaves the list empty: no one has any right.
  if (m != 0) {
    for (DWORD i = 0; old && i < old->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = ace_at(old, i);
      if (!ace) return refuse_from_last_error();
      bool ok = true;
      if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
        Entry* mine = nullptr;
        for (Entry& e : entries)
          if (same_sid(&ace->SidStart, e.sid)) {
            mine = &e;
            break;
          }
        if (mine) {
          // The first entry of a class's account takes the class's rights;
          // later ones of the same account go.
          if (!mine->used && mine->rights)
            ok = AddAccessAllowedAceEx(acl, ACL_REVISION, ace->Header.AceFlags, mine->rights, &ace->SidStart);
          mine->used = true;
        } else if (group_rights) {
          ok = AddAccessAllowedAceEx(acl, ACL_REVISION, ace->Header.AceFlags, group_rights, &ace->SidStart);
        }
      } else {
        ok = copy_entry(acl, ace);
      }
      if (!ok) return refuse_from_last_error();
    }
    for (Entry& e : entries)
      if (!e.used && e.rights && !AddAccessAllowedAce(acl, ACL_REVISION, e.rights, e.sid.data()))
        return refuse_from_last_error();
  }
  if (!write_list(win32path, sd, acl)) return refuse_from_last_error();
  return 1;
}

int zan_chmod(const char* path, int mode) {
  if (!path_readable(path)) return fail(ZAN_EFAULT);
  int type = ZanFindFileTypeForPath(path);
  if (type >= 0) {
    auto op = claimed_op(type, &ZanFileTypeOperationsEx::chmod);
    return op ? op(path, mode) : -1;
  }
  char win32[kPathLimit + 40];
  if (!ZanPathToWin32(path, win32, 1)) return fail(ZAN_EINVAL);
  std::unique_ptr<void, void (*)(void*)> file_sd(ZanGetFileSecurity(win32), ZanFree);
  if (!file_sd) return fail_from_last_error();
  BOOL present = FALSE, defaulted = FALSE;
  ACL* dacl = nullptr;
  if (!GetSecurityDescriptorDacl(file_sd.get(), &present, &dacl, &defaulted)) return fail_from_last_error();
  std::vector<BYTE> caller = ZanCallerSecurityDescriptor();
  if (caller.empty()) return fail_from_last_error();
  authority owner, group, world;
  if (!ZanSecurityToMode(caller.data(), file_sd.get(), nullptr, &owner, &group, &world)) return fail_from_last_error();
  alignas(8) BYTE sd[sizeof(SECURITY_DESCRIPTOR)];
  return ZanSetFileMode(mode, &owner, &group, &world, win32, sd, present && dacl ? dacl : nullptr) ? 0 : -1;
}

int zan_chown(const char* path, uint32_t uid, uint32_t gid) {
  if (!path_readable(path)) return fail(ZAN_EFAULT);
  int type = ZanFindFileTypeForPath(path);
  if (type >= 0) {
    auto op = claimed_op(type, &ZanFileTypeOperationsEx::chown);
    return op ? op(path, static_cast<int>(uid), static_cast<int>(gid)) : -1;
  }
  char win32[kPathLimit + 40];
  if (!ZanPathToWin32(path, win32, 1)) return -1;
  // The accounts by id in the account table; an id that no account has
  // (-1 among them) is refused.
  authority user{}, grp{};
  user.uid = uid;
  user.Type = SidTypeUser;
  grp.uid = gid;
  grp.Type = SidTypeGroup;
  if (!ZanFindAccount(kFindById, &user) || !ZanFindAccount(kFindById, &grp)) return fail(ZAN_EINVAL);
  std::vector<BYTE> user_sid = sid_of(user), group_sid = sid_of(grp);
  if (user_sid.empty() || group_sid.empty()) return fail(ZAN_EINVAL);
  std::unique_ptr<void, void (*)(void*)> file_sd(ZanGetFileSecurity(win32), ZanFree);
  if (!file_sd) return fail_from_last_error();
  alignas(8) BYTE sd[sizeof(SECURITY_DESCRIPTOR)];
  if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION)) return fail_from_last_error();
  bool given = SetSecurityDescriptorOwner(sd, user_sid.data(), FALSE) &&
               SetFileSecurityA(win32, OWNER_SECURITY_INFORMATION, sd) &&
               SetSecurityDescriptorGroup(sd, group_sid.data(), FALSE) &&
               SetFileSecurityA(win32, GROUP_SECURITY_INFORMATION, sd);
  if (given) return 0;
  // The platform lets a user only take ownership: the new owner and group
  // are granted access instead.
  BOOL present = FALSE, defaulted = FALSE;
  ACL* old = nullptr;
  if (!GetSecurityDescriptorDacl(file_sd.get(), &present, &old, &defaulted)) return fail_from_last_error();
  if (!present || (old && !IsValidAcl(old))) old = nullptr;
  size_t room = 0;
  if (!list_room(old, 2, &room)) return fail_from_last_error();
  std::vector<uint32_t> storage(room / 4);
  auto* acl = reinterpret_cast<ACL*>(storage.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(room), ACL_REVISION)) return fail_from_last_error();
  bool user_seen = false, group_seen = false;
  for (DWORD i = 0; old && i < old->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = ace_at(old, i);
    if (!ace) return fail_from_last_error();
    if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      bool for_user = same_sid(&ace->SidStart, user_sid), for_group = same_sid(&ace->SidStart, group_sid);
      if ((for_user && user_seen) || (for_group && group_seen)) continue;
      user_seen = user_seen || for_user;
      group_seen = group_seen || for_group;
    }
    if (!copy_entry(acl, ace)) return fail_from_last_error();
  }
  if ((!user_seen && !AddAccessAllowedAce(acl, ACL_REVISION, creation_mask_rights(0), user_sid.data())) ||
      (!group_seen && !AddAccessAllowedAce(acl, ACL_REVISION, creation_mask_rights(1), group_sid.data())))
    return fail_from_last_error();
  if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) || !write_list(win32, sd, acl))
    return fail_from_last_error();
  return 0;
}

// The name a descriptor was opened under; false (EINVAL) when it has none.
static bool name_of_fd(int fd, char* name, size_t size) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e)) return false;
  size_t n = strnlen(e.path, sizeof e.path);
  if (n == 0 || n >= size) {
    ZanSetErrno(ZAN_EINVAL);
    return false;
  }
  memcpy(name, e.path, n);
  name[n] = '\0';
  return true;
}

int zan_fchmod(int fd, int mode) {
  char name[kPathLimit + 1];
  return name_of_fd(fd, name, sizeof name) ? zan_chmod(name, mode) : -1;
}

int zan_fchown(int fd, uint32_t uid, uint32_t gid) {
  char name[kPathLimit + 1];
  return name_of_fd(fd, name, sizeof name) ? zan_chown(name, uid, gid) : -1;
}

}  // extern "C"
