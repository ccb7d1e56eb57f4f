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
