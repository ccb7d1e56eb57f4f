// The host-name look-ups of the socket library the program was built
// with (netdb_sys.host.cc or netdb_sys.zan.cc): on the host the C
// library's resolver, over the emulation runtime the socket add-in's
// gethostbyname and gethostbyaddr. netdb.cc checks what they answer.
#pragma once

#include <cstdint>

#include "lib/daemon/resolver.h"

namespace ostrel {

// The socket errors of a failed look-up.
constexpr int WSA_HOST_NOT_FOUND = 11001;
constexpr int WSA_TRY_AGAIN = 11002;
constexpr int WSA_NO_RECOVERY = 11003;
constexpr int WSA_NO_DATA = 11004;

// The name's official name and IPv4 addresses (each once): 1, or 0 with
// *error one of the socket errors above. An official name too long for
// the record is left empty.
int netdb_system_byname(const char* name, NETDB_HOST* host, int* error);

// The name of an IPv4 address (network byte order): 1, or 0.
int netdb_system_byaddr(uint32_t address, NETDB_HOST* host);

}  // namespace ostrel
