// access, the file-creation mask and the process's default descriptor for
// what it creates.
//
// The creation masks: one access mask per identity (real user, real group,
// others, effective user, effective group), set from a creation mode less
// the umask; the default descriptor is rebuilt from them after each change,
// inside the security critical section.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/files/fileinfo.h"
#include "platform/files/filesec.h"
#include "platform/process/exception.h"
#include "platform/process/memory.h"
#include "platform/security/security.h"
#include "platform/files/volume.h"

namespace ostrel::zan {

// The file types live in the descriptor layer; a build of this file without
// it (the unit tests) has no types, and every path is a disk path.
[[gnu::weak]] int ZanFindFileTypeForPath(const char* path);
[[gnu::weak]] const ZanFileTypeOperationsEx* ZanFileTypeRecord(int type);

namespace {

constexpr size_t kPathLimit = 260;
constexpr int kSuffixedSearching = 5;
constexpr int kSecurityAttributes = 6;
constexpr int kNtfs = 3;

// Identity kinds, in the order of their records.
enum { kRealUser, kRealGroup, kOthers, kEffectiveUser, kEffectiveGroup, kKinds };

DWORD g_masks[kKinds];
std::vector<BYTE> g_default;  // the default descriptor, laid out
bool g_default_built = false;

std::vector<BYTE> sid_of(bool user, unsigned id) { return user ? file_owner_sid(id) : file_group_sid(id); }

// Whether the path is readable through its end or for kPathLimit bytes.
bool path_readable(const char* path) {
  if (!path) return false;
  for (size_t i = 0; i < kPathLimit; ++i) {
    if ((i == 0 || (reinterpret_cast<uintptr_t>(path + i) & 4095) == 0) && IsBadReadPtr(path + i, 1)) return false;
    if (path[i] == '\0') return true;
  }
  return true;
}

// The mode bits that access's request word asks for.
uint32_t requested_bits(int amode) {
  uint32_t bits = 0;
  if (amode & 4) bits |= 0444;
  if (amode & 2) bits |= 0222;
  if (amode & 1) bits |= 0111;
  if (amode & 0x40) bits |= 0x1240000;
  if (amode & 0x20) bits |= 0x920000;
  if (amode & 0x10) bits |= 0x490000;
  return bits;
}

// Others, then group, then owner: a class passes when it is granted every
// bit it is asked for.
bool class_access(uint32_t requested, uint32_t granted) {
  static constexpr uint32_t kAll[3] = {0x70007, 0x380038, 0x1c001c0};
  for (uint32_t all : kAll) {
    uint32_t asked = requested & all;
    if ((granted & asked) == asked) return true;
  }
  return false;
}

// The type that claims the path, -1 for a disk path.
int claiming_type(const char* path) {
  if (!ZanFindFileTypeForPath || !ZanFileTypeRecord) return -1;
  return ZanFindFileTypeForPath(path);
}

}  // namespace

bool ZanVolumeKeepsSecurity(const char* win32path) { return ZanGetFileSystemKind(win32path) == kNtfs; }

void* ZanDefaultSecurityDescriptor() {
  if (!ZanConfValue(kSecurityAttributes)) return nullptr;
  // First use: the masks of the umask that start-up read.
  if (!g_default_built) ZanSetCreationMask(0777);
  ZanEnterSecurityCriticalSection();
  void* sd = g_default.empty() ? nullptr : g_default.data();
  ZanLeaveSecurityCriticalSection();
  return sd;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanGetUmaskValue(void) {
  ZanEnterSecurityCriticalSection();
  int value = g_umask;
  if (g_slot >= 0) value = static_cast<int>(ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].ZanUmask);
  ZanLeaveSecurityCriticalSection();
  return value;
}

void ZanSetUmaskValue(int mask) {
  ZanEnterSecurityCriticalSection();
  g_umask = mask;
  if (g_slot >= 0) ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].ZanUmask = static_cast<uint32_t>(mask);
  ZanLeaveSecurityCriticalSection();
}

int ZanSetCreationMask(int mode) {
  int mask = ZanGetUmaskValue();
  if (!ZanConfValue(kSecurityAttributes)) return mask;
  uint32_t m = static_cast<uint32_t>(mode) & ~static_cast<uint32_t>(mask);
  // Who may write may also delete and change the permissions and owner.
  if (m & 0200) m |= 0x1c00000;
  if (m & 020) m |= 0x380000;
  if (m & 02) m |= 0x70000;
  ZanEnterSecurityCriticalSection();
  g_masks[kRealUser] = g_masks[kEffectiveUser] = ZanModeToAccessClass(m, 0);
  g_masks[kRealGroup] = g_masks[kEffectiveGroup] = ZanModeToAccessClass(m, 1);
  g_masks[kOthers] = ZanModeToAccessClass(m, 2);
  ZanRefreshDefaultSecurity();
  ZanLeaveSecurityCriticalSection();
  return mask;
}

mode_t zan_umask(mode_t mask) {
  int old = ZanGetUmaskValue();
  // The mask is kept as given, also bits beyond 0777.
  ZanSetUmaskValue(static_cast<int>(mask));
  umask(mask & 0777);
  ZanSetCreationMask(0777);
  return static_cast<mode_t>(old);
}

int ZanBuildDefaultSecurity(int inheritable) {
  // Entries: real user, real group, others; the effective ids where they
  // differ; root's token user; Administrators.
  unsigned ruid = static_cast<unsigned>(getuid()), euid = static_cast<unsigned>(geteuid());
  unsigned rgid = static_cast<unsigned>(getgid()), egid = static_cast<unsigned>(getegid());
  std::vector<std::pair<std::vector<BYTE>, DWORD>> entries;
  auto add = [&entries](std::vector<BYTE> sid, DWORD mask) {
    if (sid.empty()) return false;
    for (const auto& e : entries)
      if (e.first == sid) return true;
    entries.emplace_back(std::move(sid), mask);
    return true;
  };
  static const std::vector<BYTE> kWorld = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  static const std::vector<BYTE> kAdmins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  static const std::vector<BYTE> kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  std::vector<BYTE> owner = sid_of(true, ruid), group = sid_of(false, rgid);
  bool ok = add(owner, g_masks[kRealUser]) && add(group, g_masks[kRealGroup]) && add(kWorld, g_masks[kOthers]);
  if (ok && euid != ruid && g_masks[kEffectiveUser]) ok = add(sid_of(true, euid), g_masks[kEffectiveUser]);
  if (ok && egid != rgid && g_masks[kEffectiveGroup]) ok = add(sid_of(false, egid), g_masks[kEffectiveGroup]);
  if (ok && ruid == 0) add(kSystem, g_masks[kRealUser]);
  if (ok) add(kAdmins, 0x1f01bf);
  if (!ok) {
    SetLastError(ERROR_INVALID_SID);
    ZanSetErrnoFromLastError();
    return 0;
  }
  FileSecurity parts;
  parts.owner = owner;
  parts.group = group;
  parts.dacl_present = true;
  size_t size = sizeof(ACL);
  for (const auto& e : entries) size += (12 + e.first.size()) * (inheritable ? 2 : 1);
  parts.dacl.resize(size);
  auto* acl = reinterpret_cast<ACL*>(parts.dacl.data());
  InitializeAcl(acl, static_cast<DWORD>(size), ACL_REVISION);
  for (const auto& [sid, mask] : entries) {
    if (!mask) continue;
    PSID s = const_cast<BYTE*>(sid.data());
    if (!AddAccessAllowedAce(acl, ACL_REVISION, mask, s) ||
        (inheritable &&
         !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, mask, s))) {
      ZanSetErrnoFromLastError();
      return 0;
    }
  }
  std::vector<BYTE> built(file_security_layout(parts, 7, nullptr, 0));
  file_security_layout(parts, 7, built.data(), static_cast<DWORD>(built.size()));
  g_default.swap(built);
  g_default_built = true;
  return 1;
}

int ZanRefreshDefaultSecurity(void) { return ZanBuildDefaultSecurity(0); }

void* ZanGetFileSecurity(const char* win32path) {
  DWORD need = 0;
  if (GetFileSecurityA(win32path, 7, nullptr, 0, &need) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return nullptr;
  void* buffer = ZanMalloc(need);
  if (!buffer) return nullptr;
  if (!GetFileSecurityA(win32path, 7, buffer, need, &need)) {
    DWORD error = GetLastError();
    ZanFree(buffer);
    SetLastError(error);
    return nullptr;
  }
  return buffer;
}

unsigned long ZanGetFileAttributes(const char* win32path) {
  std::string path = win32path ? win32path : "";
  if (!path.empty() && path.back() == '\\') {
    path.pop_back();
    // A drive root ("D:\") has no other separator: ask it as it is.
    if (path.find('\\') == std::string::npos) return GetFileAttributesA(win32path);
  }
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0xFFFFFFFFul;
  FindClose(find);
  return data.dwFileAttributes;
}

int ZanHasMandatoryLockMark(const char* win32path) {
  void* mark = ZanIslckSid();
  if (!mark) return 0;
  void* sd = ZanGetFileSecurity(win32path);
  if (!sd) return 0;
  BOOL present = FALSE, defaulted = FALSE;
  ACL* dacl = nullptr;
  int found = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl &&
              ZanFindAceIndex(dacl, mark, ACCESS_ALLOWED_ACE_TYPE) > 0;
  ZanFree(sd);
  return found;
}

int zan_access(const char* path, int amode) {
  if (!path_readable(path)) return fail(ZAN_EFAULT);
  // A path that a file type claims is that type's to answer.
  int type = claiming_type(path);
  if (type >= 0) {
    const ZanFileTypeOperationsEx* ops = ZanFileTypeRecord(type);
    auto op = ops ? ops->access : nullptr;
    if (!op || IsBadCodePtr(reinterpret_cast<const void*>(op))) return fail(ZAN_EINVAL);
    return op(path, amode);
  }
  char win32[kPathLimit + 40];
  if (!ZanPathToWin32(path, win32, 1)) return -1;
  unsigned long attributes = ZanGetFileAttributes(win32);
  if (attributes == 0xFFFFFFFFul && amode == 1 && ZanConfValue(kSuffixedSearching) &&
      strlen(win32) + 4 < sizeof win32) {
    strcat(win32, ".exe");
    attributes = ZanGetFileAttributes(win32);
  }
  if (attributes == 0xFFFFFFFFul) {
    ZanSetErrnoFromLastError();
    return -1;
  }
  if (amode == 0) return 0;
  uint32_t requested = requested_bits(amode);
  int granted = 0x1ff01ff;
  // Only a volume that keeps no security grants every request; a
  // descriptor that cannot be read refuses them.
  if (ZanVolumeKeepsSecurity(win32)) {
    void* sd = ZanGetFileSecurity(win32);
    if (!sd) return fail(ZAN_EACCES);
    std::vector<BYTE> caller = ZanCallerSecurityDescriptor();
    if (caller.empty()) {
      ZanFree(sd);
      ZanSetErrnoFromLastError();
      return -1;
    }
    granted = static_cast<int>(requested);
    int ok = ZanSecurityToMode(caller.data(), sd, &granted, nullptr, nullptr, nullptr);
    ZanFree(sd);
    if (!ok) return fail(ZAN_EACCES);
  }
  granted = ZanReadOnlyMode(attributes, granted);
  return class_access(requested, static_cast<uint32_t>(granted)) ? 0 : fail(ZAN_EACCES);
}

}  // extern "C"
