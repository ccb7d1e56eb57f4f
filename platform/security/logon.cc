// Logons and their tokens over the account stand-in.
#include "platform/security/logon.h"

#include <crypt.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/security/netapi.h"
#include "platform/security/password.h"

namespace ostrel {
namespace {

// A domain whose accounts a logon may use: its controller must answer.
// Null with the last error set otherwise.
const NetDomain* answering_domain(const NetAccountStore& s, const std::string& name) {
  const NetDomain* d = netapi_find_domain(s, name);
  if (!d || !d->up) {
    SetLastError(ERROR_NO_LOGON_SERVERS);
    return nullptr;
  }
  return d;
}

bool is_trusted(const NetAccountStore& s, const std::string& name) {
  if (s.member.empty()) return false;
  for (const std::string& t : s.trusts)
    if (netapi_same_name(t, name)) return true;
  return false;
}

}  // namespace

BOOL LogonUserA(const char* user, const char* domain, const char* password, DWORD logon_type, DWORD provider,
                HANDLE* token) {
  if (platform_should_fail("LogonUserA")) return FALSE;
  if (!user || !password || !token || logon_type != LOGON32_LOGON_INTERACTIVE ||
      provider != LOGON32_PROVIDER_DEFAULT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  netapi_count_logon();
  NetAccountStore s;
  if (!netapi_store_read(&s)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string computer = netapi_computer_name();
  std::string wanted = domain ? domain : "";
  // The domains to search, in order; the first that holds the name decides.
  std::vector<std::string> order;
  if (!wanted.empty()) {
    if (!netapi_same_name(wanted, computer) && !netapi_same_name(wanted, s.member) && !is_trusted(s, wanted)) {
      SetLastError(ERROR_NO_SUCH_DOMAIN);
      return FALSE;
    }
    order.push_back(wanted);
  } else {
    order.push_back(computer);
    if (!s.member.empty()) order.push_back(s.member);
    for (const std::string& t : s.trusts)
      if (is_trusted(s, t)) order.push_back(t);
  }
  const NetAccount* account = nullptr;
  std::vector<DWORD> subs;
  for (const std::string& d : order) {
    bool local = netapi_same_name(d, computer);
    const NetDomain* known = nullptr;
    if (!local && !(known = answering_domain(s, d))) return FALSE;
    account = netapi_find_account(s, local ? computer : known->name, user);
    if (account) {
      subs = local ? computer_domain_authorities() : known->sid;
      break;
    }
  }
  // No hashing library is no wrong password: its error stays.
  if (account && !password_hashing_available()) return FALSE;
  if (!account || subs.size() != 4 || !password_hash_matches(password, account->hash.c_str())) {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  subs.push_back(account->rid);
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 5, subs[0], subs[1], subs[2], subs[3], subs[4], 0, 0, 0,
                                &sid))
    return FALSE;
  HANDLE h = token_for_account(sid);
  FreeSid(sid);
  if (!h) return FALSE;
  *token = h;
  return TRUE;
}

}  // namespace ostrel
