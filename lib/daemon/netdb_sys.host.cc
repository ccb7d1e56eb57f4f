// Host-name look-ups on the host: the C library's resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "lib/daemon/netdb_sys.h"
#include "platform/net/hostlookup.h"

namespace ostrel {

int netdb_system_byname(const char* name, NETDB_HOST* host, int* error) {
  HostLookup<NETDB_MAX_ADDRESSES> lookup;
  int rc = lookup.run(name);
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
  if (lookup.count() == 0) {
    *error = WSA_NO_DATA;
    return 0;
  }
  const char* canon = lookup.canonical();
  snprintf(host->name, sizeof host->name, "%s", canon);
  if (strlen(canon) >= sizeof host->name) host->name[0] = '\0';  // fails the name check
  host->count = lookup.count();
  memcpy(host->addresses, lookup.addresses(), sizeof(uint32_t) * static_cast<size_t>(lookup.count()));
  return 1;
}

int netdb_system_byaddr(uint32_t address, NETDB_HOST* host) {
  char name[NI_MAXHOST];
  if (host_name_of(address, name, sizeof name) != 0) return 0;
  snprintf(host->name, sizeof host->name, "%.255s", name);
  if (strlen(name) >= sizeof host->name) host->name[0] = '\0';
  host->count = 1;
  host->addresses[0] = address;
  return 1;
}

}  // namespace ostrel
