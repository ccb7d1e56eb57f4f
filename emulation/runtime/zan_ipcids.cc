// What the IPC calls take from the rest of the runtime: the caller's ids,
// the information calls' caller name and the check of a caller's buffer.
//
// The ids are the runtime's own getuid, geteuid, getgid and getegid, so
// that a setuid is seen by the next call. While the runtime has not got
// them yet (the references are weak), the process's own ids stand in.
// So with the host user of an id (the same number until then), with the
// wait for the runtime's identities, which the segment calls make before
// they touch their table, and with the creation mode and the UNIX-access
// attributes of a new segment's section (none until the runtime has them).
#include <unistd.h>

#include <cstring>

#include "emulation/kernel/zan_panic.h"
#include "emulation/runtime/zan_ipcrec.h"
#include "platform/process/memcheck.h"
#include "platform/security/security.h"

extern "C" {
unsigned int zan_getuid(void) __attribute__((weak));
unsigned int zan_geteuid(void) __attribute__((weak));
unsigned int zan_getgid(void) __attribute__((weak));
unsigned int zan_getegid(void) __attribute__((weak));
int ZanSetCreationMask(int mode) __attribute__((weak));
}

namespace ostrel::zan {

int ZanWaitForSecurityThread() __attribute__((weak));
int ZanMakeSecurityAttributes(int kind, SECURITY_ATTRIBUTES** attributes, ACL** acl) __attribute__((weak));
bool ZanHostUserOfId(uint32_t id, unsigned* host_uid) __attribute__((weak));

namespace {
constexpr int kUnixAccess = 3;  // the attributes of the process's ids and creation mode
}  // namespace

SECURITY_ATTRIBUTES* ZanIpcCreationAttributes(int mode) {
  if (!ZanSetCreationMask || !ZanMakeSecurityAttributes) return nullptr;
  ZanSetCreationMask(mode & 0777);
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (!ZanMakeSecurityAttributes(kUnixAccess, &attributes, nullptr)) attributes = nullptr;
  return attributes;
}

void ZanIpcCreationDone() {
  if (ZanSetCreationMask) ZanSetCreationMask(0777);
}

void ZanIpcWaitForSecurity() {
  if (ZanWaitForSecurityThread && !ZanWaitForSecurityThread()) panic("Security thread did not initialise correctly");
}

bool ZanIpcHostUser(uint32_t uid, unsigned* host_uid) {
  if (ZanHostUserOfId) return ZanHostUserOfId(uid, host_uid);
  *host_uid = uid;
  return true;
}

ZanIpcIds ZanIpcEffectiveIds() {
  return ZanIpcIds{zan_geteuid ? zan_geteuid() : static_cast<uint32_t>(geteuid()),
                   zan_getegid ? zan_getegid() : static_cast<uint32_t>(getegid())};
}

ZanIpcIds ZanIpcRealIds() {
  return ZanIpcIds{zan_getuid ? zan_getuid() : static_cast<uint32_t>(getuid()),
                   zan_getgid ? zan_getgid() : static_cast<uint32_t>(getgid())};
}

void ZanSetIpcPermRecord(ZanIpcPermRecord* p, uint32_t uid, uint32_t gid, uint32_t cuid, uint32_t cgid,
                         uint32_t mode, uint32_t seq, uint32_t key) {
  p->uid = uid;
  p->gid = gid;
  p->cuid = cuid;
  p->cgid = cgid;
  p->mode = mode;
  p->seq = seq;
  p->key = static_cast<int32_t>(key);
}

bool ZanIpcCallerAllowed(const char* caller) { return !caller || strcmp(caller, "QLTV") == 0; }

bool ZanIpcRangeUsable(const void* address, size_t size, bool write) {
  if (size == 0) return true;
  auto start = reinterpret_cast<uintptr_t>(address);
  if (!address || start + size < start) return false;
  const uintptr_t page = 4096;
  uintptr_t last = start + size - 1;
  // The first byte, then one in every following page, then the last.
  for (uintptr_t at = start;; at = (at | (page - 1)) + 1 > last ? last : (at | (page - 1)) + 1) {
    auto* p = reinterpret_cast<uint8_t*>(at);
    uint8_t byte = 0;
    if (!CopyMemoryChecked(&byte, p, 1)) return false;
    // The byte read is written back: the caller's buffer is about to be
    // written anyway.
    if (write && !CopyMemoryChecked(p, &byte, 1)) return false;
    if (at == last) return true;
  }
}

}  // namespace ostrel::zan
