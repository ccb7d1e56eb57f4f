// Network management calls over the account stand-in: this host's domain
// membership, the domains it knows with their controllers, and the groups
// made on this computer (local groups) or at a domain's controller (global
// groups). Texts are wide characters, as the network management calls give
// and take them; buffers they return are freed with NetApiBufferFree.
//
// The store is one file of the drive root, "/Velmor/Ostrel/accounts/netapi"
// (mode 0600, replaced whole under a lock file), of lines
//   member DOMAIN                     this host's domain (none: no domain)
//   domain NAME CONTROLLER up|down    a domain and its controller
//   localgroup NAME RID               a local group of this computer
//   group DOMAIN NAME RID             a global group of a domain
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace ostrel {

using NET_API_STATUS = DWORD;
using WCHAR16 = char16_t;

constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_GroupExists = 2223;
constexpr NET_API_STATUS NERR_DCNotFound = 2453;
constexpr NET_API_STATUS ERROR_ALIAS_EXISTS = 1379;
constexpr NET_API_STATUS ERROR_INVALID_LEVEL = 124;

struct LOCALGROUP_INFO_0 {
  WCHAR16* lgrpi0_name;
};
struct GROUP_INFO_0 {
  WCHAR16* grpi0_name;
};

// The controller ("\\NAME") of domain (null: this host's domain); 2453 on a
// host that is in no domain, for an unknown domain, or a controller that
// does not answer.
NET_API_STATUS NetGetDCName(const WCHAR16* server, const WCHAR16* domain, BYTE** buffer);
// Level 0. server null, empty or this computer. RIDs from 1000 up, past the
// ones the host's own users and groups stand for; an existing name (local
// group or host account) gives ERROR_ALIAS_EXISTS.
NET_API_STATUS NetLocalGroupAdd(const WCHAR16* server, DWORD level, BYTE* buffer, DWORD* parm_err);
// Level 0. server names the controller of a known domain that answers; on a
// host that is in no domain, or for another server, 2453. An existing name
// gives NERR_GroupExists.
NET_API_STATUS NetGroupAdd(const WCHAR16* server, DWORD level, BYTE* buffer, DWORD* parm_err);
NET_API_STATUS NetApiBufferFree(void* buffer);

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

constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFFu;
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

// The store, for the calls above, the account lookups and the admin tools.
struct NetDomain {
  std::string name;
  std::string controller;
  bool up = true;
};
struct NetGroup {
  std::string domain;  // empty for a local group
  std::string name;
  DWORD rid = 0;
};
struct NetAccountStore {
  std::string member;  // this host's domain, "" for none
  std::vector<NetDomain> domains;
  std::vector<NetGroup> groups;
};
// A missing store reads as empty. False when it cannot be read or written.
bool netapi_store_read(NetAccountStore* store);
bool netapi_store_write(const NetAccountStore& store);
// The RID of a local group of this computer (names compare without regard
// to case); false when there is none.
bool netapi_local_group_rid(const std::string& name, DWORD* rid);

}  // namespace ostrel
