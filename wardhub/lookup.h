// The name lookups that the control daemon's grammars and scans make, behind
// one table of operations so that tests never leave the machine. Addresses
// are IPv4 in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

struct WH_LOOKUPS {
  // Addresses of a host name (at most room); 0 when it cannot be resolved.
  int (*host_addresses)(const char* name, uint32_t* addresses, int room);
  // Name of an address; false when there is none.
  bool (*address_name)(uint32_t address, char* name, size_t size);
  // A network of the networks file; false when the name is not there.
  bool (*network_by_name)(const char* name, uint32_t* network);
  // 1 when the name is this host, 0 when not, below 0 on error. refresh
  // asks for a fresh look.
  int (*thissystem)(const char* name, int refresh);
  // This host's name (for the 331 warning).
  const char* (*host_name)();
  // TCP port of a service name, 0 when unknown.
  int (*service_port)(const char* name);
  // Name of a TCP port; false when unknown.
  bool (*service_name)(int port, char* name, size_t size);
};

// The operations in force.
const WH_LOOKUPS& wh_lookups();
// Test seam: replaces the operations (null restores the system's).
void wh_set_lookups(const WH_LOOKUPS* lookups);

}  // namespace ostrel
