#include "platform/security/station.h"

#include "platform/base/error.h"
#include "platform/base/system.h"

namespace ostrel {
namespace {

// The one station a process sees.
HWINSTA const kProcessStation = reinterpret_cast<HWINSTA>(static_cast<uintptr_t>(0x57535441u));  // "WSTA"

}  // namespace

HWINSTA GetProcessWindowStation() {
  if (platform_should_fail("GetProcessWindowStation")) return nullptr;
  return kProcessStation;
}

BOOL GetUserObjectInformationA(HANDLE object, int index, void* info, DWORD length, DWORD* needed) {
  if (platform_should_fail("GetUserObjectInformationA")) return FALSE;
  if (object != kProcessStation) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (index != UOI_FLAGS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (needed) *needed = sizeof(USEROBJECTFLAGS);
  if (!info || length < sizeof(USEROBJECTFLAGS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  char name[2];
  SetLastError(0);
  bool service = GetEnvironmentVariableA("OSTREL_SERVICE_NAME", name, sizeof name) != 0 ||
                 GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  auto* flags = static_cast<USEROBJECTFLAGS*>(info);
  flags->fInherit = FALSE;
  flags->fReserved = FALSE;
  flags->dwFlags = service ? 0 : WSF_VISIBLE;
  return TRUE;
}

}  // namespace ostrel
