// Permission bits over access lists: what the runtime's modules call of
// each other (the exports are in include/zan.h).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/base/types.h"

namespace ostrel::zan {

// zan_mode.cc
// The NT rights of one class (0 owner, 1 group, 2 others) of a mode word,
// and the class's mode bits of an access mask.
DWORD ZanModeToAccessClass(uint32_t mode, int cls);
uint32_t ZanAccessToModeClass(DWORD mask, int cls);
// The caller's descriptor: owner its user, group its effective group, and
// an allow entry for each of its identities (user, groups, Everyone,
// Administrators for root). The identity is the process's current host
// one (effective uid and gid, supplementary groups); empty with the last
// error set when it cannot be made.
std::vector<BYTE> ZanCallerSecurityDescriptor();
// The SID of the group whose allow entry marks a file for mandatory
// locking ("ZR_S_ISLCK"), or null when there is none.
void* ZanIslckSid();
// ZanSecurityToMode, and with shown the mode that stat shows: the entries
// of LocalSystem and Administrators (root's power over every file) count
// only where one of them is the file's owner or group.
int ZanSecurityToModeOf(void* caller_sd, void* file_sd, int* mode, void* owner_record, void* group_record,
                        void* world_record, bool shown);

// zan_access.cc
// The process's default descriptor for new objects (null when the
// runtime's security attributes are off or it could not be built). It is
// rebuilt when the creation mask changes: a creating call holds the
// security critical section from setting its creation mask until it has
// restored it, and uses the descriptor only inside.
void* ZanDefaultSecurityDescriptor();
// Whether the volume of a Win32 path keeps security (NTFS): on any other a
// file has no descriptor, and every right is granted to every caller.
bool ZanVolumeKeepsSecurity(const char* win32path);

}  // namespace ostrel::zan
