// The few window and text calls the system makes without a window of its
// own: a message box has no screen here, so it writes its caption and text to
// standard error and returns IDOK.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

using HWND = void*;

constexpr UINT MB_OK = 0x00000000u;
constexpr UINT MB_OKCANCEL = 0x00000001u;
constexpr UINT MB_ICONSTOP = 0x00000010u;
constexpr UINT MB_ICONERROR = MB_ICONSTOP;
constexpr UINT MB_SETFOREGROUND = 0x00010000u;
constexpr UINT MB_TOPMOST = 0x00040000u;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Writes "caption: text" (and a line feed) to standard error; IDOK.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

// No process here has windows: the active and focus windows are null; the
// desktop is one fixed window value.
HWND GetActiveWindow();
HWND GetFocus();
HWND GetDesktopWindow();

// Upper-cases length characters of text in place (the Western code page:
// ASCII letters and the accented letters of Latin-1); returns length.
DWORD CharUpperBuffA(char* text, DWORD length);

}  // namespace ostrel
