// Win32 heaps over reserved and committed ranges (platform/process/memory.h).
//
// A heap handle is the base of its first reservation, which starts with the
// heap's own record; VirtualQuery of the handle therefore describes the
// heap's first region. Blocks lie back to back in each reservation, each
// behind a 16-byte header (size, state, the previous block's size), and
// payloads are 16-byte aligned. A heap created with a maximum lives in one
// reservation of that size; a growable heap (maximum 0) reserves more ranges
// as it needs them. Pages beyond a reservation's used part that someone else
// committed (the program break kept at a heap's end) are never handed out:
// the heap steps over them as a block of their own.
//
// Every heap call is serialised by the heap's lock, which is recursive, so
// HeapLock's holder may go on calling; HEAP_NO_SERIALIZE is accepted and
// changes nothing. Nothing here allocates from the C heap, so the C heap
// itself may be built on these calls.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD HEAP_NO_SERIALIZE = 0x00000001u;
constexpr DWORD HEAP_GENERATE_EXCEPTIONS = 0x00000004u;
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008u;
constexpr DWORD HEAP_REALLOC_IN_PLACE_ONLY = 0x00000010u;

// initial: bytes committed at once; maximum 0: growable.
HANDLE HeapCreate(DWORD options, size_t initial, size_t maximum);
// HeapCreate with its (first) range reserved at near, rounded up to an
// allocation granule, when that whole range is free there; anywhere, as
// HeapCreate places it, when it is not.
HANDLE heap_create_near(DWORD options, size_t initial, size_t maximum, const void* near);
BOOL HeapDestroy(HANDLE heap);
// Null with ERROR_NOT_ENOUGH_MEMORY when the heap cannot give the block.
void* HeapAlloc(HANDLE heap, DWORD flags, size_t size);
// Grows or shrinks a block, moving it unless HEAP_REALLOC_IN_PLACE_ONLY
// (then null with ERROR_NOT_ENOUGH_MEMORY and the block unchanged).
// HEAP_ZERO_MEMORY zeroes the bytes a growth adds.
void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, size_t size);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
// The size asked for the block; (size_t)-1 with ERROR_INVALID_PARAMETER for
// something that is not a block of the heap.
size_t HeapSize(HANDLE heap, DWORD flags, const void* block);
// Checks one block (block not null) or every block of the heap: headers,
// chain and free list.
BOOL HeapValidate(HANDLE heap, DWORD flags, const void* block);
BOOL HeapLock(HANDLE heap);
BOOL HeapUnlock(HANDLE heap);
// This process's default heap (created on first use, growable; its first
// range is smaller than other growable heaps').
HANDLE GetProcessHeap();

constexpr DWORD ERROR_NOT_LOCKED = 158;

// A block whose payload is aligned to align (a power of two); freed and
// sized like any other block.
void* heap_alloc_aligned(HANDLE heap, DWORD flags, size_t align, size_t size);
// The bytes a block can hold (at least what was asked).
size_t heap_usable_size(HANDLE heap, const void* block);

// Gives back the end of the heap's first region from address (rounded up to
// a page): the pages from there to the region's end, the heap's own free
// pages and those others committed after them, are decommitted, and the
// heap may grow there again. Fails with ERROR_NOT_ENOUGH_MEMORY, changing
// nothing, when a block in use lies at or beyond the rounded address.
BOOL heap_release_tail(HANDLE heap, void* address);

// Makes fork safe for the heaps: the forking thread holds every heap's lock
// across the fork, and the child makes them afresh. Installed once, by the
// first user that runs after the C library is up (not from inside a heap
// call, which may come before), and before any fork handler that allocates
// in the child.
void heap_install_fork_handlers();

}  // namespace ostrel
