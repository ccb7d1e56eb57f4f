// Sections of the paging file (file mappings) and their views, shared by
// name between the processes of one drive root like the other kernel
// objects (see sync.h): creating an existing name opens it with the last
// error ERROR_ALREADY_EXISTS; a section lives while any process holds a
// handle or a view of it, and disappears with the last one, also when the
// holders were killed. Only sections of the paging file exist (file null or
// INVALID_HANDLE_VALUE). Also the system information and the handle flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process/memory.h"  // VirtualQuery, MEMORY_BASIC_INFORMATION, PAGE_ and MEM_ values
#include "platform/base/system.h"
#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD FILE_MAP_COPY = 0x0001u;
constexpr DWORD FILE_MAP_WRITE = 0x0002u;
constexpr DWORD FILE_MAP_READ = 0x0004u;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;

constexpr DWORD HANDLE_FLAG_INHERIT = 0x1u;
constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x2u;

HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD size_high, DWORD size_low,
                          const char* name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name);
// A view of bytes (0: to the end) from offset, which must be a multiple of
// the allocation granularity. MapViewOfFileEx places it at base (null: any
// address) and fails when that range is taken.
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes);
void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes, void* base);
BOOL UnmapViewOfFile(const void* base);
// The process is ending (ExitProcess): from here on UnmapViewOfFile gives
// back a view's hold but leaves its pages mapped. The end of the process
// takes them with the rest of its memory in one go, where an unmapping
// while other threads live flushes their processors' address caches.
void section_views_process_ending();

// VirtualQuery (platform/process/memory.h) describes a view as one committed
// region of type MEM_MAPPED; this is its part: false when the address lies
// in no view of this process.
bool section_view_query(uintptr_t address, MEMORY_BASIC_INFORMATION* info);

// GetSystemInfo and SYSTEM_INFO: platform/base/system.h.

// Handle flags of any handle. The inherit flag is kept with the handle (a
// fork child inherits every handle; programs started by process_create get
// only their standard handles).
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE handle, DWORD* flags);

}  // namespace ostrel
