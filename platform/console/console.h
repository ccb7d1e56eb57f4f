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
//   ENABLE_PROCESSED_INPUT  control keys (Ctrl+C) are handled by the system;
//                       for input records (console_input.h) Ctrl+C is then
//                       the Ctrl-C event and not a record. Once the record
//                       reader has the terminal, SetConsoleMode keeps the
//                       line and echo modes without changing the terminal.
// Without line input ReadConsoleA returns the characters that are there,
// waiting for at least one.
//
// The screen buffer. The first call that reads or draws the output side as
// a grid of cells (GetConsoleScreenBufferInfo, SetConsoleCursorPosition,
// WriteConsoleW, the fills, ScrollConsoleScreenBuffer, the attribute and
// cursor calls, SetConsoleMode of the output side) gives the terminal to a
// screen buffer of the terminal's size (screen.h), kept at that size when
// the terminal is resized. From then on the terminal's own line discipline
// is off (raw input, no signals, no echo, no output processing), every
// output call draws through the screen buffer, and the input modes are
// kept by the console without changing the terminal. The terminal's
// settings, its colours and its cursor come back when the process ends.
// Before that, WriteConsoleA writes its bytes to the terminal unchanged
// (the password tools' prompts).
//
// Output modes:
//   ENABLE_PROCESSED_OUTPUT  backspace, tab, bell, carriage return and
//                            newline act (newline to the start of the next
//                            line) instead of being shown.
//   ENABLE_WRAP_AT_EOL_OUTPUT  text reaching the end of a line goes on at
//                            the start of the next, scrolling at the bottom;
//                            without it the last column is overwritten.
#pragma once

#include "platform/console/screen.h"
#include "platform/base/types.h"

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

// Leaves the console. The terminal's settings as the process found them
// are put back first; then the console's handles and the standard handles
// that are on the terminal are pointed at the null device (what is written
// to them goes nowhere, a read meets the end), and the process has no
// console from then on: console_open fails with ERROR_INVALID_HANDLE. A
// process that is not its session's leader also gives up the terminal as
// its controlling terminal (the leader keeps it: giving it up would hang
// up the terminal's other programs). FALSE with ERROR_INVALID_PARAMETER
// for a process without a console.
BOOL FreeConsole();

BOOL GetConsoleMode(HANDLE console, DWORD* mode);
// Fails with ERROR_INVALID_PARAMETER for echo without line input.
BOOL SetConsoleMode(HANDLE console, DWORD mode);

// Reads at most to_read characters from the console input. A line longer
// than the buffer comes back in pieces on the following calls.
BOOL ReadConsoleA(HANDLE console, void* buffer, DWORD to_read, DWORD* read, void* reserved);
BOOL WriteConsoleA(HANDLE console, const void* buffer, DWORD to_write, DWORD* written, void* reserved);

// Drops everything typed and not yet read.
BOOL FlushConsoleInputBuffer(HANDLE console);

// The screen buffer of the output side (types and behaviour in screen.h).
// Each fails with ERROR_INVALID_HANDLE for the input side.
BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info);
BOOL SetConsoleCursorPosition(HANDLE console, COORD position);
BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD to_write, DWORD* written, void* reserved);
BOOL FillConsoleOutputCharacterA(HANDLE console, char c, DWORD length, COORD start, DWORD* filled);
BOOL FillConsoleOutputAttribute(HANDLE console, WORD attribute, DWORD length, COORD start, DWORD* filled);
BOOL ScrollConsoleScreenBuffer(HANDLE console, const SMALL_RECT* scroll, const SMALL_RECT* clip, COORD destination,
                               const CHAR_INFO* fill);
BOOL SetConsoleTextAttribute(HANDLE console, WORD attribute);
BOOL GetConsoleCursorInfo(HANDLE console, CONSOLE_CURSOR_INFO* info);
BOOL SetConsoleCursorInfo(HANDLE console, const CONSOLE_CURSOR_INFO* info);

// With hold TRUE, what the screen-buffer calls on console (an output
// handle) draw is collected instead of written at the end of each call;
// with FALSE it is written, at once. A writer of many calls in a row (a
// run of text, its line ends and scrolls) so draws them with one write to
// the terminal. A write that failed while held fails the release.
BOOL console_hold_drawing(HANDLE console, BOOL hold);

// The terminal's character set as a code page: CP_UTF8 when the locale of
// the environment (LC_ALL, else LC_CTYPE, else LANG) names UTF-8, else
// CP_LATIN1 (each byte the character of its number).
constexpr UINT CP_LATIN1 = 28591;
constexpr UINT CP_UTF8 = 65001;
UINT GetConsoleOutputCP();

// The foreground process group of the console's terminal; -1 when the
// process has no console or it cannot be read.
int console_foreground_group();

// The terminal's settings as they were before the first change this process
// made (its screen buffer, its record reader, SetConsoleMode) are kept and
// put back, with the terminal's colours and cursor, on every way the
// process ends: exit, ExitProcess, and the interrupt, quit, terminate and
// hang-up signals while their action is the default one.
// The console's own calls keep the settings of terminal descriptor fd
// before they first change them.
void console_keep_terminal_settings(int fd);
// For a server of the terminal whose clients have all gone: the kept
// settings are put back while the process lives on; console_retake_terminal
// gives the terminal the settings it had at the release again. Neither
// does anything when nothing was kept.
void console_release_terminal();
void console_retake_terminal();

}  // namespace ostrel
