// Name lookups for the fuzz targets whose code resolves names from its
// input: no name resolves and no address has a name, so no input makes a
// target wait on the machine's resolver (an input naming a server of an
// authentication scheme would otherwise send a query and wait out its
// time limit) and nothing leaves the process.
#pragma once

#include <cstdint>

#include "lib/daemon/resolver.h"

namespace ostrel_fuzz {

inline int offline_byname(const char*, ostrel::NETDB_HOST*, int* error) {
  if (error) *error = 11001;  // host not found
  return 0;
}
inline int offline_byaddr(uint32_t, ostrel::NETDB_HOST*) { return 0; }

// Makes every later lookup of this process answer "not found".
inline void resolve_nothing() {
  static const ostrel::NETDB_OPS offline = {offline_byname, offline_byaddr};
  ostrel::netdb_set_ops(&offline);
}

}  // namespace ostrel_fuzz
