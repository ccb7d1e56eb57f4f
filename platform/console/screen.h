// A console screen buffer: a grid of cells (a character and an attribute
// each), a cursor, the attribute of new text and the output mode, changed
// by the console's output calls and drawn on a character terminal as ANSI
// sequences. It does no I/O itself: what it draws goes to a drawer, which
// for the console is the terminal (console.cc) and for tests a string or
// nothing, so the same grid serves as the screen-buffer fake.
//
// Attributes: the low four bits are the foreground, the next four the
// background (bit 1 blue, 2 green, 4 red, 8 intensity). Attribute 7, grey
// on black, is drawn in the terminal's own default colours: a foreground of
// 7 as the default foreground and a background of 0 as the default
// background; the other colours map to the sixteen SGR colours.
//
// Characters are drawn in UTF-8. Control characters that the output mode
// does not act on are drawn as '?', so nothing written to the buffer can
// send a sequence of its own to the terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

using SHORT = int16_t;
using WCHAR = char16_t;

struct COORD {
  SHORT X;
  SHORT Y;
};

struct SMALL_RECT {
  SHORT Left;
  SHORT Top;
  SHORT Right;
  SHORT Bottom;
};

struct CHAR_INFO {
  union {
    WCHAR UnicodeChar;
    char AsciiChar;
  } Char;
  WORD Attributes;
};

struct CONSOLE_SCREEN_BUFFER_INFO {
  COORD dwSize;
  COORD dwCursorPosition;
  WORD wAttributes;
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
};

struct CONSOLE_CURSOR_INFO {
  DWORD dwSize;  // 1..100, percent of the cell
  BOOL bVisible;
};

constexpr WORD FOREGROUND_BLUE = 0x0001;
constexpr WORD FOREGROUND_GREEN = 0x0002;
constexpr WORD FOREGROUND_RED = 0x0004;
constexpr WORD FOREGROUND_INTENSITY = 0x0008;
constexpr WORD BACKGROUND_BLUE = 0x0010;
constexpr WORD BACKGROUND_GREEN = 0x0020;
constexpr WORD BACKGROUND_RED = 0x0040;
constexpr WORD BACKGROUND_INTENSITY = 0x0080;

// The screen buffer. Not thread-safe: the console serialises its calls.
// Calls with a position outside the buffer fail with
// ERROR_INVALID_PARAMETER, as do cursor sizes outside 1..100.
class ScreenBuffer {
 public:
  using Drawer = std::function<void(std::string_view)>;

  // A buffer of columns x rows blank cells of attribute 7, the cursor at
  // `cursor` (clamped into the buffer), processed output and wrap on, a
  // visible cursor of size 25. Nothing is drawn until the first call.
  ScreenBuffer(SHORT columns, SHORT rows, COORD cursor = {0, 0}, Drawer drawer = nullptr);

  // A new size (a resized terminal): the cells that still fit are kept, new
  // ones are blank, the cursor is clamped into the buffer.
  void resize(SHORT columns, SHORT rows);

  void get_info(CONSOLE_SCREEN_BUFFER_INFO* info) const;
  BOOL set_cursor_position(COORD position);
  // Text at the cursor in the current attribute, as the output mode says.
  // `written` gets the number of characters taken.
  BOOL write(const WCHAR* text, DWORD length, DWORD* written);
  // Latin-1 bytes, each as the character of the same number.
  BOOL write_bytes(const char* text, DWORD length, DWORD* written);
  // `length` cells from `start` on, going on at the start of the next row
  // and stopping at the end of the buffer; the cursor does not move.
  BOOL fill_character(WCHAR c, DWORD length, COORD start, DWORD* filled);
  BOOL fill_attribute(WORD attribute, DWORD length, COORD start, DWORD* filled);
  // Moves the cells of `scroll` (cut by `clip` when given, both clamped
  // into the buffer) so that its top left cell lands on `destination`; the
  // cells it left that the move did not cover get `fill`. Only cells inside
  // `clip` change.
  BOOL scroll(const SMALL_RECT& scroll, const SMALL_RECT* clip, COORD destination, const CHAR_INFO& fill);
  void set_attribute(WORD attribute);
  void get_cursor_info(CONSOLE_CURSOR_INFO* info) const;
  BOOL set_cursor_info(const CONSOLE_CURSOR_INFO& info);
  DWORD mode() const { return mode_; }
  void set_mode(DWORD mode);

  // What the drawer must send to leave the terminal as it was found:
  // default colours and a visible cursor.
  static std::string_view restore_sequence();

  // For tests: the cells as they are.
  SHORT columns() const { return columns_; }
  SHORT rows() const { return rows_; }
  COORD cursor() const { return cursor_; }
  WORD attribute() const { return attribute_; }
  WCHAR char_at(SHORT x, SHORT y) const;
  WORD attribute_at(SHORT x, SHORT y) const;
  // Row y as UTF-8 with its trailing blanks removed.
  std::string row_text(SHORT y) const;

 private:
  struct Cell {
    WCHAR c = u' ';
    WORD attribute = 7;
  };
  Cell& cell(SHORT x, SHORT y) { return cells_[static_cast<size_t>(y) * columns_ + x]; }
  const Cell& cell(SHORT x, SHORT y) const { return cells_[static_cast<size_t>(y) * columns_ + x]; }
  bool inside(COORD c) const { return c.X >= 0 && c.Y >= 0 && c.X < columns_ && c.Y < rows_; }
  BOOL fill(COORD start, DWORD length, DWORD* filled, const std::function<void(Cell&)>& change);
  void put_char(WCHAR c);
  void line_feed();
  void sync_cursor();
  void draw_cursor_move();
  void draw_cells(SHORT x, SHORT y, SHORT count);
  void draw_rows(SHORT top, SHORT bottom);
  void draw_attribute(WORD attribute);
  void draw(std::string_view s);

  SHORT columns_;
  SHORT rows_;
  std::vector<Cell> cells_;
  COORD cursor_;
  WORD attribute_ = 7;
  DWORD mode_ = 0x3;
  CONSOLE_CURSOR_INFO cursor_info_ = {25, TRUE};
  Drawer drawer_;
  // What the terminal shows: its attribute (-1 unknown) and whether its
  // cursor stands where ours does.
  int drawn_attribute_ = -1;
  bool drawn_cursor_known_ = false;
};

}  // namespace ostrel
