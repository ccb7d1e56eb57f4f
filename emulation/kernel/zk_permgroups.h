// The permission group "ZR_S_ISLCK" of mandatory record locking: made on
// this computer and, when it belongs to a domain, at the domain's
// controller, and recorded in the shared header's Accts.
#pragma once

#include "platform/base/types.h"

namespace ostrel::zan {

constexpr const char* kLockGroupName = "ZR_S_ISLCK";

int BroadCastForDCname();
DWORD AddLocalGroup(const char* name);
DWORD AddGlobalGroup(const char* server, const char* name);
void CreatePermissionGroups();
void CachePermissionGroups();

}  // namespace ostrel::zan
