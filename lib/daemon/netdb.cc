// Host-name lookups through the socket library's resolver (netdb_sys.h),
// with the check that an answer's official name is a plausible host name,
// and the networks file.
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
#include "lib/daemon/netdb_sys.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {

namespace {

std::atomic<const NETDB_OPS*> netdb_ops{nullptr};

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
  int found = ops && ops->byname ? ops->byname(name, host, error) : netdb_system_byname(name, host, error);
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
  int found = ops && ops->byaddr ? ops->byaddr(a, host) : netdb_system_byaddr(a, host);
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
