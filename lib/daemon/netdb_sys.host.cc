// Host-name look-ups on the host: the C library's resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "lib/daemon/netdb_sys.h"

namespace ostrel {

int netdb_system_byname(const char* name, NETDB_HOST* host, int* error) {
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

int netdb_system_byaddr(uint32_t address, NETDB_HOST* host) {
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

}  // namespace ostrel
