// A copy of the calling process: the child runs on from the same point with
// the same memory at the same addresses, the same descriptors and handles,
// and only the calling thread.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

// The child's pid in the parent, 0 in the child, -1 with the last error set
// (no child was made). Before it returns in the child:
// - the process id is looked up afresh (GetCurrentProcessId, the object
//   table's holder identity);
// - the records of the parent's other threads, which the child does not
//   have, are marked ended (waits on their handles return), and the calling
//   thread's record takes its new id;
// - the views of sections mapped by the parent count as the child's holds,
//   as its inherited handles do;
// - a process that registered remote entries listens for them under its
//   own pid and start time, with the same tokens.
// The parent returns once the child has done so, so nothing the parent
// closes meanwhile takes the last hold of an object the child inherited.
// Locks of the platform that other threads may hold are taken around the
// copy, so none is left held in the child.
int process_fork();

// The same, but the parent returns at once: it may go on with work of its
// own while the child takes its holds, and calls process_fork_settle (which
// waits for them) before it closes a handle or unmaps a view, or returns.
struct ForkSettle {
  int fd = -1;
};
int process_fork(ForkSettle* settle);
void process_fork_settle(ForkSettle* settle);

// In a fork's child: the pages of a shared mapping from START for BYTES
// that the child's set-up is about to change, mapped in one call. The copy
// leaves the child none of the parent's page entries of a shared mapping,
// and each page would otherwise cost a fault of its own. A hint: a failure
// changes nothing.
void process_fork_map_shared(const void* start, size_t bytes);

// At a program's start: the pages of this library's writable data up to
// DATA_END (its small variables, nearly all of which the start writes),
// mapped in one call, and the ranges a fork's child maps ahead found. A
// hint: a failure changes nothing. Called once, from the library's first
// constructor, before any other thread of the process can fork through
// this library.
void process_start_map_ahead(const void* data_end);

}  // namespace ostrel
