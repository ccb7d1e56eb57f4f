// A set of processes whose ends one thread waits for. The thread sleeps
// until one of them ends or another thread wakes it, and learns which ended
// by the key each was added with. Adding and removing a process do not wake
// the waiting thread (a wait for handles would have to start again with the
// new list), and the end of a process wakes the waiting thread itself, not
// a relay that then wakes it.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

namespace ostrel {

struct ProcessEndSet;

// A new, empty set; null with the last error set.
ProcessEndSet* process_end_set_create();
// Adds the process of a process handle under key (one process per key);
// the set holds a descriptor of its own, so the handle may be closed after
// remove. FALSE with the last error set.
BOOL process_end_set_add(ProcessEndSet* set, HANDLE process, uint64_t key);
// Takes the process of key out of the set; nothing when key names none.
void process_end_set_remove(ProcessEndSet* set, uint64_t key);
// Waits up to ms for ends: writes the keys of processes that ended (at most
// max) and returns how many. Each process is reported once, and stays in
// the set until it is removed. 0 when woken or when the time ran out; -1
// with the last error set on failure.
int process_end_set_wait(ProcessEndSet* set, uint64_t* keys, int max, DWORD ms);
// Ends a wait of another thread (or the next one) with 0.
void process_end_set_wake(ProcessEndSet* set);
// Frees the set and its descriptors.
void process_end_set_close(ProcessEndSet* set);
// In a copy of the process (fork), which shares the set's watch with the
// original: frees the copy's descriptors and records without changing
// what the original watches.
void process_end_set_forget(ProcessEndSet* set);

}  // namespace ostrel
