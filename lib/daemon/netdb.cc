// Host-name lookups through the system resolver, with the check that an
// answer's official name is a plausible host name, and the networks file.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {

namespace {

constexpr int WSA_HOST_NOT_FOUND = 11001;
constexpr int WSA_TRY_AGAIN = 11002;
constexpr int WSA_NO_RECOVERY = 11003;
constexpr int WSA_NO_DATA = 11004;

std::atomic<const NETDB_OPS*> netdb_ops{nullptr};

int system_byname(const char* name, NETDB_HOST* host, int* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    switch (rc) {
      case EAI_AGAIN: *error = WSA_TRY_AGAIN; break;
      case EAI_FAIL: *error = WSA_NO_RECOVERY; break;
#ifdef EAI_NODATA
      case EAI_NODATA: *error = WSA_NO_DATA; break;
#endif
      case EAI_ADDRFAMILY: *error = WSA_NO_DATA; break;
      default: *error = WSA_HOST_NOT_FOUND; break;
    }
    return 0;
  }
  const char* canon = list->ai_canonname ? list->ai_canonname : name;
  snprintf(host->name, sizeof host->name, "%s", canon);
  if (strlen(canon) >= sizeof host->name) host->name[0] = '\0';  // fails the name check
  host->count = 0;
  for (addrinfo* ai = list; ai != nullptr && host->count < NETDB_MAX_ADDRESSES; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    for (int i = 0; i < host->count; i++) seen = seen || host->addresses[i] == a;
    if (!seen) host->addresses[host->count++] = a;
  }
  freeaddrinfo(list);
  if (host->count == 0) {
    *error = WSA_NO_DATA;
    return 0;
  }
  return 1;
}

int system_byaddr(uint32_t address, NETDB_HOST* host) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return 0;
  }
  snprintf(host->name, sizeof host->name, "%.255s", name);
  if (strlen(name) >= sizeof host->name) host->name[0] = '\0';
  host->count = 1;
  host->addresses[0] = address;
  return 1;
}

}  // namespace

void netdb_set_ops(const NETDB_OPS* ops) { netdb_ops.store(ops); }

bool netdb_name_ok(const char* name) {
  size_t n = strlen(name);
  if (n < 1 || n > 255) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '/';
    if (!ok) return false;
  }
  return true;
}

int netdb_gethostbyname(const char* name, NETDB_HOST* host, int* error) {
  int scratch = 0;
  if (error == nullptr) error = &scratch;
  *error = 0;
  memset(host, 0, sizeof *host);
  const NETDB_OPS* ops = netdb_ops.load();
  int found = ops && ops->byname ? ops->byname(name, host, error) : system_byname(name, host, error);
  if (!found) return 0;
  host->name[sizeof host->name - 1] = '\0';
  if (!netdb_name_ok(host->name)) {
    char safe[160];
    strnsafe(safe, name, sizeof safe, strlen(name));
    log_numbered("401 Internal error: illegal canonical hostname for %.128s", safe);
    *error = WSA_NO_RECOVERY;
    return 0;
  }
  return 1;
}

int netdb_gethostbyaddr(const void* address, int length, int family, NETDB_HOST* host) {
  memset(host, 0, sizeof *host);
  if (length != 4 || family != AF_INET) return 0;
  uint32_t a;
  memcpy(&a, address, 4);
  const NETDB_OPS* ops = netdb_ops.load();
  int found = ops && ops->byaddr ? ops->byaddr(a, host) : system_byaddr(a, host);
  if (!found) return 0;
  host->name[sizeof host->name - 1] = '\0';
  if (!netdb_name_ok(host->name)) {
    in_addr in{a};
    log_numbered("401 Internal error: illegal hostname for %s", inet_ntoa(in));
    return 0;
  }
  return 1;
}

NETDB_NET* netdb_getnetbyname(const char* name) {
  static thread_local NETDB_NET entry;
  const char* root = getenv("SystemRoot");
  if (root == nullptr) {
    log_numbered("401 Internal error: getenv(SystemRoot) failed");
    return nullptr;
  }
  std::string path = sys_path(std::string(root) + "\\system32\\drivers\\etc\\networks");
  FILE* fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return nullptr;
  char line[261];
  NETDB_NET* result = nullptr;
  while (fgets(line, sizeof line, fp) != nullptr) {
    if (line[0] == '#') continue;
    char net_name[261], number[261], aliases[261];
    if (sscanf(line, "%260s %260s %260s", net_name, number, aliases) < 2) continue;
    if (strcmp(net_name, name) != 0) continue;
    in_addr a;
    if (inet_aton(number, &a) == 0) continue;
    snprintf(entry.name, sizeof entry.name, "%s", net_name);
    entry.net = a.s_addr;
    result = &entry;
    break;
  }
  fclose(fp);
  return result;
}

}  // namespace ostrel
