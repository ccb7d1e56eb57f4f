// The console calls that the output interpreter draws with, behind one
// interface so that a screen-buffer fake can stand in for the console in
// tests and in the fuzz target. The methods carry the console calls' names
// and results; the console handle is bound when the object is made.
#pragma once

#include <memory>

#include "platform/console/screen.h"
#include "platform/base/types.h"

namespace ostrel::zantty {

class ConsoleScreen {
 public:
  virtual ~ConsoleScreen() = default;
  virtual BOOL GetConsoleScreenBufferInfo(CONSOLE_SCREEN_BUFFER_INFO* info) = 0;
  virtual BOOL SetConsoleCursorPosition(COORD position) = 0;
  virtual BOOL WriteConsoleA(const char* text, DWORD length, DWORD* written) = 0;
  virtual BOOL WriteConsoleW(const WCHAR* text, DWORD length, DWORD* written) = 0;
  virtual BOOL FillConsoleOutputCharacterA(char c, DWORD length, COORD start, DWORD* filled) = 0;
  virtual BOOL FillConsoleOutputAttribute(WORD attribute, DWORD length, COORD start, DWORD* filled) = 0;
  virtual BOOL ScrollConsoleScreenBuffer(const SMALL_RECT* scroll, const SMALL_RECT* clip, COORD destination,
                                         const CHAR_INFO* fill) = 0;
  virtual BOOL SetConsoleTextAttribute(WORD attribute) = 0;
  virtual BOOL GetConsoleCursorInfo(CONSOLE_CURSOR_INFO* info) = 0;
  virtual BOOL SetConsoleCursorInfo(const CONSOLE_CURSOR_INFO* info) = 0;
  virtual BOOL GetConsoleMode(DWORD* mode) = 0;
  virtual BOOL SetConsoleMode(DWORD mode) = 0;
  // The terminal's character set (CP_UTF8 or CP_LATIN1 of console.h).
  virtual UINT GetConsoleOutputCP() = 0;
  // console_hold_drawing (console.h): the calls between a hold and its
  // release reach the terminal in one write, at the release.
  virtual BOOL HoldDrawing(BOOL hold) = 0;
};

// The real console: the platform's console calls on `conout`, a handle of
// "CONOUT$" (console.h), which the object does not close.
std::unique_ptr<ConsoleScreen> console_screen_of(HANDLE conout);

// The fake: a screen buffer of its own (screen.h) that draws nothing. A
// call named in fail_next() fails once with the given Win32 error, so the
// interpreter's error paths can be reached.
class FakeConsoleScreen : public ConsoleScreen {
 public:
  FakeConsoleScreen(SHORT columns = 80, SHORT rows = 24) : buffer_(columns, rows) {}
  ScreenBuffer& buffer() { return buffer_; }
  // The next call of `function` (one of the method names above) fails with
  // `error`.
  void fail_next(const char* function, DWORD error);

  BOOL GetConsoleScreenBufferInfo(CONSOLE_SCREEN_BUFFER_INFO* info) override;
  BOOL SetConsoleCursorPosition(COORD position) override;
  BOOL WriteConsoleA(const char* text, DWORD length, DWORD* written) override;
  BOOL WriteConsoleW(const WCHAR* text, DWORD length, DWORD* written) override;
  BOOL FillConsoleOutputCharacterA(char c, DWORD length, COORD start, DWORD* filled) override;
  BOOL FillConsoleOutputAttribute(WORD attribute, DWORD length, COORD start, DWORD* filled) override;
  BOOL ScrollConsoleScreenBuffer(const SMALL_RECT* scroll, const SMALL_RECT* clip, COORD destination,
                                 const CHAR_INFO* fill) override;
  BOOL SetConsoleTextAttribute(WORD attribute) override;
  BOOL GetConsoleCursorInfo(CONSOLE_CURSOR_INFO* info) override;
  BOOL SetConsoleCursorInfo(const CONSOLE_CURSOR_INFO* info) override;
  BOOL GetConsoleMode(DWORD* mode) override;
  BOOL SetConsoleMode(DWORD mode) override;
  UINT GetConsoleOutputCP() override { return code_page_; }
  BOOL HoldDrawing(BOOL) override { return TRUE; }
  void set_code_page(UINT cp) { code_page_ = cp; }

 private:
  bool failing(const char* function);
  UINT code_page_ = 28591;  // CP_LATIN1
  ScreenBuffer buffer_;
  const char* fail_function_ = nullptr;
  DWORD fail_error_ = 0;
};

}  // namespace ostrel::zantty
