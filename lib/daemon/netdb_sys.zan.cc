// Host-name look-ups over the emulation runtime: the socket add-in's
// gethostbyname and gethostbyaddr, whose failures h_errno names.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "lib/daemon/netdb_sys.h"

namespace ostrel {
namespace {

int socket_error(int h_error) {
  switch (h_error) {
    case TRY_AGAIN: return WSA_TRY_AGAIN;
    case NO_RECOVERY: return WSA_NO_RECOVERY;
    case NO_DATA: return WSA_NO_DATA;
    default: return WSA_HOST_NOT_FOUND;
  }
}

// The entry's official name and IPv4 addresses into host; false when it
// has none.
bool take(const hostent* entry, NETDB_HOST* host) {
  if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr) return false;
  const char* name = entry->h_name ? entry->h_name : "";
  snprintf(host->name, sizeof host->name, "%s", name);
  if (strlen(name) >= sizeof host->name) host->name[0] = '\0';  // fails the name check
  host->count = 0;
  for (char** a = entry->h_addr_list; *a != nullptr && host->count < NETDB_MAX_ADDRESSES; ++a) {
    uint32_t address;
    memcpy(&address, *a, 4);
    bool seen = false;
    for (int i = 0; i < host->count; i++) seen = seen || host->addresses[i] == address;
    if (!seen) host->addresses[host->count++] = address;
  }
  return host->count > 0;
}

}  // namespace

int netdb_system_byname(const char* name, NETDB_HOST* host, int* error) {
  const hostent* entry = gethostbyname(name);
  if (entry == nullptr) {
    *error = socket_error(h_errno);
    return 0;
  }
  if (!take(entry, host)) {
    *error = WSA_NO_DATA;
    return 0;
  }
  return 1;
}

int netdb_system_byaddr(uint32_t address, NETDB_HOST* host) {
  const hostent* entry = gethostbyaddr(&address, 4, AF_INET);
  if (entry == nullptr || !take(entry, host)) return 0;
  // The address asked is the answer's address, whatever the name has.
  host->count = 1;
  host->addresses[0] = address;
  return 1;
}

}  // namespace ostrel
