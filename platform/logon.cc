// Logons and their tokens over the account stand-in.
#include "platform/logon.h"

#include <crypt.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/handles.h"
#include "platform/netapi.h"

namespace ostrel {
namespace {

constexpr uint32_t kTokenTag = 0x544F4B4Eu;  // "TOKN"

struct Token {
  std::atomic<int> refs{1};
  std::vector<DWORD> subs;  // the account's SID: domain sub-authorities and RID
};

void token_retain(void* data) { static_cast<Token*>(data)->refs.fetch_add(1); }
void token_release(void* data) {
  auto* t = static_cast<Token*>(data);
  if (t->refs.fetch_sub(1) == 1) delete t;
}
void token_on_close(const HandleInfo& info) { token_release(info.data); }

// True when the password's crypt(3) hash under the stored setting is the
// whole stored hash.
bool password_matches(const char* password, const std::string& hash) {
  if (hash.empty()) return false;
  auto* data = static_cast<struct crypt_data*>(calloc(1, sizeof(struct crypt_data)));
  if (!data) return false;
  const char* out = crypt_r(password, hash.c_str(), data);
  bool ok = out && out[0] != '*' && strlen(out) == hash.size() && memcmp(out, hash.data(), hash.size()) == 0;
  explicit_bzero(data, sizeof *data);
  free(data);
  return ok;
}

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
  if (!account || subs.size() != 4 || !password_matches(password, account->hash)) {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  auto* t = new Token;
  t->subs = subs;
  t->subs.push_back(account->rid);
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = kTokenTag;
  info.data = t;
  info.on_close = token_on_close;
  info.retain = token_retain;
  info.release = token_release;
  HANDLE h = handle_insert(info);
  if (!h) {
    delete t;
    return FALSE;
  }
  *token = h;
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* buffer, DWORD length,
                         DWORD* return_length) {
  if (platform_should_fail("GetTokenInformation")) return FALSE;
  HandleInfo info;
  if (!handle_acquire(token, &info)) return FALSE;
  if (info.kind != HandleKind::kCustom || info.tag != kTokenTag) {
    handle_release(info);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (information_class != TokenUser || !return_length) {
    handle_release(info);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<DWORD>& subs = static_cast<Token*>(info.data)->subs;
  DWORD sid_size = 8 + 4 * static_cast<DWORD>(subs.size());
  DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER)) + sid_size;
  *return_length = need;
  if (!buffer || length < need) {
    handle_release(info);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(buffer);
  auto* sid = reinterpret_cast<SID*>(static_cast<BYTE*>(buffer) + sizeof(TOKEN_USER));
  sid->Revision = SID_REVISION;
  sid->SubAuthorityCount = static_cast<BYTE>(subs.size());
  sid->IdentifierAuthority = SECURITY_NT_AUTHORITY;
  memcpy(reinterpret_cast<BYTE*>(sid) + 8, subs.data(), 4 * subs.size());
  user->User.Sid = sid;
  user->User.Attributes = 0;
  handle_release(info);
  return TRUE;
}

}  // namespace ostrel
