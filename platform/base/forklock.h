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
// Small state that the parent writes at every fork, kept on the same page
// as the locks: elsewhere each such variable would cost the parent a copy
// of its page. (What a fork's child writes at its start costs it no fault
// each: the child copies its data pages in one call, process_fork.)
#define OSTREL_FORK_STATE __attribute__((section("ostrel_fork_locks")))
