// The NT domain scheme ("ntdomain"): logs the user on in this host's domain
// or a domain it trusts (the user may name it as "DOMAIN\user"), refuses
// accounts of this host itself, and reports the user's global groups in
// that domain as "DOMAIN-Group".
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/log.h"
#include "platform/sync/handles.h"
#include "platform/security/logon.h"
#include "platform/security/netapi.h"
#include "platform/base/system.h"
#include "platform/desktop/user.h"

namespace ostrel {
namespace {

// Dialog states.
constexpr int ST_USER = 0;
constexpr int ST_PASSWORD = 1;
constexpr int ST_CHECKED = 2;

constexpr size_t USER_SIZE = 48 + 1;
constexpr size_t DOMAIN_SIZE = 15 + 1;
constexpr size_t PASSWORD_SIZE = 256 + 1;
constexpr size_t PROMPT_SIZE = 127 + 1;
constexpr size_t GROUP_NAME_SIZE = 259 + 1;

struct NTDOMAIN_PRIVATE {
  int state;
  bool first;
  char user[USER_SIZE];  // as typed: "user" or "DOMAIN\user"
  char domain[DOMAIN_SIZE];
  int flags;
};

NTDOMAIN_PRIVATE* priv(AUTH_STATE* state) { return state ? static_cast<NTDOMAIN_PRIVATE*>(state->priv) : nullptr; }

// Wide text of the network management calls to 8-bit text; a character
// beyond 8 bits becomes '?'.
void narrow_copy(char* out, size_t size, const WCHAR16* wide) {
  size_t n = 0;
  for (; wide && *wide && n + 1 < size; ++wide) out[n++] = *wide > 0xFF ? '?' : static_cast<char>(*wide);
  out[n] = '\0';
}

std::u16string widen(const char* text) {
  std::u16string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) out.push_back(*p);
  return out;
}

bool is_computer_name(const char* domain) {
  char computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof computer;
  return GetComputerNameA(computer, &size) && strcasecmp(computer, domain) == 0;
}

bool blank_only(const char* text) { return text[strspn(text, " \t\r\n")] == '\0'; }

// Owns a buffer of the network management calls.
struct NetBuffer {
  BYTE* p = nullptr;
  ~NetBuffer() {
    if (p) NetApiBufferFree(p);
  }
};

// This workstation's domain, when it has a controller: 0 with *domain
// filled; else the refusal is logged and 1 returned.
int workstation_domain(char* domain, size_t size) {
  NetBuffer info;
  NET_API_STATUS status = NetWkstaGetInfo(nullptr, 101, &info.p);
  if (status != NERR_Success) {
    log_numbered("401 Internal error: domain lookup failure (%d)", static_cast<int>(status));
    return 1;
  }
  const WCHAR16* group = reinterpret_cast<WKSTA_INFO_101*>(info.p)->wki101_langroup;
  if (!group || !*group) {
    log_numbered("457 ntdomain Error: This system is not an NT domain member");
    return 1;
  }
  narrow_copy(domain, size, group);
  NetBuffer dc;
  status = NetGetDCName(nullptr, group, &dc.p);
  if (status != NERR_Success) {
    char safe[64];
    log_numbered("457 ntdomain Error: No domain controller found for domain %s (%d)", strsafe(safe, domain, sizeof safe),
                 static_cast<int>(status));
    return 1;
  }
  return 0;
}

// The domain of the account a logon token stands for, when it is a user
// outside BUILTIN; "" otherwise.
void token_domain(HANDLE token, char* out, size_t size) {
  out[0] = '\0';
  DWORD need = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  if (need == 0 || need > 4096) return;
  alignas(8) BYTE buffer[4096];
  if (!GetTokenInformation(token, TokenUser, buffer, need, &need)) return;
  char name[257], domain[257];
  DWORD name_size = sizeof name, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &name_size, domain,
                         &domain_size, &use))
    return;
  if (use == SidTypeUser && strcasecmp(domain, "BUILTIN") != 0) auth_copy(out, size, domain);
}

int ntdomain_start(const char*, int flags, AUTH_STATE* state) {
  auto* p = static_cast<NTDOMAIN_PRIVATE*>(calloc(1, sizeof(NTDOMAIN_PRIVATE)));
  if (!p) {
    log_numbered("401 Internal error: malloc failed (ntdomain)");
    return 1;
  }
  p->state = ST_USER;
  p->first = true;
  p->flags = flags;
  state->priv = p;
  return 0;
}

void ntdomain_end(AUTH_STATE* state) {
  free(state->priv);
  state->priv = nullptr;
}

int ntdomain_check(const char* user, const char* password, AUTH_STATE* state) {
  NTDOMAIN_PRIVATE* p = priv(state);
  if (!p || !user || !password) return AUTH_REFUSED;
  if (user != p->user) auth_copy(p->user, sizeof p->user, user);
  p->domain[0] = '\0';
  char safe[128];

  const char* account = p->user;
  const char* slash = strchr(p->user, '\\');
  if (slash) {
    if (strchr(slash + 1, '\\')) return AUTH_REFUSED;
    size_t n = static_cast<size_t>(slash - p->user);
    if (n > DOMAIN_SIZE - 1) n = DOMAIN_SIZE - 1;
    memcpy(p->domain, p->user, n);
    p->domain[n] = '\0';
    CharUpperBuffA(p->domain, static_cast<DWORD>(n));
    account = slash + 1;
  } else {
    char workstation[DOMAIN_SIZE];
    if (workstation_domain(workstation, sizeof workstation) != 0) return AUTH_REFUSED;
  }

  if (blank_only(password)) return AUTH_REFUSED;
  HANDLE token = nullptr;
  if (!LogonUserA(account, p->domain, password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token))
    return AUTH_REFUSED;
  if (!p->domain[0]) token_domain(token, p->domain, sizeof p->domain);
  CloseHandle(token);

  if (p->domain[0]) {
    if (is_computer_name(p->domain)) {
      log_numbered("343 ntdomain Warning: The user '%s' authenticated using a local account. The access will be "
                   "denied.",
                   strsafe(safe, p->user, sizeof safe));
      return AUTH_REFUSED;
    }
    return AUTH_OK;
  }
  log_numbered("457 ntdomain Error: The user '%s' authenticated without specifying a domain, and it was not possible "
               "to discover the user's domain",
               strsafe(safe, p->user, sizeof safe));
  return AUTH_REFUSED;
}

int ntdomain_respond(char* prompt, int size, const char* response, AUTH_STATE* state) {
  NTDOMAIN_PRIVATE* p = priv(state);
  if (!p) return AUTH_REFUSED;
  bool first = p->first;
  p->first = false;
  const char* answer = response ? response : "";
  if (!*answer && !first) return AUTH_REFUSED;

  switch (p->state) {
    case ST_USER:
      if (*answer) {
        auth_copy(p->user, sizeof p->user, answer);
        p->state = ST_PASSWORD;
        break;
      }
      auth_copy(prompt, static_cast<size_t>(size), "Enter Domain Username: ");
      return AUTH_PROMPT_ECHO;
    case ST_PASSWORD:
      if (*answer) {
        // The password lives only for this call.
        char password[PASSWORD_SIZE];
        auth_copy(password, sizeof password, answer);
        p->state = ST_CHECKED;
        int result = ntdomain_check(p->user, password, state);
        OPENSSL_cleanse(password, sizeof password);
        return result;
      }
      break;
    default:
      return AUTH_REFUSED;  // checked already
  }
  char text[PROMPT_SIZE];
  snprintf(text, sizeof text, "Enter Password For Domain User %s: ", p->user);
  auth_copy(prompt, static_cast<size_t>(size), text);
  return AUTH_PROMPT_NOECHO;
}

int ntdomain_get_user(char* buffer, int size, AUTH_STATE* state) {
  NTDOMAIN_PRIVATE* p = priv(state);
  if (!p || size <= 0) return 1;
  auth_copy(buffer, static_cast<size_t>(size), p->user);
  return buffer[0] ? 0 : 1;
}

int ntdomain_get_groups(char* buffer, int size, AUTH_STATE* state) {
  NTDOMAIN_PRIVATE* p = priv(state);
  if (!p || size <= 0) return 1;
  buffer[0] = '\0';
  if (!p->domain[0]) return 1;  // no logon found the user's domain
  const char* slash = strchr(p->user, '\\');
  std::u16string user = widen(slash ? slash + 1 : p->user);

  NetBuffer dc;
  if (!is_computer_name(p->domain)) {
    std::u16string domain = widen(p->domain);
    if (NetGetDCName(nullptr, domain.c_str(), &dc.p) != NERR_Success) {
      char safe_user[128], safe_domain[64];
      log_numbered("343 ntdomain Warning: The user '%s' authenticated in domain '%s', but this doesn't seem to be a "
                   "valid domain name",
                   strsafe(safe_user, p->user, sizeof safe_user), strsafe(safe_domain, p->domain, sizeof safe_domain));
      return 1;
    }
  }
  NetBuffer groups;
  DWORD read = 0, total = 0;
  if (NetUserGetGroups(reinterpret_cast<WCHAR16*>(dc.p), user.c_str(), 0, &groups.p, MAX_PREFERRED_LENGTH, &read,
                       &total) != NERR_Success)
    return 1;

  // The domain cut to 16 characters, with "-" when it is shorter.
  char prefix[18];
  snprintf(prefix, sizeof prefix, "%.16s%s", p->domain, strlen(p->domain) < 16 ? "-" : "");
  size_t used = 0, room = static_cast<size_t>(size);
  int written = 0;
  auto* entries = reinterpret_cast<GROUP_USERS_INFO_0*>(groups.p);
  for (DWORD i = 0; i < read; ++i) {
    char name[GROUP_NAME_SIZE];
    narrow_copy(name, sizeof name, entries[i].grui0_name);
    if (room - used < strlen(prefix) + strlen(name) + 4) break;
    used += static_cast<size_t>(snprintf(buffer + used, room - used, "%s%s,", prefix, name));
    written++;
  }
  if (used > 0) buffer[used - 1] = '\0';  // the last ","
  return written > 0 ? 0 : 1;
}

}  // namespace

int auth_ntdomain_init(AUTH_OPS* ops) {
  ops->start = ntdomain_start;
  ops->end = ntdomain_end;
  ops->respond = ntdomain_respond;
  ops->check = ntdomain_check;
  ops->get_user = ntdomain_get_user;
  ops->get_groups = ntdomain_get_groups;
  return 0;
}

}  // namespace ostrel
