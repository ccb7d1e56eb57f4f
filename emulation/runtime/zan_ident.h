// Users and identities: the emulated id scheme over account SIDs, the
// account table of the shared section, the process's five identity
// records and the calls of the runtime that read and change them.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_layout.h"
#include "platform/files/filesec.h"
#include "platform/security/security.h"
#include "platform/base/types.h"

namespace ostrel::zan {

// An id with this bit names an account of this computer; an account whose
// last sub-authority is 0 gets only the other bit.
constexpr uint32_t kIdLocalBit = 1u << 28;
constexpr uint32_t kIdZeroRid = 1u << 29;
constexpr int kMaxAccounts = kIdEntries;

enum ZAN_ENTITY_TYPE { _ZR_RUSER = 0, _ZR_RGROUP = 1, _ZR_OTHERS = 2, _ZR_EUSER = 3, _ZR_EGROUP = 4 };
enum ZAN_SECATTR_TYPE { _ZR_NO_ACCESS = 0, _ZR_FULL_ACCESS = 1, _ZR_DEFAULT_ACCESS = 2, _ZR_UNIX_ACCESS = 3 };
enum ZAN_FIND_KIND { kFindByName = 1, kFindBySid = 2, kFindById = 3 };

// An identity record: the access mask the creation mask gives the entity,
// then its account.
struct ZanIdentityRecord {
  uint32_t AccessMask;
  authority Account;
};

// zan_accounts.cc: the account table and the lookups that fill it. Each
// takes a record and fills it; 1 found, 0 not (a failed lookup leaves
// errno from the Win32 error, a full table EINVAL).
void ZanClearAccountRecord(authority* record);
int ZanFindAccount(int kind, authority* record);
int ZanAddAccount(authority* record);
// The id an account gets (without the table).
uint32_t ZanAccountId(const authority& record);
int ZanLookupAccountByName(const char* name, authority* record);
// The account of a name that is of the kind asked for: a user (user true)
// or a group; where a user and a host group share the name, the one of
// that kind. Another kind only gives EINVAL.
int ZanLookupAccountByNameOfKind(const char* name, bool user, authority* record);
int ZanLookupAccountBySid(PSID sid, authority* record);
int ZanMakeAccountFromRid(uint32_t rid, int local, int type, authority* record);
// The SID of a record into sid (room for 5 sub-authorities: 28 bytes).
bool ZanAccountSid(const authority& record, PSID sid, DWORD size);
uint32_t ZanAccountRid(const authority& record);
// The RID of the token user and of the token's primary group (for the
// lookup of id 0), from zan_ident.cc.
uint32_t ZanTokenUserRid();
uint32_t ZanTokenGroupRid();
// A copy of DCname from the shared section into out (39 bytes).
char* ZanGetDCName(char* out);

// zan_ident.cc: the identity records. The start names what they are built
// from; the first caller that needs them (the start before main at the
// latest) builds them, on its own thread, once.
int ZanInitSecurityMutex();
void ZanStartSecurityThread(int inherit, int creation_mask);
int ZanWaitForSecurityThread();
ZanIdentityRecord* ZanGetIdentityRecord(int entity);
// Who the runtime's access decisions are made for: the effective user and
// group of the records, as the set-id calls left them, and the process's
// supplementary groups (after a drop through the runtime, the new user's
// own); the host group id of the effective group in *group. Records that
// stand for no host user or group leave the host's identity.
bool ZanAccessIdentity(AccessIdentity* who, unsigned* group);
void ZanGetProcessIds(Process_Security_Information* ids);
void ZanSetProcessIds(const Process_Security_Information& ids);
int ZanIsUserLocal();
// The host user that the user id stands for (root's id: 0); false for an
// id without an account, or one of an account that is no host user.
bool ZanHostUserOfId(uint32_t id, unsigned* host_uid);
void ZanResetProcessToken();
// The process token opened for query (cached); null on failure.
HANDLE ZanProcessToken();
// The process security descriptor built from the token and the effective
// identities (rebuilt after every change of ids); null when it could not
// be built (errno set).
SECURITY_DESCRIPTOR* ZanProcessSecurityDescriptor();
int ZanRebuildProcessSecurity();

// zan_secdesc.cc: attributes for new objects, the
// mandatory-locking group.
int ZanMakeSecurityAttributes(int kind, SECURITY_ATTRIBUTES** attributes, ACL** acl);
void ZanSetUnixSecurity(int on);
PSID ZanGetIslckGroupSid();

// zan_sam.cc: the account database's password check. ZanSamOpenUser finds
// the user account of a RID on this computer (passes bit 2) or in the
// domain (bit 4) and gives its SID (room for 28 bytes) in place of a
// handle: 2 or 4 for where it was found, 0 for nowhere.
int ZanSamValidatePassword(uint32_t rid, const char* password);
int ZanSamOpenUser(uint32_t rid, int passes, PSID user);
int ZanReadWinlogonValue(const char* name, char* out);

}  // namespace ostrel::zan
