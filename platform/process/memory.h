// Virtual memory as reserved and committed ranges: VirtualAlloc,
// VirtualFree, VirtualQuery and VirtualQueryEx.
//
// A reservation is an inaccessible anonymous mapping; committing pages makes
// them accessible (and zero the first time, or after a decommit). This
// process's reservations are kept in a fixed table with one state byte per
// page, so a query reports regions of equal state and protection exactly.
// Memory outside the table, and every address of another process, is
// described from the process's map listing. Nothing here allocates from the
// C heap: the heaps of platform/process/heap.h are built on these calls.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD MEM_COMMIT = 0x1000u;
constexpr DWORD MEM_RESERVE = 0x2000u;
constexpr DWORD MEM_DECOMMIT = 0x4000u;
constexpr DWORD MEM_RELEASE = 0x8000u;
constexpr DWORD MEM_FREE = 0x10000u;
constexpr DWORD MEM_PRIVATE = 0x20000u;
constexpr DWORD MEM_MAPPED = 0x40000u;
constexpr DWORD MEM_IMAGE = 0x1000000u;

constexpr DWORD PAGE_NOACCESS = 0x01u;
constexpr DWORD PAGE_READONLY = 0x02u;
constexpr DWORD PAGE_READWRITE = 0x04u;
constexpr DWORD PAGE_WRITECOPY = 0x08u;
constexpr DWORD PAGE_EXECUTE = 0x10u;
constexpr DWORD PAGE_EXECUTE_READ = 0x20u;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40u;
constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80u;
constexpr DWORD PAGE_GUARD = 0x100u;
constexpr DWORD PAGE_NOCACHE = 0x200u;

constexpr DWORD ERROR_INVALID_ADDRESS = 487;

struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress;     // the page of the address
  void* AllocationBase;  // the reservation, view or mapping that holds it
  DWORD AllocationProtect;
  size_t RegionSize;     // from BaseAddress over pages of the same state
  DWORD State;
  DWORD Protect;
  DWORD Type;
};

// The allocation granularity of reservations (64 KiB) and the page size.
size_t virtual_granularity();
size_t virtual_page_size();

// MEM_RESERVE, MEM_COMMIT or both. A reservation's address is rounded down
// to the granularity (null: anywhere); a commit must lie inside one
// reservation of this process and is rounded out to whole pages.
void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect);
// A read-write MEM_COMMIT of the pages holding [address, address + size)
// whose first ready bytes are about to be written: their pages are made
// present now, in the call that commits them where none was committed
// before, instead of by a fault at the first write to each. Pages committed
// before keep their contents. FALSE with the last error set as VirtualAlloc
// sets it.
BOOL virtual_commit_ready(void* address, size_t size, size_t ready);
// MEM_DECOMMIT of the pages holding [address, address + size) (size 0: to
// the end of the reservation), or MEM_RELEASE of a whole reservation (its
// base and size 0).
BOOL VirtualFree(void* address, size_t size, DWORD type);
// The region holding address: pages from its page on with the same state
// and protection. A view of a section is one committed MEM_MAPPED region;
// an address in no mapping lies in a MEM_FREE region up to the next one.
// 0 (ERROR_INVALID_PARAMETER) beyond the address space.
size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length);
// The same for the process of a handle (this process's pseudo handle, or a
// process handle).
size_t VirtualQueryEx(HANDLE process, const void* address, MEMORY_BASIC_INFORMATION* info, size_t length);

// Memory for a table that grows by many pages at a time: size bytes (a
// multiple of large_page_size()) of zeroed read-write memory aligned to
// large_page_size(), which the system backs with large pages where it has
// them (one fault for each large page rather than for each page) and with
// pages where not. Outside the reservations above; null with the last error
// set (ERROR_INVALID_PARAMETER for a size of no whole large pages) when it
// cannot be had. large_pages_free gives it back whole.
size_t large_page_size();
void* large_pages_alloc(size_t size);
BOOL large_pages_free(void* address, size_t size);

}  // namespace ostrel
