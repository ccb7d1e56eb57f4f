// The output interpreter on a screen-buffer fake: what a byte stream leaves
// on an 80x24 screen, where the cursor ends, and the commands' results.
#include "emulation/console/zt_interp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace ostrel::zantty {
namespace {

struct Screen {
  FakeConsoleScreen fake{80, 24};
  OutputInterpreter interpreter{&fake};
  Screen() { interpreter.start(); }
  long put(const std::string& s) { return interpreter.interpret(s.data(), s.size()); }
  std::string row(int y) { return fake.buffer().row_text(static_cast<SHORT>(y)); }
  WORD attribute_at(int x, int y) { return fake.buffer().attribute_at(static_cast<SHORT>(x), static_cast<SHORT>(y)); }
};

// Each case writes its input (in the pieces given) and then "@", which
// places the console cursor at the tracked position: the '@' shows where
// the cursor went.
struct Case {
  const char* id;
  std::vector<std::string> input;
  std::vector<std::pair<int, std::string>> rows;  // row index, its text
};

const Case kCases[] = {
    {"clear-screen-homes", {"abc\r\ndef\x1b[2J"}, {{0, "@"}, {1, ""}}},
    {"clear-without-2-does-nothing", {"ab\x1b[J"}, {{0, "ab@"}}},
    {"clear-1-does-nothing", {"ab\r\ncd\x1b[1J"}, {{0, "ab"}, {1, "cd@"}}},
    {"position-both-parameters", {"\x1b[5;10H"}, {{4, "         @"}}},
    {"position-f", {"\x1b[2;3f"}, {{1, "  @"}}},
    {"position-none-is-home", {"xyz\x1b[H"}, {{0, "@yz"}}},
    {"position-empty-first-parameter", {"\x1b[;5H"}, {{0, "    @"}}},
    {"position-empty-second-parameter", {"\x1b[3;H"}, {{2, "@"}}},
    {"position-clamped", {"\x1b[=7l\x1b[99;99H"}, {{23, std::string(79, ' ') + "@"}}},
    // As on the console, text that fills the last column wraps at once:
    // the bottom right cell scrolls the screen.
    {"bottom-right-cell-scrolls", {"top\x1b[24;80H"}, {{0, ""}, {22, std::string(79, ' ') + "@"}}},
    {"position-split-between-writes", {"\x1b", "[", "2;1", "0H"}, {{1, "         @"}}},
    {"csi-byte", {"\x9b" "3;2H"}, {{2, " @"}}},
    {"erase-to-end-of-line", {"abcdef\x1b[1;3H\x1b[K"}, {{0, "ab@"}}},
    {"erase-other-than-0-does-nothing", {"abcdef\x1b[1;3H\x1b[1K"}, {{0, "ab@def"}}},
    {"esc-x-is-text", {"\x1b" "x"}, {{0, "?x@"}}},
    {"esc-split-x-is-text", {"\x1b", "x"}, {{0, "?x@"}}},
    {"question-ends-sequence", {"\x1b[?25h"}, {{0, "25h@"}}},
    {"tab-from-column-1-to-9", {"\t"}, {{0, "        @"}}},
    {"tab-writes-nothing", {"abcdefghij\r\t"}, {{0, "abcdefgh@j"}}},
    {"tab-stops-at-last-column", {"\x1b[1;79H\t"}, {{0, std::string(79, ' ') + "@"}}},
    {"backspace", {"abc\b"}, {{0, "ab@"}}},
    {"backspace-at-column-1-stays", {"\b\b"}, {{0, "@"}}},
    {"carriage-return", {"abc\r"}, {{0, "@bc"}}},
    {"newline-keeps-column", {"ab\ncd"}, {{0, "ab"}, {1, "  cd@"}}},
    {"up-stops-at-top", {"\x1b[3;5H\x1b[10A"}, {{0, "    @"}}},
    {"down-stops-at-bottom", {"\x1b[99B"}, {{23, "@"}}},
    {"right-stops-at-edge", {"\x1b[200C"}, {{0, std::string(79, ' ') + "@"}}},
    {"left-stops-at-edge", {"abc\x1b[9D"}, {{0, "@bc"}}},
    {"move-without-parameter-is-one", {"\x1b[3;3H\x1b[A\x1b[D"}, {{1, " @"}}},
    {"wrap-at-column-80", {std::string(81, 'a')}, {{0, std::string(80, 'a')}, {1, "a@"}}},
    {"wrap-off-keeps-last-column", {"\x1b[=7l" + std::string(79, 'a') + "bcd"}, {{0, std::string(79, 'a') + "@"}, {1, ""}}},
    {"wrap-back-on", {"\x1b[=7l\x1b[=7h" + std::string(81, 'a')}, {{1, "a@"}}},
    {"save-and-restore-cursor", {"\x1b[3;3H\x1b[=s\x1b[10;10Hx\x1b[=u"}, {{2, "  @"}, {9, "         x"}}},
};

class InterpreterCases : public ::testing::TestWithParam<Case> {};

TEST_P(InterpreterCases, ScreenAndCursor) {
  const Case& c = GetParam();
  Screen s;
  for (const std::string& piece : c.input) ASSERT_EQ(s.put(piece), static_cast<long>(piece.size()));
  ASSERT_EQ(s.put("@"), 1);
  for (const auto& [y, text] : c.rows) EXPECT_EQ(s.row(y), text) << "row " << y;
}

INSTANTIATE_TEST_SUITE_P(Table, InterpreterCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.id;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(Interpreter, ScrollsAtTheBottomRow) {
  Screen s;
  for (int i = 0; i < 25; ++i) s.put("L" + std::to_string(i) + "\r\n");
  EXPECT_EQ(s.row(0), "L2");
  EXPECT_EQ(s.row(22), "L24");
  EXPECT_EQ(s.row(23), "");
  EXPECT_EQ(s.interpreter.row(), 24);
}

// Found by the fuzz target: a newline on a screen of one row has no rows
// to move up; the row is blanked.
TEST(Interpreter, NewlineOnAOneRowScreen) {
  FakeConsoleScreen fake(10, 1);
  OutputInterpreter in(&fake);
  in.start();
  EXPECT_EQ(in.interpret("ab\r\ncd", 6), 6);
  EXPECT_EQ(fake.buffer().row_text(0), "cd");
}

// Renditions: colours, the two counted parameters, reset, reverse video.
TEST(Interpreter, Renditions) {
  struct Row {
    const char* id;
    const char* input;
    WORD attribute;
  } rows[] = {
      {"red", "\x1b[31m", 0x04},
      {"red-then-reset", "\x1b[31m\x1b[0m", 0x07},
      {"empty-is-reset", "\x1b[31m\x1b[m", 0x07},
      {"two-of-three-counted", "\x1b[1;31;44m", 0x04},
      {"fore-and-back", "\x1b[33;44m", 0x16},
      {"default-foreground", "\x1b[32;41m\x1b[39m", 0x47},
      {"default-background", "\x1b[32;41m\x1b[49m", 0x02},
      {"reverse", "\x1b[7m", 0x70},
      {"reverse-twice-stays-reversed", "\x1b[7m\x1b[7m", 0x70},
      {"reverse-then-colour", "\x1b[7m\x1b[31m", 0x40},
      {"reverse-off", "\x1b[31;7m\x1b[27m", 0x04},
      {"bold-ignored", "\x1b[1m", 0x07},
  };
  for (const Row& r : rows) {
    Screen s;
    s.put(std::string(r.input) + "X");
    EXPECT_EQ(s.attribute_at(0, 0), r.attribute) << r.id;
    EXPECT_EQ(s.interpreter.attribute(), r.attribute) << r.id;
  }
}

TEST(Interpreter, ClearUsesTheStartAttribute) {
  Screen s;
  s.put("\x1b[44mab\x1b[2J");
  EXPECT_EQ(s.row(0), "");
  EXPECT_EQ(s.attribute_at(0, 0), 0x07);
  EXPECT_EQ(s.attribute_at(79, 23), 0x07);
  s.put("\x1b[1;1Hxy\x1b[1;1H\x1b[K");
  EXPECT_EQ(s.attribute_at(1, 0), 0x07);
}

TEST(Interpreter, StartTakesTheConsolesState) {
  FakeConsoleScreen fake(40, 10);
  fake.buffer().set_cursor_position({5, 3});
  fake.buffer().set_attribute(0x1E);
  OutputInterpreter in(&fake);
  in.start();
  EXPECT_EQ(in.column(), 6);
  EXPECT_EQ(in.row(), 4);
  EXPECT_EQ(in.start_attribute(), 0x1E);
  EXPECT_EQ(in.mode(), 0x3u);
  in.interpret("\x1b[31m\x1b[0mx", 10);
  EXPECT_EQ(fake.buffer().attribute_at(5, 3), 0x1E);

  FakeConsoleScreen unreadable;
  unreadable.fail_next("GetConsoleScreenBufferInfo", ERROR_INVALID_HANDLE);
  OutputInterpreter in2(&unreadable);
  in2.start();
  EXPECT_EQ(in2.start_attribute(), 7);
}

TEST(Interpreter, CursorShapeCommands) {
  Screen s;
  CONSOLE_CURSOR_INFO info;
  s.put("\x1b[=t");
  s.fake.buffer().get_cursor_info(&info);
  EXPECT_EQ(info.dwSize, 100u);
  EXPECT_FALSE(info.bVisible);
  s.put("\x1b[=v");
  s.fake.buffer().get_cursor_info(&info);
  EXPECT_TRUE(info.bVisible);
  s.put("\x1b[=r");
  s.fake.buffer().get_cursor_info(&info);
  EXPECT_EQ(info.dwSize, 25u);
  EXPECT_TRUE(info.bVisible);
}

TEST(Interpreter, FailuresAreReported) {
  Screen s;
  s.fake.fail_next("WriteConsoleW", ERROR_INVALID_HANDLE);
  EXPECT_EQ(s.put("abc"), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  s.fake.fail_next("GetConsoleScreenBufferInfo", ERROR_INVALID_HANDLE);
  EXPECT_EQ(s.put("abc"), -1);
  EXPECT_EQ(s.put("abc"), 3);
  // A failing mode change leaves the mode as it was.
  s.fake.fail_next("SetConsoleMode", ERROR_ACCESS_DENIED);
  s.put("\x1b[=7l");
  EXPECT_EQ(s.interpreter.mode(), 0x3u);
}

// Verbose mode: non-zero command results are printed; the clears and
// private sequences that do nothing are shown as text.
TEST(Interpreter, VerboseMode) {
  char printed[256] = {};
  FILE* out = fmemopen(printed, sizeof printed - 1, "w");
  ASSERT_NE(out, nullptr);
  FakeConsoleScreen fake;
  OutputInterpreter in(&fake, true, out);
  in.start();
  std::string input = "\x1b[1J\r\n\x1b[=9;4x\r\n\x1b[J\x1b[=s";
  EXPECT_EQ(in.interpret(input.data(), input.size()), static_cast<long>(input.size()));
  fclose(out);
  EXPECT_STREQ(printed, "mod_cmd() returned -1.\n");
  EXPECT_EQ(fake.buffer().row_text(0), "?[1;J");
  EXPECT_EQ(fake.buffer().row_text(1), "?[=9;4;x");
  EXPECT_EQ(fake.buffer().row_text(2), "?[J");
}

TEST(Interpreter, VerboseFromEnvironment) {
  unsetenv("ZRDEBUG");
  EXPECT_FALSE(OutputInterpreter::verbose_from_environment());
  setenv("ZRDEBUG", "", 1);
  EXPECT_TRUE(OutputInterpreter::verbose_from_environment());
  unsetenv("ZRDEBUG");
}

}  // namespace
}  // namespace ostrel::zantty
