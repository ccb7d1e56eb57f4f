// Security records: SIDs, access-control lists of allow entries and
// security descriptors, in the platform's documented binary forms. They are
// built, checked and kept; kernel objects do not enforce them (what guards
// the objects of a drive root is that their backing is the owner's only),
// except that a section made with a DACL reaches other users only within
// what it grants them (sync_broker.h).
// Also account-name lookup over the host's user and group databases.
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_SERVICE_RID = 6;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD SECURITY_NT_NON_UNIQUE = 21;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

// A SID: 8 bytes of header, then SubAuthorityCount sub-authorities.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
void* FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD size, PSID destination, PSID source);
BYTE* GetSidSubAuthorityCount(PSID sid);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
SID_IDENTIFIER_AUTHORITY* GetSidIdentifierAuthority(PSID sid);

// Access-control lists: a header, then entries packed behind it.
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;  // the SID begins here
};
constexpr DWORD ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;

BOOL InitializeAcl(ACL* acl, DWORD size, DWORD revision);
// Appends an allow entry; ERROR_ALLOTTED_SPACE_EXCEEDED when it does not fit.
BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid);
BOOL GetAce(ACL* acl, DWORD index, void** ace);
BOOL IsValidAcl(ACL* acl);

// Security descriptors (absolute form).
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  ACL* Sacl;
  ACL* Dacl;
};
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;
constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;

constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
constexpr DWORD ERROR_NONE_MAPPED = 1332;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

BOOL InitializeSecurityDescriptor(void* descriptor, DWORD revision);
// present FALSE: no DACL; present TRUE with dacl null: a null DACL.
BOOL SetSecurityDescriptorDacl(void* descriptor, BOOL present, ACL* dacl, BOOL defaulted);
BOOL GetSecurityDescriptorDacl(void* descriptor, BOOL* present, ACL** dacl, BOOL* defaulted);
BOOL IsValidSecurityDescriptor(void* descriptor);
// Checks the handle and the descriptor; the descriptor is not enforced.
BOOL SetKernelObjectSecurity(HANDLE handle, DWORD information, void* descriptor);

enum SID_NAME_USE : int {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
};

// Looks up an account of this computer (system null, empty or this
// computer's name; any other system is unreachable): "Everyone" (S-1-1-0),
// "SYSTEM" (S-1-5-18), "Administrators" (S-1-5-32-544, domain "BUILTIN"),
// and the host's users and groups, which belong to this computer's domain
// (S-1-5-21-a-b-c-RID with a, b, c from the computer name; RID 1000 + 2 x uid
// for a user, 1001 + 2 x gid for a group; root is the Administrator, RID 500). A name may carry the domain
// before a backslash. Buffers too small give ERROR_INSUFFICIENT_BUFFER with
// the sizes needed.
// "Administrator" is the root account (uid 0) unless the host has a user of
// that name. Names that are none of these are then looked for among the
// store's accounts and global groups of this computer (platform/security/netapi.h),
// then of this host's domain and the domains it trusts. A system naming a
// domain's controller ("\\NAME", which must answer, else
// RPC_S_SERVER_UNAVAILABLE), or a name with a domain of the store in front,
// finds that domain's accounts and global groups.
BOOL LookupAccountNameA(const char* system, const char* name, PSID sid, DWORD* sid_size, char* domain,
                        DWORD* domain_size, SID_NAME_USE* use);
// The reverse lookup, over the same accounts, "SERVICE" (S-1-5-6, domain
// "NT AUTHORITY", the identity of the system accounts) and the account
// stand-in's domains (platform/security/netapi.h): a domain's SID gives the domain
// (SidTypeDomain), its SID and a RID an account (SidTypeUser) or global
// group (SidTypeGroup) of it; this computer's SID and a RID its own
// accounts and groups in the store, then the host's users and groups (a
// user's name is what getpwuid gives). Unknown SIDs give ERROR_NONE_MAPPED;
// sizes as in LookupAccountNameA (characters, the terminating NUL counted
// only when they are too small). RID 500 of this computer is the
// Administrator, the host's root user; RID 513 of a domain whose store
// names no group of that RID is its "Domain Users" (SidTypeGroup).
BOOL LookupAccountSidA(const char* system, PSID sid, char* name, DWORD* name_size, char* domain, DWORD* domain_size,
                       SID_NAME_USE* use);
// The sub-authorities of this computer's domain SID (21, a, b, c), drawn
// from its name.
std::vector<DWORD> computer_domain_authorities();
// The same for a computer name already asked.
std::vector<DWORD> computer_domain_authorities_of(const std::string& computer);
// The RID of this computer's account that stands for a host user: root is
// the Administrator (500), as every other account that names root (its
// files' owner, its lookup by name, its user information) must agree;
// any other user 1000 + 2 x uid.
DWORD host_user_rid(unsigned uid);
// The host user a RID of this computer stands for: 500 and 1000 (the form
// that stood for root before and may still be in stored descriptors) are
// root, another even RID from 1000 (rid - 1000) / 2. False for any other RID.
bool host_uid_of_rid(DWORD rid, unsigned* uid);
// The account SID of a host user (this computer's domain SID and
// host_user_rid) into sid; false with the size needed in *size when it
// does not fit.
bool host_user_sid(unsigned uid, PSID sid, DWORD* size);
// The same for a host group (RID 1001 + 2 x gid).
bool host_group_sid(unsigned gid, PSID sid, DWORD* size);
// The host id a SID stands for: LocalSystem is uid 0, Administrators gid
// 0, an account of this computer's domain SID that stands for a host user
// or group its uid or gid (*group says which). False with ERROR_NONE_MAPPED
// for any other SID (a domain's account has no host ids).
bool host_ids_of_sid(PSID sid, unsigned* id, bool* group);

// Deny entries, entry flags and the owner and group of a descriptor.
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 2;
constexpr BYTE SYSTEM_ALARM_ACE_TYPE = 3;
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;  // the same layout
constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x4;
constexpr BYTE INHERIT_ONLY_ACE = 0x8;
constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
constexpr WORD SE_SELF_RELATIVE = 0x8000;
// Appends an allow entry with entry flags (the inheritance bits).
BOOL AddAccessAllowedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
// Appends a deny entry.
BOOL AddAccessDeniedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessDeniedAceEx(ACL* acl, DWORD revision, DWORD flags, DWORD mask, PSID sid);
// Appends an audit entry for successful and failed uses of mask.
constexpr BYTE SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
constexpr BYTE FAILED_ACCESS_ACE_FLAG = 0x80;
BOOL AddAuditAccessAce(ACL* acl, DWORD revision, DWORD mask, PSID sid, BOOL audit_success, BOOL audit_failure);
// The descriptor keeps the pointers it is given; a null SID clears the
// owner or group.
BOOL SetSecurityDescriptorOwner(void* descriptor, PSID owner, BOOL defaulted);
BOOL GetSecurityDescriptorOwner(void* descriptor, PSID* owner, BOOL* defaulted);
BOOL SetSecurityDescriptorGroup(void* descriptor, PSID group, BOOL defaulted);
BOOL GetSecurityDescriptorGroup(void* descriptor, PSID* group, BOOL* defaulted);

}  // namespace ostrel
