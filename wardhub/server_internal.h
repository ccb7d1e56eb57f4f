// Shared by the server loop (server.cc) and the query protocol's framing
// (query_proto.cc); not for other users.
#pragma once

#include "wardhub/server.h"

namespace ostrel {

// Read side of a query client: 0 close, 1 keep reading, 2 answer ready.
int query_read(fddesc* d);
// Write side of a query client: 0 close, 1 back to reading, 2 keep writing.
int query_write(fddesc* d);

}  // namespace ostrel
