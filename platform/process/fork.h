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
// In a fork's child: the page of code at CODE (the caller's, where the
// child goes on once the fork returns), mapped in one call: the copy maps
// no page of a program's code, and the parent's loaded objects that the
// child maps ahead are the libraries'. A hint.
void process_fork_map_code(const void* code);

// A thread that runs on in the parent of a fork and writes its stack soon
// after (one that wakes when the child ends): the top PAGES pages of the
// calling thread's stack, those the process has, are copied in the parent
// right after each fork, while the child sets itself up, rather than each
// costing a fault of its own when the thread wakes. Returns a mark for
// process_fork_stack_ahead_end (which the thread calls before it ends), or
// -1 when none is free or the stack is not known. A hint: the child
// forgets the marks of its parent's threads.
int process_fork_stack_ahead(size_t pages);
void process_fork_stack_ahead_end(int mark);

}  // namespace ostrel
