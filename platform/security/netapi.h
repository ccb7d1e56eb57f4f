// Network management calls over the account stand-in: this host's domain
// membership, the domains it knows with their controllers and the domains
// its own domain trusts, the accounts of those domains and of this computer,
// and the groups made on this computer (local groups) or at a domain's
// controller (global groups). Texts are wide characters, as the network
// management calls give and take them; buffers they return are one block
// each, freed with NetApiBufferFree.
//
// The store is one file of the drive root, "/Velmor/Ostrel/accounts/netapi"
// (mode 0600, replaced whole under a lock file), of tab-separated lines
//   member DOMAIN                       this host's domain
//   workgroup NAME                      this host's workgroup (no domain)
//   domain NAME CONTROLLER up|down SID  a domain, its controller, its SID
//   trust NAME                          the host's domain trusts NAME
//   account DOMAIN NAME RID HASH        an account and its crypt(3) hash
//   localgroup NAME RID                 a local group of this computer
//   group DOMAIN NAME RID [MEMBER...]   a global group and its members
// Domain names are kept in upper case. The accounts and groups of this
// computer itself carry its computer name as their domain, and their SIDs
// are this computer's domain SID (see LookupAccountNameA) and their RID. A
// domain's SID is "S-1-5-21-a-b-c", three random numbers drawn when the
// domain is first written; an account's SID is its domain's SID and its RID.
//
// Every call here can be made to fail through platform_fail_next under its
// own name.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/security/security.h"
#include "platform/base/types.h"

namespace ostrel {

using NET_API_STATUS = DWORD;
using WCHAR16 = char16_t;

constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_UserNotFound = 2221;
constexpr NET_API_STATUS NERR_GroupExists = 2223;
constexpr NET_API_STATUS NERR_DCNotFound = 2453;
constexpr NET_API_STATUS ERROR_ALIAS_EXISTS = 1379;
constexpr NET_API_STATUS ERROR_INVALID_LEVEL = 124;
constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;
constexpr DWORD PLATFORM_ID_NT = 500;

struct LOCALGROUP_INFO_0 {
  WCHAR16* lgrpi0_name;
};
struct GROUP_INFO_0 {
  WCHAR16* grpi0_name;
};
struct GROUP_USERS_INFO_0 {
  WCHAR16* grui0_name;
};
struct WKSTA_INFO_101 {
  DWORD wki101_platform_id;
  WCHAR16* wki101_computername;
  WCHAR16* wki101_langroup;
  DWORD wki101_ver_major;
  DWORD wki101_ver_minor;
  WCHAR16* wki101_lanroot;
};

// Level 101 only; server null, empty or this computer (another server:
// ERROR_BAD_NETPATH). wki101_langroup names this host's domain when it is a
// domain member and is empty when it is not (in a workgroup or in none), so
// a caller tells a workgroup host (empty) from a member whose controller is
// gone (a name, for which NetGetDCName then gives NERR_DCNotFound).
// wki101_lanroot is empty; the version is 4.0.
NET_API_STATUS NetWkstaGetInfo(const WCHAR16* server, DWORD level, BYTE** buffer);
// The controller ("\\NAME") of domain (null or empty: this host's domain);
// 2453 on a host that is in no domain, for an unknown domain, or a
// controller that does not answer.
NET_API_STATUS NetGetDCName(const WCHAR16* server, const WCHAR16* domain, BYTE** buffer);
// Level 0: the global groups that hold the user. server names a domain's
// controller ("\\NAME", which must answer: else RPC_S_SERVER_UNAVAILABLE;
// no domain's controller: ERROR_BAD_NETPATH), or is null, empty or this
// computer for this computer's own accounts: the store's, then the host's
// users, whose groups are their host groups (the primary one first). A
// user who is no account there gives NERR_UserNotFound. Every entry is returned, whatever
// preferred_length says.
NET_API_STATUS NetUserGetGroups(const WCHAR16* server, const WCHAR16* user, DWORD level, BYTE** buffer,
                                DWORD preferred_length, DWORD* entries_read, DWORD* total_entries);
// Level 0. server null, empty or this computer. RIDs from 1000 up, past the
// ones the host's own users and groups stand for; an existing name (local
// group or host account) gives ERROR_ALIAS_EXISTS.
NET_API_STATUS NetLocalGroupAdd(const WCHAR16* server, DWORD level, BYTE* buffer, DWORD* parm_err);
// Level 0. server names the controller of a known domain that answers; on a
// host that is in no domain, or for another server, 2453. An existing name
// gives NERR_GroupExists.
NET_API_STATUS NetGroupAdd(const WCHAR16* server, DWORD level, BYTE* buffer, DWORD* parm_err);
NET_API_STATUS NetApiBufferFree(void* buffer);

// Accounts and their groups (netuser.cc). A server is null, empty or this
// computer for this computer's accounts: the store's accounts of this
// computer, then the host's users; its local groups: "Administrators"
// (whose member is the host's root user) and the store's local groups,
// which hold no members; its global groups: the store's groups of this
// computer, then the host's groups with their listed members. Any other
// server must be the controller of a known domain ("\\NAME", else
// ERROR_BAD_NETPATH) that answers (else RPC_S_SERVER_UNAVAILABLE), for
// that domain's accounts and global groups (it has no local groups).
constexpr NET_API_STATUS NERR_GroupNotFound = 2220;
constexpr DWORD TIMEQ_FOREVER = 0xFFFFFFFFu;
constexpr DWORD DOMAIN_GROUP_RID_USERS = 513;

struct USER_INFO_3 {
  WCHAR16* usri3_name;
  WCHAR16* usri3_comment;       // a host user's comment field (gecos)
  WCHAR16* usri3_full_name;
  WCHAR16* usri3_home_dir;      // a host user's home directory, as the host names it
  DWORD usri3_acct_expires;     // seconds since 1970, TIMEQ_FOREVER when it never expires
  DWORD usri3_user_id;          // the RID
  DWORD usri3_primary_group_id; // a RID of the user's domain
};
struct LOCALGROUP_USERS_INFO_0 {
  WCHAR16* lgrui0_name;
};
struct LOCALGROUP_MEMBERS_INFO_1 {
  PSID lgrmi1_sid;
  int lgrmi1_sidusage;  // SID_NAME_USE
  WCHAR16* lgrmi1_name;
};

// Level 3. A host user's primary group is its host group; a store
// account's is the first global group of its domain that lists it, else
// "Domain Users" (513). The expiry of a host user is read from the shadow
// entry when this process may read it. NERR_UserNotFound for no such user.
NET_API_STATUS NetUserGetInfo(const WCHAR16* server, const WCHAR16* user, DWORD level, BYTE** buffer);
// Level 0: the local groups that hold the user (flags must be 0: no
// indirect groups). Every entry is returned.
NET_API_STATUS NetUserGetLocalGroups(const WCHAR16* server, const WCHAR16* user, DWORD level, DWORD flags,
                                     BYTE** buffer, DWORD preferred_length, DWORD* entries_read,
                                     DWORD* total_entries);
// Level 1: the members of a local group; NERR_GroupNotFound when the name
// is no local group there (it may be a global group).
NET_API_STATUS NetLocalGroupGetMembers(const WCHAR16* server, const WCHAR16* group, DWORD level, BYTE** buffer,
                                       DWORD preferred_length, DWORD* entries_read, DWORD* total_entries,
                                       DWORD* resume);
// Level 0: the members of a global group; NERR_GroupNotFound for none.
NET_API_STATUS NetGroupGetUsers(const WCHAR16* server, const WCHAR16* group, DWORD level, BYTE** buffer,
                                DWORD preferred_length, DWORD* entries_read, DWORD* total_entries,
                                DWORD* resume);
// Any controller of a domain (null or empty: this host's domain) that
// answers: "\\NAME"; ERROR_NO_SUCH_DOMAIN for an unknown domain or a host
// in no domain, ERROR_NO_LOGON_SERVERS when its controller does not answer.
NET_API_STATUS NetGetAnyDCName(const WCHAR16* server, const WCHAR16* domain, BYTE** buffer);

// Services of the drive root's services table (service.h), as the network
// management calls see them. A service's status word holds its install
// state (0x03: 0 uninstalled, that is ended; 1 starting; 2 ending; 3
// installed, that is running), its pause state (0x0C: 0x0C paused) and what
// may be done to it: 0x10 it can be uninstalled, 0x20 it can be paused (the
// flags it was registered with).
constexpr DWORD SERVICE_INSTALL_STATE = 0x03;
constexpr DWORD SERVICE_UNINSTALLED = 0x00;
constexpr DWORD SERVICE_INSTALL_PENDING = 0x01;
constexpr DWORD SERVICE_UNINSTALL_PENDING = 0x02;
constexpr DWORD SERVICE_INSTALLED = 0x03;
constexpr DWORD SERVICE_PAUSE_STATE = 0x0C;
constexpr DWORD LM20_SERVICE_ACTIVE = 0x00;
constexpr DWORD LM20_SERVICE_CONTINUE_PENDING = 0x04;
constexpr DWORD LM20_SERVICE_PAUSE_PENDING = 0x08;
constexpr DWORD LM20_SERVICE_PAUSED = 0x0C;
constexpr DWORD SERVICE_UNINSTALLABLE = 0x10;
constexpr DWORD SERVICE_PAUSABLE = 0x20;

constexpr DWORD SERVICE_CTRL_INTERROGATE = 0;
constexpr DWORD SERVICE_CTRL_PAUSE = 1;
constexpr DWORD SERVICE_CTRL_CONTINUE = 2;
constexpr DWORD SERVICE_CTRL_UNINSTALL = 3;

constexpr NET_API_STATUS NERR_ServiceNotInstalled = 2184;  // the service is not running
constexpr NET_API_STATUS NERR_BadServiceName = 2185;
constexpr NET_API_STATUS NERR_ServiceCtlNotValid = 2191;
constexpr NET_API_STATUS NERR_InvalidComputer = 2351;

struct SERVICE_INFO_1 {
  WCHAR16* svci1_name;
  DWORD svci1_status;
  DWORD svci1_code;
  DWORD svci1_pid;
};
struct SERVICE_INFO_2 {
  WCHAR16* svci2_name;
  DWORD svci2_status;
  DWORD svci2_code;
  DWORD svci2_pid;
  WCHAR16* svci2_text;
  DWORD svci2_specific_error;
  WCHAR16* svci2_display_name;
};

// Level 1: the services that run (install state other than 0), in name
// order, as SERVICE_INFO_1 records in one buffer. prefmaxlen bounds the
// buffer (MAX_PREFERRED_LENGTH: none); when not all fit, ERROR_MORE_DATA,
// and *resume (when given) says where the next call goes on.
NET_API_STATUS NetServiceEnum(const WCHAR16* server, DWORD level, BYTE** buffer, DWORD prefmaxlen,
                              DWORD* entries_read, DWORD* total_entries, DWORD* resume);
// A control of a service of the table: interrogate (any registered service,
// also one that has ended), pause and continue (0x20 needed), uninstall
// (0x10 needed: the service is asked to stop; its install state reads 0
// once its process has ended). Its status afterwards in a SERVICE_INFO_2.
// NERR_BadServiceName for a name not in the table, NERR_ServiceCtlNotValid
// for a control the service does not take, NERR_ServiceNotInstalled for a
// control other than interrogate of a service that does not run.
NET_API_STATUS NetServiceControl(const WCHAR16* server, const WCHAR16* service, DWORD opcode, DWORD arg,
                                 BYTE** buffer);
// True for a server name that is null, empty or this computer ("\\\\NAME").
bool netapi_server_is_local(const WCHAR16* server);
// Conversions between the wide texts of these calls and narrow strings
// (characters beyond one byte become '?').
std::string netapi_narrow(const WCHAR16* text);
std::u16string netapi_wide(const std::string& text);
// Copies 8-bit text as wide text into a buffer's block at *at, which it
// advances past the terminating zero; the copy.
WCHAR16* netapi_put_wide(BYTE** at, const std::string& text);

// The store, for the calls above, the logon and account lookups and the
// admin tools.
struct NetDomain {
  std::string name;
  std::string controller;
  bool up = true;
  std::vector<DWORD> sid;  // sub-authorities 21, a, b, c; drawn on first write when empty
};
struct NetAccount {
  std::string domain;  // a domain, or this computer's name
  std::string name;
  DWORD rid = 0;
  std::string hash;  // crypt(3)
};
struct NetGroup {
  std::string domain;  // empty for a local group
  std::string name;
  DWORD rid = 0;
  std::vector<std::string> members;  // global groups: account names of the domain
};
struct NetAccountStore {
  std::string member;     // this host's domain, "" for none
  std::string workgroup;  // this host's workgroup when it is in no domain
  std::vector<NetDomain> domains;
  std::vector<std::string> trusts;
  std::vector<NetAccount> accounts;
  std::vector<NetGroup> groups;
};
// A missing store reads as empty. False when it cannot be read or written.
bool netapi_store_read(NetAccountStore* store);
bool netapi_store_write(const NetAccountStore& store);
// The store's text: parsed (false for a line of another form, an empty
// field or a last line without its line feed) and formatted (domains must
// have their SIDs).
bool netapi_store_parse(const std::string& text, NetAccountStore* store);
std::string netapi_store_format(const NetAccountStore& store);
// Reads the store, lets change edit it and writes it back, all under the
// store's lock; false when the store cannot be read or written or change
// returns false (then nothing is written).
bool netapi_store_change(const std::function<bool(NetAccountStore*)>& change);
// The RID of a local group of this computer (names compare without regard
// to case); false when there is none.
bool netapi_local_group_rid(const std::string& name, DWORD* rid);
// The domain a server text names: this computer's name for null, empty or
// this computer; else the domain of the controller "\\NAME". 0, or
// ERROR_BAD_NETPATH for no known controller, RPC_S_SERVER_UNAVAILABLE for
// one that does not answer.
DWORD netapi_server_domain(const NetAccountStore& store, const WCHAR16* server, std::string* domain);
// The host groups of a host user: its primary group, then every group
// that lists it; false when the host has no such user.
bool netapi_host_user_groups(const std::string& user, std::vector<std::string>* groups);

// Names of domains, accounts and groups compare without regard to case.
bool netapi_same_name(const std::string& a, const std::string& b);
// This computer's name ("" when it cannot be read).
std::string netapi_computer_name();
const NetDomain* netapi_find_domain(const NetAccountStore& store, const std::string& name);
const NetAccount* netapi_find_account(const NetAccountStore& store, const std::string& domain,
                                      const std::string& name);
// The next free RID of a domain (this computer's name: also past the RIDs
// of the host's own users and groups and of the local groups).
DWORD netapi_next_rid(const NetAccountStore& store, const std::string& domain);

// "S-1-5-..." of a SID's sub-authorities under the NT authority.
std::string netapi_sid_text(const std::vector<DWORD>& subs);

// Logon attempts that reached the store (LogonUserA), counted in the drive
// root so that a test sees the attempts of the processes it started.
void netapi_count_logon();
DWORD netapi_logon_count();

}  // namespace ostrel
