// The screen buffer's cells and what it draws: colours as SGR, controls
// never reaching the terminal, wrap, scrolling with and without a clip,
// fills, resizing and refused arguments.
#include "platform/console/screen.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.h"

namespace ostrel {
namespace {

struct Drawn {
  std::string out;
  ScreenBuffer screen;
  explicit Drawn(SHORT columns = 80, SHORT rows = 24)
      : screen(columns, rows, {0, 0}, [this](std::string_view s) { out.append(s); }) {}
};

std::string letters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

void put(ScreenBuffer& s, const std::string& text) {
  DWORD n;
  ASSERT_TRUE(s.write_bytes(text.data(), static_cast<DWORD>(text.size()), &n));
  ASSERT_EQ(n, text.size());
}

TEST(ScreenBuffer, AttributesAsSgr) {
  struct Row {
    WORD attribute;
    const char* sgr;
  } rows[] = {
      {0x07, "\x1b[0m"},          // the start attribute: the terminal's own colours
      {0x04, "\x1b[0;31m"},       // red
      {0x01, "\x1b[0;34m"},       // blue
      {0x06, "\x1b[0;33m"},       // red and green: yellow
      {0x0C, "\x1b[0;91m"},       // intense red
      {0x0F, "\x1b[0;97m"},       // intense white
      {0x08, "\x1b[0;90m"},       // intense black
      {0x00, "\x1b[0;30m"},       // black on the default background
      {0x17, "\x1b[0;44m"},       // default foreground on blue
      {0x70, "\x1b[0;30;47m"},    // black on grey
      {0xC2, "\x1b[0;32;101m"},   // green on intense red
  };
  for (const Row& r : rows) {
    Drawn d;
    d.screen.set_attribute(r.attribute);
    put(d.screen, "x");
    EXPECT_NE(d.out.find(std::string(r.sgr) + "x"), std::string::npos) << std::hex << r.attribute;
  }
}

TEST(ScreenBuffer, ControlsNeverReachTheTerminal) {
  Drawn d;
  d.screen.set_mode(0);  // nothing processed: every character is shown
  const WCHAR text[] = {0x1B, u'[', u'2', u'J', 0x9B, u'H', 0x07, 0x202E, 0x4E2D, 0xE9};
  DWORD n;
  ASSERT_TRUE(d.screen.write(text, 10, &n));
  EXPECT_EQ(d.screen.char_at(0, 0), 0x1B);
  EXPECT_EQ(d.screen.row_text(0), "?[2J?H???\xc3\xa9");
  EXPECT_EQ(d.out.find("[2J"), d.out.find("?[2J") + 1);
  EXPECT_EQ(d.out.find('\x07'), std::string::npos);
  EXPECT_EQ(d.out.find("\xc2\x9b"), std::string::npos);
}

TEST(ScreenBuffer, ProcessedOutput) {
  Drawn d;
  put(d.screen, "ab\tc\r\nxy\bz\a");
  EXPECT_EQ(d.screen.row_text(0), "ab      c");
  EXPECT_EQ(d.screen.row_text(1), "xz");
  EXPECT_EQ(d.screen.cursor().X, 2);
  EXPECT_NE(d.out.find('\a'), std::string::npos);
}

// With wrap on the cursor waits in the last column, as a terminal's does:
// the next character goes on the next row, a line end does not add one,
// and the bottom right cell does not scroll until a character follows it.
TEST(ScreenBuffer, WrapOnAndOff) {
  ScreenBuffer s(10, 3);
  put(s, letters(10));
  EXPECT_EQ(s.cursor().X, 9);
  EXPECT_EQ(s.cursor().Y, 0);
  put(s, letters(12).substr(10));
  EXPECT_EQ(s.row_text(0), "abcdefghij");
  EXPECT_EQ(s.row_text(1), "kl");
  EXPECT_EQ(s.cursor().X, 2);
  ScreenBuffer lines(10, 3);
  put(lines, letters(10) + "\r\nnext");
  EXPECT_EQ(lines.row_text(1), "next");
  ScreenBuffer corner(10, 3);
  ASSERT_TRUE(corner.set_cursor_position({9, 2}));
  put(corner, "z");
  EXPECT_EQ(corner.row_text(2), "         z");
  put(corner, "y");
  EXPECT_EQ(corner.row_text(1), "         z");
  EXPECT_EQ(corner.row_text(2), "y");
  s.set_mode(0x1);  // processed, no wrap
  put(s, letters(12));
  EXPECT_EQ(s.row_text(1), "klabcdefgl");
  EXPECT_EQ(s.cursor().X, 9);
  EXPECT_EQ(s.cursor().Y, 1);
}

TEST(ScreenBuffer, TextAtTheBottomScrollsInTheCurrentAttribute) {
  Drawn d(10, 3);
  put(d.screen, "one\r\ntwo\r\nthree");
  d.screen.set_attribute(0x1F);
  put(d.screen, "\r\n");
  EXPECT_EQ(d.screen.row_text(0), "two");
  EXPECT_EQ(d.screen.row_text(1), "three");
  EXPECT_EQ(d.screen.row_text(2), "");
  EXPECT_EQ(d.screen.attribute_at(0, 2), 0x1F);
  EXPECT_EQ(d.screen.attribute_at(0, 1), 0x07);
  // Drawn as a scroll of the terminal, not a redraw of every row.
  EXPECT_NE(d.out.find("\x1b[3;1H\x1b[0;97;44m\n"), std::string::npos) << d.out;
}

TEST(ScreenBuffer, ScrollMovesAndFillsInsideTheClip) {
  ScreenBuffer s(6, 4);
  for (SHORT y = 0; y < 4; ++y) {
    s.set_cursor_position({0, y});
    put(s, std::string(6, static_cast<char>('a' + y)).substr(0, y == 3 ? 5 : 6));
  }
  CHAR_INFO fill;
  fill.Char.UnicodeChar = u'.';
  fill.Attributes = 0x20;
  // Rows 1..3, columns 1..4, one row up and one column left, clipped to
  // columns 0..3.
  SMALL_RECT rect = {1, 1, 4, 3};
  SMALL_RECT clip = {0, 0, 3, 3};
  ASSERT_TRUE(s.scroll(rect, &clip, {0, 0}, fill));
  EXPECT_EQ(s.row_text(0), "bbbbaa");
  EXPECT_EQ(s.row_text(1), "ccccbb");
  EXPECT_EQ(s.row_text(2), "ddddcc");
  EXPECT_EQ(s.row_text(3), "d...d");
  EXPECT_EQ(s.attribute_at(1, 3), 0x20);
  EXPECT_EQ(s.attribute_at(4, 3), 0x07);
  // A source outside the buffer is refused; one partly outside is cut.
  SMALL_RECT outside = {10, 10, 12, 12};
  SetLastError(0);
  EXPECT_FALSE(s.scroll(outside, nullptr, {0, 0}, fill));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SMALL_RECT partly = {-5, 3, 20, 9};
  EXPECT_TRUE(s.scroll(partly, nullptr, {-5, 2}, fill));
  EXPECT_EQ(s.row_text(2), "d...d");
  EXPECT_EQ(s.row_text(3), "......");
}

// Whole rows moved down inside a clip of rows: the row the move left takes
// the fill, the row below the clip keeps its text.
TEST(ScreenBuffer, WholeRowsScrollInsideARowClip) {
  ScreenBuffer s(3, 4);
  for (SHORT y = 0; y < 4; ++y) {
    s.set_cursor_position({0, y});
    put(s, std::string(3, static_cast<char>('a' + y)));
  }
  CHAR_INFO fill;
  fill.Char.UnicodeChar = u'.';
  fill.Attributes = 0x20;
  SMALL_RECT rows = {0, 0, 2, 3};
  SMALL_RECT clip = {0, 0, 2, 2};
  ASSERT_TRUE(s.scroll(rows, &clip, {0, 1}, fill));
  EXPECT_EQ(s.row_text(0), "...");
  EXPECT_EQ(s.row_text(1), "aaa");
  EXPECT_EQ(s.row_text(2), "bbb");
  EXPECT_EQ(s.row_text(3), "ddd");
  EXPECT_EQ(s.attribute_at(0, 0), 0x20);
}

TEST(ScreenBuffer, FillsStopAtTheEndAndLeaveTheCursor) {
  Drawn d(4, 2);
  d.screen.set_cursor_position({1, 0});
  DWORD filled = 0;
  ASSERT_TRUE(d.screen.fill_character(u'x', 100, {2, 0}, &filled));
  EXPECT_EQ(filled, 6u);
  EXPECT_EQ(d.screen.row_text(0), "  xx");
  EXPECT_EQ(d.screen.row_text(1), "xxxx");
  ASSERT_TRUE(d.screen.fill_attribute(0x40, 3, {3, 0}, &filled));
  EXPECT_EQ(filled, 3u);
  EXPECT_EQ(d.screen.attribute_at(3, 0), 0x40);
  EXPECT_EQ(d.screen.attribute_at(1, 1), 0x40);
  EXPECT_EQ(d.screen.attribute_at(2, 1), 0x07);
  EXPECT_EQ(d.screen.cursor().X, 1);
  // The terminal's cursor is put back where the buffer's is.
  EXPECT_EQ(d.out.substr(d.out.size() - 6), "\x1b[1;2H");
  EXPECT_FALSE(d.screen.fill_character(u'x', 1, {4, 0}, &filled));
}

TEST(ScreenBuffer, RefusedArguments) {
  ScreenBuffer s(10, 5);
  SetLastError(0);
  EXPECT_FALSE(s.set_cursor_position({10, 0}));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(s.set_cursor_position({0, -1}));
  EXPECT_FALSE(s.set_cursor_info({0, TRUE}));
  EXPECT_FALSE(s.set_cursor_info({101, TRUE}));
  EXPECT_TRUE(s.set_cursor_info({100, FALSE}));
  CONSOLE_CURSOR_INFO info;
  s.get_cursor_info(&info);
  EXPECT_EQ(info.dwSize, 100u);
  EXPECT_FALSE(info.bVisible);
}

TEST(ScreenBuffer, ResizeKeepsTheTopLeftAndTheCursorInside) {
  ScreenBuffer s(10, 5);
  put(s, "0123456789abc");
  s.set_cursor_position({9, 4});
  s.resize(4, 2);
  CONSOLE_SCREEN_BUFFER_INFO info;
  s.get_info(&info);
  EXPECT_EQ(info.dwSize.X, 4);
  EXPECT_EQ(info.dwSize.Y, 2);
  EXPECT_EQ(info.srWindow.Right, 3);
  EXPECT_EQ(info.srWindow.Bottom, 1);
  EXPECT_EQ(info.dwCursorPosition.X, 3);
  EXPECT_EQ(info.dwCursorPosition.Y, 1);
  EXPECT_EQ(s.row_text(0), "0123");
  EXPECT_EQ(s.row_text(1), "abc");
  s.resize(6, 3);
  EXPECT_EQ(s.row_text(0), "0123");
  EXPECT_EQ(s.row_text(2), "");
}

}  // namespace
}  // namespace ostrel
