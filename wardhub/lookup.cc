// The system's name lookups, used until a test replaces them.
#include "wardhub/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/daemon/resolver.h"

namespace ostrel {

namespace {

// Host names go through the daemon library's resolver cache (addresses in
// network byte order there, host byte order here).
int sys_host_addresses(const char* name, uint32_t* addresses, int room) {
  uint32_t found[NETDB_MAX_ADDRESSES];
  int n = resolver_lookup(name, found, room < NETDB_MAX_ADDRESSES ? room : NETDB_MAX_ADDRESSES);
  for (int i = 0; i < n; ++i) addresses[i] = ntohl(found[i]);
  return n < 0 ? 0 : n;
}

bool sys_address_name(uint32_t address, char* name, size_t size) {
  return resolver_reverse(htonl(address), name, size) == 1;
}

// The networks file under the system root. Its numbers may be written
// unshifted ("10" for 10.0.0.0), as the networks file allows.
bool sys_network_by_name(const char* name, uint32_t* network) {
  NETDB_NET* n = netdb_getnetbyname(name);
  if (!n) return false;
  uint32_t net = ntohl(n->net);
  while (net && !(net & 0xFF000000u)) net <<= 8;
  *network = net;
  return true;
}

const char* sys_host_name() {
  static char name[257];
  if (!name[0] && gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return name;
}

int sys_thissystem(const char* name, int refresh) { return thissystem(name, refresh); }

int sys_service_port(const char* name) {
  servent result;
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(name, "tcp", &result, buffer, sizeof buffer, &found) != 0 || !found) return 0;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

bool sys_service_name(int port, char* name, size_t size) {
  servent result;
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyport_r(htons(static_cast<uint16_t>(port)), "tcp", &result, buffer, sizeof buffer,
                      &found) != 0 || !found)
    return false;
  snprintf(name, size, "%s", found->s_name);
  return true;
}

const WH_LOOKUPS kSystem = {sys_host_addresses, sys_address_name, sys_network_by_name,
                            sys_thissystem,     sys_host_name,    sys_service_port,
                            sys_service_name};
const WH_LOOKUPS* g_lookups = &kSystem;

}  // namespace

const WH_LOOKUPS& wh_lookups() { return *g_lookups; }
void wh_set_lookups(const WH_LOOKUPS* lookups) { g_lookups = lookups ? lookups : &kSystem; }

}  // namespace ostrel
