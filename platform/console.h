// The console: the program's terminal window. Here the console is the
// process's controlling terminal; a process without one has no console, and
// opening it fails with ERROR_INVALID_HANDLE. The console is opened by name,
// CreateFileA("CONIN$") or ("CONOUT$") (file.h), whatever the process's
// descriptors 0, 1 and 2 were redirected to, so a tool can read a password
// from the console while its standard input is a pipe. The standard handles
// are the process's descriptors 0, 1 and 2.
//
// Input modes:
//   ENABLE_LINE_INPUT   ReadConsoleA returns whole lines, ended by CR LF
//                       (the console's own line end), once Enter is pressed;
//                       0 characters at the end of input.
//   ENABLE_ECHO_INPUT   typed characters are shown; only with line input.
//   ENABLE_PROCESSED_INPUT  control keys (Ctrl+C) are handled by the system.
// Without line input ReadConsoleA returns the characters that are there,
// waiting for at least one.
#pragma once

#include "platform/types.h"

namespace ostrel {

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001u;
constexpr DWORD ENABLE_LINE_INPUT = 0x0002u;
constexpr DWORD ENABLE_ECHO_INPUT = 0x0004u;

constexpr DWORD ENABLE_PROCESSED_OUTPUT = 0x0001u;
constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 0x0002u;

// The standard handle of the input, output or error side: a handle of the
// process's descriptor 0, 1 or 2 (a file, pipe, character device or
// socket), INVALID_HANDLE_VALUE (ERROR_INVALID_HANDLE) when that descriptor
// is closed or was closed when the process started (such descriptors are
// held on the null device, so that no file the process opens takes their
// numbers). The same handle comes back while it stays open; closing it
// closes the descriptor.
HANDLE GetStdHandle(DWORD which);

// The console handle of "CONIN$" or "CONOUT$" (CreateFileA's work for those
// names). The same handle comes back on every call; it needs no closing.
HANDLE console_open(const char* name);

BOOL GetConsoleMode(HANDLE console, DWORD* mode);
// Fails with ERROR_INVALID_PARAMETER for echo without line input.
BOOL SetConsoleMode(HANDLE console, DWORD mode);

// Reads at most to_read characters from the console input. A line longer
// than the buffer comes back in pieces on the following calls.
BOOL ReadConsoleA(HANDLE console, void* buffer, DWORD to_read, DWORD* read, void* reserved);
BOOL WriteConsoleA(HANDLE console, const void* buffer, DWORD to_write, DWORD* written, void* reserved);

// Drops everything typed and not yet read.
BOOL FlushConsoleInputBuffer(HANDLE console);

}  // namespace ostrel
