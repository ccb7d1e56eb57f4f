// Permission groups at start-up of the kernel service.
#include "emulation/kernel/zk_permgroups.h"

#include <cstring>
#include <string>

#include "emulation/kernel/zan_account.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zan_text.h"
#include "platform/security/netapi.h"
#include "platform/sync/sync.h"

namespace ostrel::zan {
namespace {

std::u16string wide(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

}  // namespace

int BroadCastForDCname() {
  BYTE* buffer = nullptr;
  if (NetGetDCName(nullptr, nullptr, &buffer) != NERR_Success) return 0;
  char name[kZanTextBuffer];
  Zanwtoa(reinterpret_cast<const WCHAR*>(buffer), name);
  NetApiBufferFree(buffer);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  snprintf(s->DCname, sizeof s->DCname, "%.38s", name);  // the header keeps 38 characters
  return 1;
}

DWORD AddLocalGroup(const char* name) {
  std::u16string w = wide(name);
  LOCALGROUP_INFO_0 info = {w.data()};
  return NetLocalGroupAdd(nullptr, 0, reinterpret_cast<BYTE*>(&info), nullptr);
}

// No window of class "Progman" exists here, so no change notice is sent.
DWORD AddGlobalGroup(const char* server, const char* name) {
  std::u16string s = wide(server ? server : ""), w = wide(name);
  GROUP_INFO_0 info = {w.data()};
  return NetGroupAdd(s.empty() ? nullptr : s.c_str(), 0, reinterpret_cast<BYTE*>(&info), nullptr);
}

void CreatePermissionGroups() {
  // Errors are ignored: an existing group is fine, an unknown one shows up
  // later as a failed lookup.
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  AddLocalGroup(kLockGroupName);
  if (s->DCname[0]) AddGlobalGroup(s->DCname, kLockGroupName);
  ZanReleaseSharedMemoryAccess();
}

void CachePermissionGroups() {
  ZanAddAcctAt(kLockGroupName, 1);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (s->DCname[0]) {
    std::string composed(strlen(s->DCname) + strlen(kLockGroupName) + 2, '\0');
    ZanParseAccount(s->DCname, kLockGroupName, composed.data());
    ZanAddAcctAt(composed.c_str(), 0);
  }
}

}  // namespace ostrel::zan
