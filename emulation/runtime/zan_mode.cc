// Permission bits over access lists: the mode word and its class table, a
// file's mode as a caller sees it (ZanSecurityToMode), the caller's own
// descriptor, and the searches over access lists.
//
// The mode word holds the UNIX permission bits (owner 0700, group 070,
// others 07), S_ISGID (0x400, the mandatory-locking mark) and per class
// three further rights at the place of its read, write and execute bits
// shifted left by 16: delete, change permissions, change owner.
//
// A file's access list is walked once, in its order, and the first entry
// that decides a right for a class keeps it: a later allow does not grant
// back what a deny refused, a later deny does not take back what an allow
// granted, as the system's own check decides.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "emulation/kernel/zan_layout.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/files/filesec.h"
#include "platform/security/security.h"
#include "platform/base/system.h"

namespace ostrel::zan {
namespace {

struct ClassRow {
  uint32_t all, read, write, execute, remove, permissions, owner;
};
// Owner, group, others: the same order everywhere.
constexpr ClassRow kClasses[3] = {
    {0x1c001c0, 0400, 0200, 0100, 0x1000000, 0x800000, 0x400000},
    {0x380038, 040, 020, 010, 0x200000, 0x100000, 0x80000},
    {0x70007, 04, 02, 01, 0x40000, 0x20000, 0x10000},
};
constexpr DWORD kSixRights = 0x1f01bf;  // every file right but FILE_DELETE_CHILD
constexpr BYTE kWorld[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
// The identities root holds as the system's administrator: LocalSystem and
// the Administrators alias.
constexpr BYTE kSystem[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
constexpr BYTE kAdmins[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

PSID world_sid() { return const_cast<BYTE*>(kWorld); }

bool equal(PSID a, PSID b) { return a && b && IsValidSid(a) && IsValidSid(b) && EqualSid(a, b); }

bool administrative(PSID sid) {
  return equal(sid, const_cast<BYTE*>(kSystem)) || equal(sid, const_cast<BYTE*>(kAdmins));
}

ACCESS_ALLOWED_ACE* ace_at(ACL* acl, DWORD i) {
  void* ace = nullptr;
  return GetAce(acl, i, &ace) ? static_cast<ACCESS_ALLOWED_ACE*>(ace) : nullptr;
}

// Whether the list has an entry of this kind for sid.
bool has_entry(ACL* acl, PSID sid, BYTE kind) { return ZanFindAceIndex(acl, sid, kind) > 0; }

// How many of the six rights a mask holds in full.
int rights_count(DWORD mask) {
  int n = 0;
  for (DWORD r : {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, DELETE, WRITE_DAC, WRITE_OWNER})
    if ((mask & r) == r) ++n;
  return n;
}

// The account record of a SID, as the account look-up gives it: from the
// shared table, else from the account source and then entered in the
// table, so every process gives the account the same id and later calls
// by id (chown, getpwuid) find it. A SID that the source has no name for
// (the owner of a file whose account is gone) is still reported, as an
// unknown account with the id of its RID, and not entered.
bool authority_of_sid(PSID sid, authority* out) {
  memset(out, 0, sizeof *out);
  if (!IsValidSid(sid) || *GetSidSubAuthorityCount(sid) > 5) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  if (ZanLookupAccountBySid(sid, out)) return true;
  if (GetLastError() != ERROR_NONE_MAPPED) {
    // A full table leaves no error of the platform's behind.
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  memset(out, 0, sizeof *out);
  BYTE count = *GetSidSubAuthorityCount(sid);
  out->Number = count;
  memcpy(out->Authority, GetSidIdentifierAuthority(sid)->Value, 6);
  for (BYTE i = 0; i < count; ++i) out->SubAuthorities[i] = *GetSidSubAuthority(sid, i);
  snprintf(out->AccountName, sizeof out->AccountName, "%s", "Uknown Id");
  out->Type = count < 4 ? SidTypeGroup : SidTypeUser;
  uint32_t rid = count ? out->SubAuthorities[count - 1] : 0;
  uint32_t id = rid ? rid : 1u << 29;
  bool user = out->Type == SidTypeUser;
  if ((user && (rid == 500 || rid == 18)) || (!user && (rid == 512 || rid == 544 || rid == 18))) id = 0;
  out->uid = id;
  return true;
}

std::mutex g_islck_lock;
std::vector<BYTE> g_islck;  // kept once found

}  // namespace

void* ZanIslckSid() {
  std::lock_guard<std::mutex> hold(g_islck_lock);
  if (g_islck.empty()) {
    std::vector<BYTE> sid(68);
    DWORD size = static_cast<DWORD>(sid.size());
    char domain[64];
    DWORD domain_size = sizeof domain;
    SID_NAME_USE use;
    DWORD saved = GetLastError();
    if (!LookupAccountNameA(nullptr, "ZR_S_ISLCK", sid.data(), &size, domain, &domain_size, &use)) {
      SetLastError(saved);
      return nullptr;
    }
    sid.resize(size);
    g_islck = sid;
  }
  return g_islck.data();
}

DWORD ZanModeToAccessClass(uint32_t mode, int cls) {
  const ClassRow& c = kClasses[cls];
  DWORD r = 0;
  if (mode & c.read) r |= FILE_GENERIC_READ;
  if (mode & c.write) r |= FILE_GENERIC_WRITE;
  if (mode & c.execute) r |= FILE_GENERIC_EXECUTE;
  if (mode & c.remove) r |= DELETE;
  if (mode & c.permissions) r |= WRITE_DAC;
  if (mode & c.owner) r |= WRITE_OWNER;
  return r;
}

uint32_t ZanAccessToModeClass(DWORD mask, int cls) {
  const ClassRow& c = kClasses[cls];
  if (mask == kSixRights) return c.all;
  uint32_t m = 0;
  if ((mask & FILE_GENERIC_READ) == FILE_GENERIC_READ) m |= c.read;
  if ((mask & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE) m |= c.write;
  if ((mask & FILE_GENERIC_EXECUTE) == FILE_GENERIC_EXECUTE) m |= c.execute;
  if (mask & DELETE) m |= c.remove;
  if (mask & WRITE_DAC) m |= c.permissions;
  if (mask & WRITE_OWNER) m |= c.owner;
  return m;
}

std::vector<BYTE> ZanCallerSecurityDescriptor() {
  // The caller is the identity of the process's records: after a change of
  // the effective user or group every decision is the new identity's, with
  // the new user's own groups.
  AccessIdentity who;
  unsigned group = 0;
  std::vector<BYTE> out;
  if (!ZanAccessIdentity(&who, &group)) return out;
  FileSecurity parts;
  parts.owner = who.sids[0];
  parts.group = file_group_sid(group);
  parts.dacl_present = true;
  size_t acl_size = sizeof(ACL);
  for (const auto& s : who.sids) acl_size += 8 + s.size();
  parts.dacl.resize(acl_size);
  auto* acl = reinterpret_cast<ACL*>(parts.dacl.data());
  InitializeAcl(acl, static_cast<DWORD>(acl_size), ACL_REVISION);
  for (const auto& s : who.sids) AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, const_cast<BYTE*>(s.data()));
  out.resize(file_security_layout(parts, 7, nullptr, 0) + 8);
  // The layout wants an 8-byte boundary; a vector's storage has one.
  file_security_layout(parts, 7, out.data(), static_cast<DWORD>(out.size()));
  return out;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

unsigned long ZanModeToAccess(int mode) {
  return ZanModeToAccessClass(static_cast<uint32_t>(mode), 0) | ZanModeToAccessClass(static_cast<uint32_t>(mode), 1) |
         ZanModeToAccessClass(static_cast<uint32_t>(mode), 2);
}

int ZanAccessToMode(unsigned long mask, int cls) {
  if (cls < 0 || cls > 2) return 0;
  return static_cast<int>(ZanAccessToModeClass(static_cast<DWORD>(mask), cls));
}

int ZanPropagateMode(int mode) {
  uint32_t m = static_cast<uint32_t>(mode);
  // What a wider class may do, a narrower one may do too.
  if ((m & kClasses[2].all) == kClasses[2].all) {
    m |= kClasses[0].all | kClasses[1].all;
  } else {
    for (int shift = 0; shift <= 16; shift += 16)
      for (uint32_t bit = 1; bit <= 4; bit <<= 1)
        if (m & (bit << shift)) m |= (bit << shift) << 3 | (bit << shift) << 6;
  }
  if ((m & kClasses[1].all) == kClasses[1].all) {
    m |= kClasses[0].all;
  } else {
    for (int shift = 0; shift <= 16; shift += 16)
      for (uint32_t bit = 010; bit <= 040; bit <<= 1)
        if (m & (bit << shift)) m |= (bit << shift) << 3;
  }
  return static_cast<int>(m);
}

int ZanReadOnlyMode(unsigned long attributes, int mode) {
  if (attributes != 0xFFFFFFFFul && (attributes & 1)) mode &= ~(0222 | 0x1240000);
  return mode;
}

int ZanFindAceIndex(void* acl, void* sid, int kind) {
  if (!acl || !sid || kind < 0 || kind > SYSTEM_ALARM_ACE_TYPE || !IsValidAcl(static_cast<ACL*>(acl))) return -1;
  auto* list = static_cast<ACL*>(acl);
  for (DWORD i = 0; i < list->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = ace_at(list, i);
    if (!ace) return -1;
    if (ace->Header.AceType == kind && equal(&ace->SidStart, sid)) return static_cast<int>(i + 1);
  }
  return 0;
}

}  // extern "C"

int ostrel::zan::ZanSecurityToModeOf(void* caller_sd, void* file_sd, int* mode, void* owner_record,
                                     void* group_record, void* world_record, bool shown) {
  DWORD requested = 0;
  if (mode && *mode != 0777) requested = static_cast<DWORD>(ZanModeToAccess(*mode));
  auto fail = [] {
    ZanSetErrnoFromLastError();
    return 0;
  };
  PSID U = nullptr, G = nullptr;
  BOOL defaulted;
  if (!caller_sd || !GetSecurityDescriptorOwner(caller_sd, &U, &defaulted) ||
      !GetSecurityDescriptorGroup(caller_sd, &G, &defaulted) || !U || !G) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return fail();
  }
  PSID W = world_sid();
  PSID report_owner = U, report_group = nullptr, proposal = nullptr;
  bool world_counts = true;
  bool everything = false;
  uint32_t result = 0;
  PSID O = nullptr, FG = nullptr;
  ACL* file_dacl = nullptr;
  if (!file_sd || !GetSecurityDescriptorOwner(file_sd, &O, &defaulted) || !O) {
    everything = true;
  } else {
    BOOL present = FALSE;
    ACL* caller_dacl = nullptr;
    if (!GetSecurityDescriptorDacl(caller_sd, &present, &caller_dacl, &defaulted) || !present || !caller_dacl) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return fail();
    }
    GetSecurityDescriptorGroup(file_sd, &FG, &defaulted);
    if (!GetSecurityDescriptorDacl(file_sd, &present, &file_dacl, &defaulted) || !present || !file_dacl) {
      everything = true;
    } else {
      // The caller's identities: its owner, its group and its list's SIDs.
      auto is_caller = [&](PSID sid) {
        return equal(sid, U) || equal(sid, G) || has_entry(caller_dacl, sid, ACCESS_ALLOWED_ACE_TYPE);
      };
      PSID X = nullptr;
      if (equal(O, U)) X = U;
      else if (equal(O, G)) X = G;
      else if (has_entry(caller_dacl, O, ACCESS_ALLOWED_ACE_TYPE)) X = O;
      if (!X) report_owner = O;
      if (FG && equal(FG, G) && has_entry(file_dacl, G, ACCESS_ALLOWED_ACE_TYPE)) report_group = FG;
      world_counts = has_entry(file_dacl, W, ACCESS_ALLOWED_ACE_TYPE);
      if (mode) {
        DWORD granted[3] = {0, 0, 0}, refused[3] = {0, 0, 0};
        DWORD proposal_mask = 0;
        auto decide = [&](int cls, bool allow, DWORD mask) {
          if (allow) granted[cls] |= mask & ~refused[cls];
          else refused[cls] |= mask & ~granted[cls];
        };
        for (DWORD i = 0; i < file_dacl->AceCount; ++i) {
          ACCESS_ALLOWED_ACE* ace = ace_at(file_dacl, i);
          if (!ace) return fail();
          BYTE kind = ace->Header.AceType;
          if ((kind != ACCESS_ALLOWED_ACE_TYPE && kind != ACCESS_DENIED_ACE_TYPE) ||
              (ace->Header.AceFlags & INHERIT_ONLY_ACE))
            continue;
          bool allow = kind == ACCESS_ALLOWED_ACE_TYPE;
          DWORD mask = ace->Mask;
          MapGenericMask(&mask, &FILE_GENERIC_MAPPING);
          PSID sid = &ace->SidStart;
          if (equal(sid, W)) {
            if (!allow || world_counts)
              for (int c = 0; c < 3; ++c) decide(c, allow, mask);
          } else if (shown && administrative(sid) && !equal(sid, O) && !equal(sid, FG)) {
            // The entries that every new file gives the administrator are
            // root's power over the file, not one of its classes: a mode
            // to show leaves them out, so root sees the mode a file was
            // given; access still counts them.
          } else if (is_caller(sid)) {
            int cls = equal(sid, X) || equal(sid, U) ? 0 : 1;
            decide(cls, allow, mask);
            if (allow && cls == 1 && (!proposal || rights_count(mask) > rights_count(proposal_mask))) {
              proposal = sid;
              proposal_mask = mask;
            }
          }
          if (requested) {
            bool enough = false;
            for (int c = 0; c < 3; ++c) enough = enough || (granted[c] && (granted[c] & requested) == requested);
            if (enough) break;
          }
        }
        for (int c = 0; c < 3; ++c) result |= ZanAccessToModeClass(granted[c], c);
      }
    }
  }
  if (everything) {
    result = 0x1ff01ff;
    report_owner = U;
    report_group = G;
    world_counts = true;
  }
  // The records asked for.
  if (!report_group) report_group = proposal ? proposal : world_counts ? W : FG ? FG : O;
  if (owner_record && !authority_of_sid(report_owner, static_cast<authority*>(owner_record))) return fail();
  if (group_record && !authority_of_sid(report_group, static_cast<authority*>(group_record))) return fail();
  if (world_record && !authority_of_sid(W, static_cast<authority*>(world_record))) return fail();
  if (mode) {
    uint32_t m = everything ? result : static_cast<uint32_t>(ZanPropagateMode(static_cast<int>(result)));
    if (!everything && file_dacl) {
      PSID mark = ZanIslckSid();
      if (mark && has_entry(file_dacl, mark, ACCESS_ALLOWED_ACE_TYPE)) m = (m | 0x400) & ~010u;
    }
    *mode = static_cast<int>(m);
  }
  return 1;
}

extern "C" {

int ZanSecurityToMode(void* caller_sd, void* file_sd, int* mode, void* owner_record, void* group_record,
                      void* world_record) {
  return ZanSecurityToModeOf(caller_sd, file_sd, mode, owner_record, group_record, world_record, false);
}

}  // extern "C"
