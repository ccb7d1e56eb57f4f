// Security attributes and well-known SIDs.
#include "emulation/kernel/zan_secattr.h"

#include <cstdlib>
#include <mutex>

#include "emulation/kernel/zan_panic.h"
#include "platform/base/error.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr int kSidSlots = 12;

}  // namespace

PSID ZanQuerySid(int index) {
  static PSID sids[kSidSlots];
  static std::mutex lock;
  if (index < 0 || index > 2) return nullptr;
  std::lock_guard<std::mutex> g(lock);
  if (!sids[index]) {
    PSID sid = nullptr;
    bool ok = false;
    switch (index) {
      case 0:
        ok = AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
        break;
      case 1:
        ok = AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
        break;
      case 2:
        ok = AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                      0, 0, 0, 0, 0, 0, &sid);
        break;
    }
    if (ok) sids[index] = sid;
  }
  return sids[index];
}

int ZanCreateAllAccessSecAttr(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* descriptor) {
  PSID order[3] = {ZanQuerySid(0), ZanQuerySid(2), ZanQuerySid(1)};
  DWORD size = sizeof(ACL);
  for (PSID sid : order) {
    if (!sid) return 0;
    size += offsetof(ACCESS_ALLOWED_ACE, SidStart) + GetLengthSid(sid);
  }
  auto* dacl = static_cast<ACL*>(calloc(1, size));
  if (!dacl) return 0;
  bool ok = InitializeAcl(dacl, size, ACL_REVISION);
  for (PSID sid : order) ok = ok && AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, sid);
  ok = ok && InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
       SetSecurityDescriptorDacl(descriptor, TRUE, dacl, FALSE);
  if (!ok) {
    free(dacl);
    return 0;
  }
  attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
  attributes->lpSecurityDescriptor = descriptor;
  attributes->bInheritHandle = FALSE;
  return 1;
}

int unsecure_current_process() {
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return 0;
  if (!SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE)) return 0;
  return SetKernelObjectSecurity(GetCurrentProcess(), DACL_SECURITY_INFORMATION, &sd) ? 1 : 0;
}

void ZanInitSecAttr(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* descriptor) {
  if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION))
    panic("InitializeSecurityDescriptor Failed %d\n", static_cast<int>(GetLastError()));
  if (!SetSecurityDescriptorDacl(descriptor, TRUE, nullptr, FALSE))
    panic("SetSecurityDescriptorDacl failed %d\n", static_cast<int>(GetLastError()));
  attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
  attributes->lpSecurityDescriptor = descriptor;
  attributes->bInheritHandle = FALSE;
}

}  // namespace ostrel::zan
