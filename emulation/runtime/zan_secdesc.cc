// The process's security descriptor, the attributes the runtime gives new
// objects, and the mandatory-locking group's SID.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emulation/kernel/zan_account.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_permgroups.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/security/token.h"

namespace ostrel::zan {
namespace {

constexpr size_t kSidRoom = 8 + 4 * 5;

// The process descriptor: owner and group the effective identities, the
// DACL one GENERIC_ALL entry per group of the token, then the owner and
// the group when the token does not hold them.
struct ProcessSecurity {
  SECURITY_DESCRIPTOR descriptor;
  alignas(4) BYTE owner[kSidRoom];
  alignas(4) BYTE group[kSidRoom];
  std::vector<BYTE> acl;
  bool built = false;
} g_process;

// The default UNIX attributes (runtime setting 6): over the descriptor that
// the creation mask builds (zan_access.cc); put aside while the setting is
// off.
SECURITY_DESCRIPTOR g_unix_descriptor;
SECURITY_ATTRIBUTES g_unix_attributes;
bool g_unix_on = false;
bool g_unix_made = false;

alignas(4) BYTE g_islck_sid[kSidRoom];
bool g_islck_known = false;

}  // namespace

int ZanRebuildProcessSecurity() {
  HANDLE token = ZanProcessToken();
  if (!token) {
    ZanSetErrnoFromLastError();
    return 0;
  }
  // A token's few groups fit the first buffer; the token is asked its size
  // only when they do not.
  std::vector<BYTE> info(512);
  DWORD need = 0;
  if (!GetTokenInformation(token, TokenGroups, info.data(), static_cast<DWORD>(info.size()), &need)) {
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && need > info.size()) info.resize(need);
    else need = 0;
    if (!need || !GetTokenInformation(token, TokenGroups, info.data(), need, &need)) {
      ZanSetErrnoFromLastError();
      return 0;
    }
  }
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(info.data());
  ProcessSecurity p;
  if (!ZanAccountSid(ZanGetIdentityRecord(_ZR_EUSER)->Account, p.owner, sizeof p.owner) ||
      !ZanAccountSid(ZanGetIdentityRecord(_ZR_EGROUP)->Account, p.group, sizeof p.group)) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  std::vector<PSID> entries;
  bool owner_held = false, group_held = false;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    PSID g = groups->Groups[i].Sid;
    entries.push_back(g);
    owner_held = owner_held || EqualSid(g, p.owner);
    group_held = group_held || EqualSid(g, p.group);
  }
  if (!owner_held) entries.push_back(p.owner);
  if (!group_held) entries.push_back(p.group);
  size_t size = sizeof(ACL);
  for (PSID s : entries) size += offsetof(ACCESS_ALLOWED_ACE, SidStart) + GetLengthSid(s);
  p.acl.assign(size, 0);
  ACL* acl = reinterpret_cast<ACL*>(p.acl.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(size), ACL_REVISION)) {
    ZanSetErrnoFromLastError();
    return 0;
  }
  for (PSID s : entries) {
    if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, s)) {
      ZanSetErrnoFromLastError();
      return 0;
    }
  }
  if (!InitializeSecurityDescriptor(&p.descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    ZanSetErrnoFromLastError();
    return 0;
  }
  // Installed whole: the pointers go to the kept record's own buffers.
  ZanEnterSecurityCriticalSection();
  memcpy(g_process.owner, p.owner, sizeof p.owner);
  memcpy(g_process.group, p.group, sizeof p.group);
  g_process.acl = std::move(p.acl);
  g_process.descriptor = p.descriptor;
  g_process.descriptor.Owner = g_process.owner;
  g_process.descriptor.Group = g_process.group;
  SetSecurityDescriptorDacl(&g_process.descriptor, TRUE, reinterpret_cast<ACL*>(g_process.acl.data()), FALSE);
  g_process.built = true;
  ZanLeaveSecurityCriticalSection();
  return 1;
}

SECURITY_DESCRIPTOR* ZanProcessSecurityDescriptor() {
  ZanGetIdentityRecord(_ZR_RUSER);
  return g_process.built ? &g_process.descriptor : nullptr;
}

void ZanSetUnixSecurity(int on) {
  if (!g_unix_made) {
    InitializeSecurityDescriptor(&g_unix_descriptor, SECURITY_DESCRIPTOR_REVISION);
    g_unix_attributes = {sizeof(SECURITY_ATTRIBUTES), &g_unix_descriptor, FALSE};
    g_unix_made = true;
  }
  g_unix_on = on != 0;
}

int ZanMakeSecurityAttributes(int kind, SECURITY_ATTRIBUTES** attributes, ACL** acl) {
  *attributes = nullptr;
  if (acl) *acl = nullptr;
  if (kind == _ZR_DEFAULT_ACCESS) return 1;
  if (kind == _ZR_UNIX_ACCESS) {
    // Over the default descriptor that the creation mask builds; the caller
    // holds the security critical section while it uses it.
    ZanGetIdentityRecord(_ZR_RUSER);
    void* sd = g_unix_on ? ZanDefaultSecurityDescriptor() : nullptr;
    if (sd) g_unix_attributes.lpSecurityDescriptor = sd;
    *attributes = sd ? &g_unix_attributes : nullptr;
    return 1;
  }
  if (kind != _ZR_NO_ACCESS && kind != _ZR_FULL_ACCESS) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  // One block the caller frees: the attributes, the descriptor and, for no
  // access, an empty DACL.
  struct Block {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    ACL empty;
  };
  auto* b = static_cast<Block*>(calloc(1, sizeof(Block)));
  if (!b) {
    ZanSetErrno(ZAN_ENOMEM);
    return 0;
  }
  bool ok = InitializeSecurityDescriptor(&b->descriptor, SECURITY_DESCRIPTOR_REVISION);
  if (ok && kind == _ZR_NO_ACCESS) {
    ok = InitializeAcl(&b->empty, sizeof(ACL), ACL_REVISION) &&
         SetSecurityDescriptorDacl(&b->descriptor, TRUE, &b->empty, FALSE);
  } else if (ok) {
    ok = SetSecurityDescriptorDacl(&b->descriptor, TRUE, nullptr, FALSE);
  }
  if (!ok) {
    ZanSetErrnoFromLastError();
    free(b);
    return 0;
  }
  b->attributes = {sizeof(SECURITY_ATTRIBUTES), &b->descriptor, FALSE};
  *attributes = &b->attributes;
  if (acl && kind == _ZR_NO_ACCESS) *acl = &b->empty;
  return 1;
}

PSID ZanGetIslckGroupSid() {
  if (g_islck_known) return g_islck_sid;
  int local = ZanIsUserLocal();
  int slot = local ? 1 : 0;
  for (int round = 0; round < 2; ++round) {
    account record;
    _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
    memcpy(&record, &s->Accts[slot], sizeof record);
    ZanReleaseSharedMemoryAccess();
    if (record.Rid != 0xFFFFFFFFu && record.Name[0]) {
      authority group;
      if (!ZanMakeAccountFromRid(record.Rid, local, SidTypeGroup, &group) ||
          !ZanAccountSid(group, g_islck_sid, sizeof g_islck_sid))
        return nullptr;
      g_islck_known = true;
      return g_islck_sid;
    }
    if (round == 1) break;
    if (!local && strcmp(record.Name, "Already Looked") == 0) return nullptr;
    char name[64];
    if (local) {
      snprintf(name, sizeof name, "%s", kLockGroupName);
    } else {
      char dc[39];
      snprintf(name, sizeof name, "%s\\%s", ZanGetDCName(dc), kLockGroupName);
    }
    if (!ZanAddAcctAt(name, slot)) return nullptr;
  }
  return nullptr;
}

}  // namespace ostrel::zan
