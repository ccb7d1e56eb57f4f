// The screen buffer drawn on a real terminal. tmux runs this binary's
// ConsoleScreenChild test in an 80x24 pane of a server of its own; the
// child draws through the console calls and the same calls on a screen
// buffer of its own, and writes that buffer's rows and cursor to a file.
// What tmux shows must be the same. Skipped where tmux is not installed.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/console/console.h"
#include "platform/base/error.h"
#include "tests/support/pty.h"
#include "tests/support/tmux.h"

namespace ostrel {
namespace {

constexpr const char* kChildVariable = "OSTREL_SCREEN_CHILD";

// Both the console and the mirror buffer.
struct Both {
  HANDLE h;
  ScreenBuffer* mirror;
  bool ok = true;

  void at(SHORT x, SHORT y) {
    ok = ok && SetConsoleCursorPosition(h, {x, y}) && mirror->set_cursor_position({x, y});
  }
  void text(const std::string& s) {
    DWORD n;
    ok = ok && WriteConsoleA(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) &&
         mirror->write_bytes(s.data(), static_cast<DWORD>(s.size()), &n);
  }
  void wide(const std::u16string& s) {
    DWORD n;
    ok = ok && WriteConsoleW(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) &&
         mirror->write(s.data(), static_cast<DWORD>(s.size()), &n);
  }
  void attribute(WORD a) {
    ok = ok && SetConsoleTextAttribute(h, a);
    mirror->set_attribute(a);
  }
  void fill(char c, WORD a, DWORD n, COORD start) {
    DWORD done;
    ok = ok && FillConsoleOutputCharacterA(h, c, n, start, &done) && FillConsoleOutputAttribute(h, a, n, start, &done) &&
         mirror->fill_character(static_cast<unsigned char>(c), n, start, &done) &&
         mirror->fill_attribute(a, n, start, &done);
  }
  void scroll(SMALL_RECT rect, COORD destination, char c, WORD a) {
    CHAR_INFO fill;
    fill.Char.UnicodeChar = static_cast<unsigned char>(c);
    fill.Attributes = a;
    ok = ok && ScrollConsoleScreenBuffer(h, &rect, nullptr, destination, &fill) &&
         mirror->scroll(rect, nullptr, destination, fill);
  }
};

TEST(ConsoleScreenChild, Draw) {
  const char* out_path = getenv(kChildVariable);
  if (!out_path) GTEST_SKIP() << "runs in a tmux pane for ConsoleScreen.TmuxShowsWhatTheBufferHolds";
  HANDLE h = console_open("CONOUT$");
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(h, &info));
  ScreenBuffer mirror(info.dwSize.X, info.dwSize.Y, info.dwCursorPosition);
  Both b{h, &mirror};
  const SHORT columns = info.dwSize.X;
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  b.fill(' ', 7, cells, {0, 0});  // what the test runner printed goes
  b.at(0, 0);
  b.text("hello, world\r\n");
  b.attribute(0x04);
  b.text("red");
  b.attribute(0x07);
  b.text(" plain\r\n");
  b.at(10, 5);
  b.wide(u"caf\u00e9 \u00a3 \u4e2d");
  b.fill('x', 0x20, 5, {2, 7});
  b.fill(' ', 0x40, 3, {77, 8});
  b.at(0, 10);
  std::string letters;
  for (int i = 0; i < 100; ++i) letters += static_cast<char>('a' + i % 26);
  b.text(letters);
  for (SHORT y = 12; y <= 20; ++y) {
    b.at(0, y);
    b.text("row" + std::to_string(y) + "-abcdefghijklmnop");
  }
  b.scroll({0, 12, 9, 14}, {5, 12}, '-', 0x07);                              // part of rows: redrawn
  b.scroll({0, 15, static_cast<SHORT>(columns - 1), 18}, {0, 17}, ' ', 0x07);  // whole rows down, in a region
  b.at(0, 23);
  b.text("bottom\r\n");                                                      // the screen scrolls
  b.scroll({0, 1, static_cast<SHORT>(columns - 1), 23}, {0, 0}, ' ', 0x07);  // and once more
  b.at(0, 21);
  b.text("tab\there\bX\x1b[2J");
  b.at(0, 22);
  b.attribute(0x04);
  b.text("red");
  b.attribute(0x07);
  b.text(" plain");
  b.at(3, 4);
  ASSERT_TRUE(b.ok);

  std::ostringstream expected;
  for (SHORT y = 0; y < mirror.rows(); ++y) expected << mirror.row_text(y) << "\n";
  expected << mirror.cursor().X << " " << mirror.cursor().Y << "\n";
  std::string tmp = std::string(out_path) + ".tmp";
  std::ofstream(tmp) << expected.str();
  rename(tmp.c_str(), out_path);
  // The pane stays until the test ends the tmux server.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(ConsoleScreen, TmuxShowsWhatTheBufferHolds) {
  if (!testing::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  testing::TmuxServer tmux;
  const std::string expected_path = tmux.dir() + "/expected";
  ASSERT_TRUE(tmux.start_session("draw", {testing::TmuxServer::self_program(), "--gtest_filter=ConsoleScreenChild.Draw"}, 80, 24,
                                 {std::string(kChildVariable) + "=" + expected_path}));
  std::string expected = testing::TmuxServer::wait_for_file(expected_path);
  ASSERT_FALSE(expected.empty()) << "the child drew nothing";
  EXPECT_EQ(tmux.capture("draw") + tmux.cursor("draw") + "\n", expected);
  std::string coloured = tmux.capture("draw", true);
  EXPECT_NE(coloured.find("\x1b[31mred\x1b[39m plain"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[30m\x1b[42mxxxxx"), std::string::npos) << coloured;
}

// The terminal is raw while the screen buffer owns it and comes back as
// it was at the end, with default colours and a visible cursor.
TEST(ConsoleScreen, TerminalIsRawWhileTheScreenBufferOwnsIt) {
  testing::PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE out = console_open("CONOUT$");
    HANDLE in = console_open("CONIN$");
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return 2;
    std::string where = "at " + std::to_string(info.dwCursorPosition.X) + "," +
                        std::to_string(info.dwCursorPosition.Y) + "\r\n";
    DWORD n;
    WriteConsoleA(out, where.data(), static_cast<DWORD>(where.size()), &n, nullptr);
    // The screen calls refuse the input side; injected failures reach them.
    if (GetConsoleScreenBufferInfo(in, &info) || GetLastError() != ERROR_INVALID_HANDLE) return 6;
    platform_fail_next("WriteConsoleW", ERROR_NOT_ENOUGH_MEMORY);
    if (WriteConsoleW(out, u"x", 1, &n, nullptr) || GetLastError() != ERROR_NOT_ENOUGH_MEMORY) return 7;
    COORD outside = {static_cast<SHORT>(info.dwSize.X), 0};
    if (SetConsoleCursorPosition(out, outside) || GetLastError() != ERROR_INVALID_PARAMETER) return 8;
    // Input modes are kept without touching the raw terminal.
    if (!SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) return 3;
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode) || mode != (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) return 4;
    SetConsoleTextAttribute(out, 0x04);
    CONSOLE_CURSOR_INFO hidden = {50, FALSE};
    SetConsoleCursorInfo(out, &hidden);
    // What was typed around the cursor report is there to be read.
    char typed[64];
    if (!ReadConsoleA(in, typed, sizeof typed, &n, nullptr)) return 5;
    std::string shown = "typed[";
    for (DWORD i = 0; i < n; ++i) shown += typed[i] == '\x1b' ? std::string("ESC") : std::string(1, typed[i]);
    shown += "]\r\n";
    WriteConsoleA(out, shown.data(), static_cast<DWORD>(shown.size()), &n, nullptr);
    WriteConsoleA(out, "ready\r\n", 7, &n, nullptr);
    char c;
    ReadConsoleA(in, &c, 1, &n, nullptr);  // waits for a key
    exit(0);  // as a program ends: the terminal is put back at exit
  }));
  ASSERT_TRUE(p.expect("\x1b[6n"));
  p.send("ab\x1b[5;3R\x1b[Acd");  // the cursor report (row 5, column 3) amid typed keys
  ASSERT_TRUE(p.expect("at 2,4"));
  ASSERT_TRUE(p.expect("typed[abESC[Acd]"));
  ASSERT_TRUE(p.expect("ready"));
  EXPECT_EQ(p.local_flags() & (ICANON | ECHO | ISIG), 0u);
  p.send("q");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.rest().find("\x1b[0m\x1b[?25h"), std::string::npos);
  EXPECT_EQ(p.local_flags() & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
}

// While drawing is held, the calls' drawing waits; the release writes it
// all. The input side has no drawing to hold.
TEST(ConsoleScreen, HeldDrawingIsWrittenAtTheRelease) {
  testing::PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE out = console_open("CONOUT$");
    HANDLE in = console_open("CONIN$");
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) return 2;
    if (console_hold_drawing(in, TRUE) || GetLastError() != ERROR_INVALID_HANDLE) return 3;
    DWORD n;
    if (!console_hold_drawing(out, TRUE)) return 4;
    WriteConsoleA(out, "held ", 5, &n, nullptr);
    SetConsoleCursorPosition(out, {0, 3});
    WriteConsoleA(out, "text", 4, &n, nullptr);
    char c;
    ReadConsoleA(in, &c, 1, &n, nullptr);  // waits for a key
    if (!console_hold_drawing(out, FALSE)) return 5;
    WriteConsoleA(out, " after", 6, &n, nullptr);
    ReadConsoleA(in, &c, 1, &n, nullptr);
    return 0;
  }));
  ASSERT_TRUE(p.expect("\x1b[6n"));
  p.send("\x1b[1;1R");
  EXPECT_FALSE(p.expect("held", 500));
  p.send("k");
  ASSERT_TRUE(p.expect("held \x1b[4;1Htext"));
  ASSERT_TRUE(p.expect(" after"));
  p.send("q");
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace ostrel
