// Small blocks of memory kept for reuse per thread, and the bytes held
// counted per thread.
//
// The driver takes a block or two for each frame on the thread that reads
// the wire and gives them back on its receive thread. Through malloc each
// of those gives a block back to the reading thread's heap with a locked
// step of its own, and each allocation takes one back the same way, and a
// shared count of the bytes held adds two more. Here a block given back
// goes on its thread's list for its size; a list grown to two batches
// hands one batch to a shared depot, and a thread whose list is empty takes
// a batch from there: one lock for a batch of blocks. The bytes held are
// counted in a count of each thread's own, added up when asked.
//
// Blocks larger than the largest size come from malloc and go back to it.
// The depot keeps a bounded number of batches per size; more go back to
// malloc. A block waiting on a list is poisoned for the address sanitizer,
// and so is each block past the length asked for, so a use after it was
// given back or past its end is still reported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

// A block of at least `length` bytes, aligned as malloc aligns; nullptr
// when out of memory.
void* blockcache_get(size_t length);
// Gives back a block from blockcache_get (nullptr is ignored).
void blockcache_put(void* block);

// Adds `delta` to the calling thread's count of bytes held.
void blockcache_count(int64_t delta);
// The counts of every thread, those that ended included, added up.
int64_t blockcache_counted();

// The blocks of each size waiting in the depot (for tests).
size_t blockcache_depot_blocks();

}  // namespace ostrel
