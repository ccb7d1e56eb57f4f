// The clipboard and the global memory blocks its data travel in.
//
// One clipboard per drive root, holding text only (CF_TEXT), kept in a 0600
// file of the root-only run directory "<root>/run/ostrel/clipboard" and
// replaced whole (a new file renamed over the old), so a reader never sees
// half a change. One process at a time has it open: OpenClipboard takes a
// lock that a second process cannot get until the first closes (its end
// closes it too). Every call honours platform_fail_next under its own name.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

namespace ostrel {

using HGLOBAL = void*;
using HWND = void*;

constexpr UINT GMEM_FIXED = 0x0000u;
constexpr UINT GMEM_MOVEABLE = 0x0002u;
constexpr UINT GMEM_ZEROINIT = 0x0040u;
constexpr UINT GMEM_DDESHARE = 0x2000u;

constexpr UINT CF_TEXT = 1;

constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

// The largest text the clipboard holds (16 MiB).
constexpr size_t kClipboardMaxText = 16u << 20;

// A block of size bytes (zeroed with GMEM_ZEROINIT); null with the last
// error on failure. Lock gives its address (null for a handle that names no
// block); Unlock is TRUE while locks remain; Free gives null, or the handle
// when it names no block.
HGLOBAL GlobalAlloc(UINT flags, size_t size);
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);
size_t GlobalSize(HGLOBAL block);

// FALSE with ERROR_ACCESS_DENIED while another process has it open; a
// process that has it open already may open it again.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Empties it; the clipboard must be open (ERROR_CLIPBOARD_NOT_OPEN).
BOOL EmptyClipboard();
// The text in a block that stays the clipboard's (valid until this process
// changes the clipboard or asks again): null when there is none or the
// format is not CF_TEXT. The clipboard must be open.
HGLOBAL GetClipboardData(UINT format);
// Puts the text of block (to its first NUL) on the clipboard; the block
// then belongs to the clipboard and is freed. Only CF_TEXT
// (ERROR_NOT_SUPPORTED); the clipboard must be open; text beyond
// kClipboardMaxText gives ERROR_NOT_ENOUGH_MEMORY. The block, or null.
HGLOBAL SetClipboardData(UINT format, HGLOBAL block);
// Whether the clipboard holds data of the format (no need to open it).
BOOL IsClipboardFormatAvailable(UINT format);

}  // namespace ostrel
