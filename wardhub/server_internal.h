// Shared by the server loop (server.cc) and the query protocol's framing
// (query_proto.cc); not for other users.
#pragma once

#include "wardhub/server.h"

namespace ostrel {

// Read side of a query client: 0 close, 1 keep reading, 2 answer ready.
int query_read(fddesc* d);
// Write side of a query client: 0 close, 1 back to reading, 2 keep writing.
int query_write(fddesc* d);
// The answer of a client's R that waited for the rules: it goes out after
// the answers before it, and the requests held after it are answered;
// the record's next state as a side's result.
int query_reread_answered(fddesc* d, const char* result);

// Applies a side's result to the record: 0 closes it, WANT_READ and
// WANT_WRITE set what it waits for, 3 neither; others change nothing.
void fd_apply(fddesc* d, int result);

// reread.cc: R with the rules text gathered by the loop.
// The R of a query client: its answer when the re-read is done at once,
// null when it waits for the rules text (the client's reread_wait is set).
const char* reread_request(fddesc* d);
// Read side of the fetch's record (it is closed when the fetch ends).
int reread_read(fddesc* r);
// Gives the fetch up at its time limit (the file is read instead).
void reread_timer(time_t now);
bool reread_running();
void reread_reset();

}  // namespace ostrel
