// The screen buffer drawn on a real terminal. tmux runs this binary's
// ConsoleScreenChild test in an 80x24 pane of a server of its own; the
// child draws through the console calls and the same calls on a screen
// buffer of its own, and writes that buffer's rows and cursor to a file.
// What tmux shows must be the same. Skipped where tmux is not installed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "tests/support/pty.h"

extern char** environ;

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

// Runs a program with its argument vector; its standard output. Without
// `capture` the output goes to the null device (a tmux client that starts
// a server: the server would hold the pipe open).
std::string run(const std::vector<std::string>& argv, bool capture = true) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (r == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
  return out;
}

bool have_tmux() {
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/tmux").c_str(), X_OK) == 0) return true;
  return false;
}

TEST(ConsoleScreen, TmuxShowsWhatTheBufferHolds) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  char dir_template[] = "/tmp/ostrel-screen-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string expected_path = dir + "/expected";
  const std::string server = "ostrel-screen-" + std::to_string(getpid());
  setenv(kChildVariable, expected_path.c_str(), 1);  // the new tmux server passes it to the pane
  setenv("TMUX_TMPDIR", dir.c_str(), 1);
  run({"tmux", "-L", server, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", self,
       "--gtest_filter=ConsoleScreenChild.Draw"},
      false);
  unsetenv(kChildVariable);

  std::string expected;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream f(expected_path);
    if (f) {
      std::stringstream s;
      s << f.rdbuf();
      expected = s.str();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string shown, cursor, coloured;
  if (!expected.empty()) {
    shown = run({"tmux", "-L", server, "capture-pane", "-p"});
    cursor = run({"tmux", "-L", server, "display", "-p", "#{cursor_x} #{cursor_y}"});
    coloured = run({"tmux", "-L", server, "capture-pane", "-p", "-e"});
  }
  run({"tmux", "-L", server, "kill-server"});
  unsetenv("TMUX_TMPDIR");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(expected.empty()) << "the child drew nothing";
  EXPECT_EQ(shown + cursor, expected);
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
    // Input modes are kept without touching the raw terminal.
    if (!SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) return 3;
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode) || mode != (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) return 4;
    SetConsoleTextAttribute(out, 0x04);
    CONSOLE_CURSOR_INFO hidden = {50, FALSE};
    SetConsoleCursorInfo(out, &hidden);
    WriteConsoleA(out, "ready\r\n", 7, &n, nullptr);
    char c;
    ReadConsoleA(in, &c, 1, &n, nullptr);  // waits for a key
    exit(0);  // as a program ends: the terminal is put back at exit
  }));
  ASSERT_TRUE(p.expect("\x1b[6n"));
  p.send("\x1b[5;3R");  // the cursor report: row 5, column 3
  ASSERT_TRUE(p.expect("at 2,4"));
  ASSERT_TRUE(p.expect("ready"));
  EXPECT_EQ(p.local_flags() & (ICANON | ECHO | ISIG), 0u);
  p.send("q");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.rest().find("\x1b[0m\x1b[?25h"), std::string::npos);
  EXPECT_EQ(p.local_flags() & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
}

}  // namespace
}  // namespace ostrel
