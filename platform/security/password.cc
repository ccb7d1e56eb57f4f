// Password checks against a host user's shadow entry or the store's hash.
#include "platform/security/password.h"

#include <crypt.h>
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <shadow.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/library.h"
#include "platform/security/logon.h"
#include "platform/security/netapi.h"

namespace ostrel {
namespace {

// A buffer that is cleared before it goes.
struct SecretBuffer {
  explicit SecretBuffer(size_t n) : data(n) {}
  ~SecretBuffer() { explicit_bzero(data.data(), data.size()); }
  std::vector<char> data;
};

using CryptR = char* (*)(const char*, const char*, struct crypt_data*);

// The hashing library is loaded at the first check, not at every start
// of every program that links the platform: most never check a password.
// Loaded once and kept (a fork copy has it mapped as well).
CryptR crypt_r_entry() {
  static CryptR entry = [] {
    void* library = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<CryptR>(dlsym(library, "crypt_r")) : nullptr;
  }();
  return entry;
}

DWORD check_host_user(unsigned uid, const char* password) {
  SecretBuffer pwbuf(16384), spbuf(16384);
  struct passwd pw, *p = nullptr;
  if (getpwuid_r(uid, &pw, pwbuf.data.data(), pwbuf.data.size(), &p) != 0 || !p) return ERROR_NONE_MAPPED;
  struct spwd sp, *s = nullptr;
  errno = 0;
  int rc = getspnam_r(p->pw_name, &sp, spbuf.data.data(), spbuf.data.size(), &s);
  const char* hash = nullptr;
  if (rc == 0 && s) {
    hash = s->sp_pwdp;
  } else if (rc == EACCES || errno == EACCES) {
    return ERROR_ACCESS_DENIED;
  } else if (p->pw_passwd && strcmp(p->pw_passwd, "x") != 0) {
    hash = p->pw_passwd;  // no shadow entry: the hash stands in the password field
  } else {
    return ERROR_ACCESS_DENIED;
  }
  return password_hash_matches(password, hash) ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
}

}  // namespace

bool password_hashing_available() {
  if (platform_should_fail("password_hashing")) return false;
  if (crypt_r_entry()) return true;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return false;
}

bool password_hash_matches(const char* password, const char* hash) {
  if (!password || !hash || !password_hashing_available()) return false;
  size_t length = strlen(hash);
  // A locked or empty entry ("!", "*", "") holds no hash any password gives.
  if (length < 2 || hash[0] == '!' || hash[0] == '*') return false;
  auto* data = static_cast<struct crypt_data*>(calloc(1, sizeof(struct crypt_data)));
  if (!data) return false;
  const char* out = crypt_r_entry()(password, hash, data);
  bool ok = out && out[0] != '*' && strlen(out) == length && memcmp(out, hash, length) == 0;
  explicit_bzero(data, sizeof *data);
  free(data);
  return ok;
}

DWORD account_check_password(PSID account, const char* password) {
  if (platform_should_fail("account_check_password")) return GetLastError();
  if (!IsValidSid(account) || !password) return ERROR_INVALID_PARAMETER;
  if (!password_hashing_available()) return GetLastError();
  unsigned id = 0;
  bool group = false;
  if (host_ids_of_sid(account, &id, &group)) return group ? ERROR_NONE_MAPPED : check_host_user(id, password);
  // An account of the store: its domain's SID and its RID.
  BYTE count = *GetSidSubAuthorityCount(account);
  if (count != 5) return ERROR_NONE_MAPPED;
  std::vector<DWORD> subs(4);
  for (DWORD i = 0; i < 4; ++i) memcpy(&subs[i], GetSidSubAuthority(account, i), 4);
  DWORD rid;
  memcpy(&rid, GetSidSubAuthority(account, 4), 4);
  NetAccountStore store;
  if (!netapi_store_read(&store)) return ERROR_ACCESS_DENIED;
  std::string domain;
  if (subs == computer_domain_authorities()) domain = netapi_computer_name();
  for (const NetDomain& d : store.domains)
    if (d.sid == subs) domain = d.name;
  DWORD result = ERROR_NONE_MAPPED;
  for (NetAccount& a : store.accounts) {
    if (a.rid == rid && !domain.empty() && netapi_same_name(a.domain, domain))
      result = password_hash_matches(password, a.hash.c_str()) ? ERROR_SUCCESS : ERROR_LOGON_FAILURE;
  }
  for (NetAccount& a : store.accounts) explicit_bzero(a.hash.data(), a.hash.size());
  return result;
}

}  // namespace ostrel
