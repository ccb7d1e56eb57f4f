// Name lookups for tests and fuzz targets: fixed tables, nothing leaves the
// machine.
#pragma once

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "wardhub/lookup.h"

namespace ostrel {
namespace test_lookups {

// Names that count as this host.
inline std::set<std::string>& this_host_names() {
  static std::set<std::string> names{"localhost"};
  return names;
}

inline int host_addresses(const char* name, uint32_t* a, int room) {
  if (strcasecmp(name, "gw1") == 0 && room >= 1) {
    a[0] = 0xC0000201u;  // 192.0.2.1
    return 1;
  }
  if (strcasecmp(name, "web.example") == 0 && room >= 2) {
    a[0] = 0xCB007101u;  // 203.0.113.1
    a[1] = 0xCB007102u;  // 203.0.113.2
    return 2;
  }
  return 0;
}

inline bool address_name(uint32_t address, char* name, size_t size) {
  if (address != 0xC0000201u) return false;
  snprintf(name, size, "gw1");
  return true;
}

inline bool network_by_name(const char* name, uint32_t* network) {
  if (strcmp(name, "office") != 0) return false;
  *network = 0xC6336400u;  // 198.51.100.0
  return true;
}

// "broken" stands for a this-host test that fails.
inline int thissystem(const char* name, int) {
  if (strcmp(name, "broken") == 0) {
    errno = EHOSTUNREACH;
    return -1;
  }
  return this_host_names().count(name) ? 1 : 0;
}
inline const char* host_name() { return "testhost"; }

inline int service_port(const char* name) {
  if (!strcasecmp(name, "telnet")) return 23;
  if (!strcasecmp(name, "smtp")) return 25;
  if (!strcasecmp(name, "ftp")) return 21;
  return 0;
}

inline bool service_name(int port, char* name, size_t size) {
  const char* n = port == 23 ? "telnet" : port == 25 ? "smtp" : port == 21 ? "ftp" : nullptr;
  if (!n) return false;
  snprintf(name, size, "%s", n);
  return true;
}

inline const WH_LOOKUPS& table() {
  static const WH_LOOKUPS t = {host_addresses, address_name, network_by_name, thissystem,
                               host_name,      service_port, service_name};
  return t;
}

}  // namespace test_lookups
}  // namespace ostrel
