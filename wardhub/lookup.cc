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

namespace ostrel {

namespace {

int sys_host_addresses(const char* name, uint32_t* addresses, int room) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  int n = 0;
  for (addrinfo* ai = list; ai && n < room; ai = ai->ai_next) {
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    bool seen = false;
    for (int i = 0; i < n; ++i) seen = seen || addresses[i] == a;
    if (!seen) addresses[n++] = a;
  }
  freeaddrinfo(list);
  return n;
}

bool sys_address_name(uint32_t address, char* name, size_t size) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return false;
  snprintf(name, size, "%s", host);
  return true;
}

bool sys_network_by_name(const char* name, uint32_t* network) {
  netent* n = getnetbyname(name);
  if (!n || n->n_addrtype != AF_INET) return false;
  uint32_t net = n->n_net;
  // getnetbyname gives the network number unshifted ("10" for 10.0.0.0).
  while (net && !(net & 0xFF000000u)) net <<= 8;
  *network = net;
  return true;
}

const char* sys_host_name() {
  static char name[257];
  if (!name[0] && gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return name;
}

int sys_thissystem(const char* name, int refresh) {
  if (strcasecmp(name, "localhost") == 0) return 1;
  if (strcasecmp(name, sys_host_name()) == 0) return 1;
  uint32_t addresses[32];
  int n = sys_host_addresses(name, addresses, 32);
  for (int i = 0; i < n; ++i)
    if ((addresses[i] >> 24) == 127) return 1;
  return 0;
}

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
