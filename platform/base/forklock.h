// Where the locks that a fork takes are kept.
#pragma once

// A process-wide lock that the fork takes and that both processes release
// or make afresh right after the copy. The copy leaves every page of the
// parent shared and write-protected, and the first write to one in either
// process copies it: the fork's locks kept together on one page cost each
// process one copy, not one per lock scattered among the libraries' data.
// Each on a cache line of its own: threads taking different ones do not
// contend for one line.
#define OSTREL_FORK_LOCK __attribute__((section("ostrel_fork_locks"), aligned(64)))
// Small state that either process writes at every fork, kept on the same
// page as the locks: the parent's marks, and what a fork child puts right
// at its start and end (its ids, the handles and locks it makes afresh, the
// lists it empties). Elsewhere each such variable would cost a copy of its
// page; a fork child copies this section's pages ahead in one call
// (process_fork) and leaves the rest of the libraries' data shared.
#define OSTREL_FORK_STATE __attribute__((section("ostrel_fork_locks")))
