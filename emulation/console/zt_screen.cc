// The console calls of the interpreter: the platform's console (the real
// one) and a screen buffer of its own (the fake).
#include "emulation/console/zt_screen.h"

#include <cstring>

#include "platform/console/console.h"
#include "platform/base/error.h"

namespace ostrel::zantty {
namespace {

class RealConsoleScreen : public ConsoleScreen {
 public:
  explicit RealConsoleScreen(HANDLE h) : h_(h) {}
  BOOL GetConsoleScreenBufferInfo(CONSOLE_SCREEN_BUFFER_INFO* info) override {
    return ostrel::GetConsoleScreenBufferInfo(h_, info);
  }
  BOOL SetConsoleCursorPosition(COORD position) override { return ostrel::SetConsoleCursorPosition(h_, position); }
  BOOL WriteConsoleA(const char* text, DWORD length, DWORD* written) override {
    return ostrel::WriteConsoleA(h_, text, length, written, nullptr);
  }
  BOOL WriteConsoleW(const WCHAR* text, DWORD length, DWORD* written) override {
    return ostrel::WriteConsoleW(h_, text, length, written, nullptr);
  }
  BOOL FillConsoleOutputCharacterA(char c, DWORD length, COORD start, DWORD* filled) override {
    return ostrel::FillConsoleOutputCharacterA(h_, c, length, start, filled);
  }
  BOOL FillConsoleOutputAttribute(WORD attribute, DWORD length, COORD start, DWORD* filled) override {
    return ostrel::FillConsoleOutputAttribute(h_, attribute, length, start, filled);
  }
  BOOL ScrollConsoleScreenBuffer(const SMALL_RECT* scroll, const SMALL_RECT* clip, COORD destination,
                                 const CHAR_INFO* fill) override {
    return ostrel::ScrollConsoleScreenBuffer(h_, scroll, clip, destination, fill);
  }
  BOOL SetConsoleTextAttribute(WORD attribute) override { return ostrel::SetConsoleTextAttribute(h_, attribute); }
  BOOL GetConsoleCursorInfo(CONSOLE_CURSOR_INFO* info) override { return ostrel::GetConsoleCursorInfo(h_, info); }
  BOOL SetConsoleCursorInfo(const CONSOLE_CURSOR_INFO* info) override {
    return ostrel::SetConsoleCursorInfo(h_, info);
  }
  BOOL GetConsoleMode(DWORD* mode) override { return ostrel::GetConsoleMode(h_, mode); }
  BOOL SetConsoleMode(DWORD mode) override { return ostrel::SetConsoleMode(h_, mode); }
  UINT GetConsoleOutputCP() override { return ostrel::GetConsoleOutputCP(); }
  BOOL HoldDrawing(BOOL hold) override { return ostrel::console_hold_drawing(h_, hold); }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<ConsoleScreen> console_screen_of(HANDLE conout) { return std::make_unique<RealConsoleScreen>(conout); }

void FakeConsoleScreen::fail_next(const char* function, DWORD error) {
  fail_function_ = function;
  fail_error_ = error;
}

bool FakeConsoleScreen::failing(const char* function) {
  if (!fail_function_ || strcmp(fail_function_, function) != 0) return false;
  fail_function_ = nullptr;
  SetLastError(fail_error_);
  return true;
}

BOOL FakeConsoleScreen::GetConsoleScreenBufferInfo(CONSOLE_SCREEN_BUFFER_INFO* info) {
  if (failing("GetConsoleScreenBufferInfo")) return FALSE;
  buffer_.get_info(info);
  return TRUE;
}

BOOL FakeConsoleScreen::SetConsoleCursorPosition(COORD position) {
  if (failing("SetConsoleCursorPosition")) return FALSE;
  return buffer_.set_cursor_position(position);
}

BOOL FakeConsoleScreen::WriteConsoleA(const char* text, DWORD length, DWORD* written) {
  if (failing("WriteConsoleA")) return FALSE;
  return buffer_.write_bytes(text, length, written);
}

BOOL FakeConsoleScreen::WriteConsoleW(const WCHAR* text, DWORD length, DWORD* written) {
  if (failing("WriteConsoleW")) return FALSE;
  return buffer_.write(text, length, written);
}

BOOL FakeConsoleScreen::FillConsoleOutputCharacterA(char c, DWORD length, COORD start, DWORD* filled) {
  if (failing("FillConsoleOutputCharacterA")) return FALSE;
  return buffer_.fill_character(static_cast<unsigned char>(c), length, start, filled);
}

BOOL FakeConsoleScreen::FillConsoleOutputAttribute(WORD attribute, DWORD length, COORD start, DWORD* filled) {
  if (failing("FillConsoleOutputAttribute")) return FALSE;
  return buffer_.fill_attribute(attribute, length, start, filled);
}

BOOL FakeConsoleScreen::ScrollConsoleScreenBuffer(const SMALL_RECT* scroll, const SMALL_RECT* clip,
                                                  COORD destination, const CHAR_INFO* fill) {
  if (failing("ScrollConsoleScreenBuffer")) return FALSE;
  return buffer_.scroll(*scroll, clip, destination, *fill);
}

BOOL FakeConsoleScreen::SetConsoleTextAttribute(WORD attribute) {
  if (failing("SetConsoleTextAttribute")) return FALSE;
  buffer_.set_attribute(attribute);
  return TRUE;
}

BOOL FakeConsoleScreen::GetConsoleCursorInfo(CONSOLE_CURSOR_INFO* info) {
  if (failing("GetConsoleCursorInfo")) return FALSE;
  buffer_.get_cursor_info(info);
  return TRUE;
}

BOOL FakeConsoleScreen::SetConsoleCursorInfo(const CONSOLE_CURSOR_INFO* info) {
  if (failing("SetConsoleCursorInfo")) return FALSE;
  return buffer_.set_cursor_info(*info);
}

BOOL FakeConsoleScreen::GetConsoleMode(DWORD* mode) {
  if (failing("GetConsoleMode")) return FALSE;
  *mode = buffer_.mode();
  return TRUE;
}

BOOL FakeConsoleScreen::SetConsoleMode(DWORD mode) {
  if (failing("SetConsoleMode")) return FALSE;
  buffer_.set_mode(mode);
  return TRUE;
}

}  // namespace ostrel::zantty
