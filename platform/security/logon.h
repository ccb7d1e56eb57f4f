// Logons over the account stand-in (platform/security/netapi.h): LogonUserA checks a
// password against the crypt(3) hash of an account and gives a token handle
// that carries the account's SID (platform/security/token.h); GetTokenInformation
// reads it back.
//
// Which account a logon names:
// - a named domain must be this computer's name, the domain this host is a
//   member of, or a domain that domain trusts (else ERROR_NO_SUCH_DOMAIN),
//   and a domain's controller must answer (else ERROR_NO_LOGON_SERVERS);
// - with an empty domain this computer's accounts, then the member domain,
//   then the trusted domains are searched, and the first that holds the
//   name decides; a domain on the way whose controller does not answer ends
//   the search with ERROR_NO_LOGON_SERVERS.
// An unknown name or a wrong password gives ERROR_LOGON_FAILURE. Every call
// that reaches the store is counted (netapi_logon_count). Each call honours
// platform_fail_next under its own name.
#pragma once

#include "platform/security/security.h"
#include "platform/security/token.h"
#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;
constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;
constexpr DWORD ERROR_LOGON_FAILURE = 1326;
constexpr DWORD ERROR_NO_LOGON_SERVERS = 1311;

// Interactive logon with the default provider only (other types or
// providers: ERROR_INVALID_PARAMETER). The token is closed with CloseHandle.
BOOL LogonUserA(const char* user, const char* domain, const char* password, DWORD logon_type, DWORD provider,
                HANDLE* token);

}  // namespace ostrel
