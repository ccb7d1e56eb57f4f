// Windows of one process, for code that receives window messages: window
// classes, windows and a message queue per thread. Nothing is drawn and no
// other process sees these windows. A window belongs to the thread that
// created it: what is posted to it waits in that thread's queue until the
// thread's message loop takes it and dispatches it to the window's
// procedure, on that thread.
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "platform/desktop/user.h"

namespace ostrel {

using HINSTANCE = void*;
using HICON = void*;
using HCURSOR = void*;
using HBRUSH = void*;
using HMENU = void*;
using HACCEL = void*;
using ATOM = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
};

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr DWORD WS_DISABLED = 0x08000000u;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr int GWL_WNDPROC = -4;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_INVALID_INDEX = 1413;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// A class by name (case-insensitive): its atom, or 0 with
// ERROR_CLASS_ALREADY_EXISTS when the name is taken (ERROR_INVALID_PARAMETER
// without a name or procedure).
ATOM RegisterClassA(const WNDCLASSA* window_class);
// A window of a registered class on the calling thread, which gets a queue
// if it has none; the procedure first receives WM_CREATE, and a return of
// -1 refuses the window. Null with ERROR_CANNOT_FIND_WND_CLASS for an
// unknown class.
HWND CreateWindowExA(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* parameter);
// GWL_WNDPROC only: sets the window's procedure and returns the previous
// one (0 with ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_INDEX).
LONG_PTR SetWindowLongA(HWND window, int index, LONG_PTR value);
// Whether the window was visible before.
BOOL ShowWindow(HWND window, int command);
// The default answer to every message: 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The thread that created the window (and, in process, this process's id).
DWORD GetWindowThreadProcessId(HWND window, DWORD* process);
// Appends a message to the queue of the window's thread (a null window: of
// the calling thread). FALSE with ERROR_INVALID_WINDOW_HANDLE.
BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Posts WM_QUIT with the exit code to the calling thread's queue.
void PostQuitMessage(int exit_code);
// Waits for the calling thread's next message (for window, or any when
// null, within first..last when not both 0): TRUE, or FALSE for WM_QUIT.
BOOL GetMessageA(MSG* message, HWND window, UINT first, UINT last);
// Makes no character messages here (no keyboard): FALSE.
BOOL TranslateMessage(const MSG* message);
// Calls the message's window procedure on the calling thread: its answer
// (0 without a window).
LRESULT DispatchMessageA(const MSG* message);
// No module holds accelerator resources: null with
// ERROR_RESOURCE_NAME_NOT_FOUND.
HACCEL LoadAcceleratorsA(HINSTANCE instance, const char* name);
// Without a table nothing is translated: 0.
int TranslateAcceleratorA(HWND window, HACCEL table, MSG* message);

}  // namespace ostrel
