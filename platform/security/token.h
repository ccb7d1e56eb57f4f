// Access tokens: the identity a process runs under, its privileges, acting
// for another user and starting a program as that user.
//
// A process's token user is its real uid: root is LocalSystem (S-1-5-18),
// the system accounts (uid 1 to 999) are the SERVICE identity (S-1-5-6), and
// any other uid is that host user's account SID (as LookupAccountNameA gives
// it). Privileges: the shutdown and the debug privilege, which only a root
// process may enable, each for the whole process. The token of another
// user's process opens only while the debug privilege is enabled.
//
// Impersonation acts for the token's user in file access (the thread's file
// system ids), until RevertToSelf.
//
// A logon's token (LogonUserA, platform/security/logon.h) carries the SID of an
// account of the account stand-in, which has no ids on this host: it is
// read with GetTokenInformation and closed; acting with it (privileges,
// impersonation, starting a program) gives ERROR_ACCESS_DENIED.
#pragma once

#include <vector>

#include "platform/process/process.h"
#include "platform/security/security.h"
#include "platform/base/types.h"

namespace ostrel {

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
// The token user: the record, then the SID it points at.
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
// The token's groups: the count, the records, then the SIDs they point at.
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
// The group that new objects get as theirs: the pointer, then the SID.
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};

enum TOKEN_INFORMATION_CLASS : int {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrimaryGroup = 5,
};
constexpr DWORD SE_GROUP_MANDATORY = 0x1u;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x2u;
constexpr DWORD SE_GROUP_ENABLED = 0x4u;
constexpr DWORD ERROR_INVALID_PRIMARY_GROUP = 1308;

constexpr DWORD TOKEN_DUPLICATE = 0x0002u;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004u;
constexpr DWORD TOKEN_QUERY = 0x0008u;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020u;
constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040u;
constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080u;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FFu;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002u;
constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";
constexpr const char* SE_DEBUG_NAME = "SeDebugPrivilege";
constexpr DWORD SE_SHUTDOWN_PRIVILEGE = 19;
constexpr DWORD SE_DEBUG_PRIVILEGE = 20;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_NO_TOKEN = 1008;

// process: GetCurrentProcess() or a handle from OpenProcess.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// system must be null or empty.
BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid);
// Only the calling process's own token. Succeeds with the last error
// ERROR_SUCCESS when every named privilege was set, or with
// ERROR_NOT_ALL_ASSIGNED when the process may not hold one.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* state, DWORD length,
                           TOKEN_PRIVILEGES* previous, DWORD* return_length);
// TokenUser, TokenGroups and TokenPrimaryGroup; a buffer too small gives
// ERROR_INSUFFICIENT_BUFFER with the size needed in *return_length.
// A process's groups: Everyone, its host groups (the primary one first,
// then the supplementary ones of this process, or the primary one only for
// another process) and Administrators when its real uid is root. Its
// primary group: its host primary group, unless SetTokenInformation named
// another. A logon's token holds Everyone and has its domain's "Domain
// Users" (RID 513) as primary group.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD size,
                         DWORD* return_length);
// TokenPrimaryGroup only, of this process's own token opened with
// TOKEN_ADJUST_DEFAULT (else ERROR_ACCESS_DENIED): the group must be one
// of the token's groups (else ERROR_INVALID_PRIMARY_GROUP). It holds for
// every token of this process opened afterwards; the host ids stay.
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* information, DWORD size);
// The name of this process's token user (its real uid's account, as
// LookupAccountSidA names it). *size counts the terminating zero; a buffer
// too small gives ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL GetUserNameA(char* buffer, DWORD* size);
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();
// The command line is split into words as CreateProcessA splits it; the
// program (application, else the first word) is a system path, mapped under
// the drive root. The program runs with the token's uid and gid and no
// supplementary groups; only root may start a program as another user.
BOOL CreateProcessAsUserA(HANDLE token, const char* application, char* command_line,
                          SECURITY_ATTRIBUTES* process_sa, SECURITY_ATTRIBUTES* thread_sa, BOOL inherit_handles,
                          DWORD flags, void* environment, const char* cwd, STARTUPINFOA* si,
                          PROCESS_INFORMATION* pi);

// For the platform: whether a privilege is enabled in this process.
bool token_privilege_enabled(DWORD privilege);
// The token user SID of a uid, as above, into sid (size checked as
// LookupAccountNameA does).
bool token_user_sid(unsigned uid, PSID sid, DWORD* size);
// A new token handle, with all access, for a logon whose user is the
// account SID user; null with the last error set when it cannot be made.
HANDLE token_for_account(PSID user);

// The host credentials of this process, for the emulation runtime's
// set-id calls: each -1 keeps its id. The supplementary groups are set
// first (when set_groups), then the three gids, then the three uids, for
// every thread of the process. False with ERROR_ACCESS_DENIED when the
// host refuses a change (what was set before it stays).
struct HostIds {
  long ruid = -1, euid = -1, suid = -1;
  long rgid = -1, egid = -1, sgid = -1;
  bool set_groups = false;
  std::vector<unsigned> groups;
};
bool token_change_host_ids(const HostIds& ids);
// The current host credentials of this process.
HostIds token_host_ids();
// For the emulation's processes (the kernel service and the programs): a
// root process over a drive root that an ordinary user owns takes that
// user's host ids (groups, gids, uids) before it touches the root's shared
// state, so that what it makes there is the owner's and it can do no more
// than the owner. True when nothing was to be done or the change was made;
// false with ERROR_ACCESS_DENIED when the host refused it.
bool token_run_as_drive_owner();
// A host user's primary gid and every group that holds the user; false
// when the host has no such user.
bool token_host_user_groups(unsigned uid, unsigned* gid, std::vector<unsigned>* groups);

}  // namespace ostrel
