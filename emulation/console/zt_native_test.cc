// The output path on a real terminal against the terminal itself: the same
// byte stream goes once through the output buffer and the interpreter onto
// the console's screen buffer, and once straight to a terminal, in two
// 80x24 tmux panes. Both panes must show the same screen, the same colours
// and the same cursor. Skipped where tmux is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "emulation/console/zt_output.h"
#include "platform/console/console.h"
#include "tests/support/tmux.h"

namespace ostrel::zantty {
namespace {

constexpr const char* kModeVariable = "OSTREL_ZT_NATIVE_MODE";
constexpr const char* kDoneVariable = "OSTREL_ZT_NATIVE_DONE";

struct Stream {
  const char* id;
  std::string bytes;
};

// The cases of the escape program: clear and positions, erase to the end
// of the line, a red word, tab, backspace, carriage return, moves that stop
// at the edges and a line that wraps. (A line of exactly 80 characters is
// left out: the console wraps at once where a terminal waits for the next
// character.)
const Stream kStreams[] = {
    {"positions-and-colour",
     "\x1b[2J\x1b[1;1Htop line\n"
     "\x1b[5;10Hat 5,10"
     "\x1b[3;1Hxxxxxxxxxx\x1b[3;4H\x1b[K"
     "\x1b[31mred\x1b[0m plain\n"
     "\x1b[7;1H\x1b[32;44mgreen on blue\x1b[39m default on blue\x1b[49m done\n"},
    {"tab-backspace-return",
     "\x1b[2J\x1b[1;1H\tT\n"
     "abc\bX\n"
     "12345\rY\n"
     "\x1b[6;1Ha\tb\tc\td\n"
     "\x1b[8;1H\b\bQ"},
    {"moves-stop-at-edges",
     "\x1b[2J\x1b[10;10H\x1b[20A\x1b[99D<edge"
     "\x1b[15;70H\x1b[50Cr"
     "\x1b[12;5H\x1b[99Bbottom"
     "\x1b[24;1H\x1b[99A\x1b[5C\x1b[2Bfive-three"},
    {"wrap-and-scroll",
     "\x1b[2J\x1b[20;1H"
     "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv\n"
     "line 1\nline 2\nline 3\nline 4\nline 5\n\x1b[22;5Hend"},
};

TEST(NativeChild, Draw) {
  const char* mode = getenv(kModeVariable);
  const char* done = getenv(kDoneVariable);
  if (!mode || !done) GTEST_SKIP() << "runs in a tmux pane for Native.SameScreenAsTheTerminal";
  const std::string& bytes = kStreams[atoi(mode + 1)].bytes;
  if (mode[0] == 'n') {
    // Straight to the terminal, through its own output processing.
    ASSERT_EQ(write(1, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  } else {
    HANDLE out = console_open("CONOUT$");
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    auto screen = console_screen_of(out);
    OutputInterpreter interpreter(screen.get());
    interpreter.start();
    OutputBuffer buffer(&interpreter);
    long error = 0;
    // In pieces, as programs write: sequences are cut between writes.
    for (size_t at = 0; at < bytes.size(); at += 7) {
      size_t n = std::min<size_t>(7, bytes.size() - at);
      ASSERT_EQ(buffer.console_write(bytes.data() + at, static_cast<long>(n), &error), static_cast<long>(n));
    }
    ASSERT_EQ(buffer.console_drain(), 0);
  }
  std::ofstream(done) << "done\n";
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(Native, SameScreenAsTheTerminal) {
  if (!testing::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string self = testing::TmuxServer::self_program();
  for (size_t i = 0; i < std::size(kStreams); ++i) {
    SCOPED_TRACE(kStreams[i].id);
    testing::TmuxServer tmux;
    for (const char* side : {"n", "z"}) {
      std::string mode = side + std::to_string(i);
      ASSERT_TRUE(tmux.start_session(side, {self, "--gtest_filter=NativeChild.Draw"}, 80, 24,
                                     {std::string(kModeVariable) + "=" + mode,
                                      std::string(kDoneVariable) + "=" + tmux.dir() + "/" + side}));
    }
    ASSERT_FALSE(testing::TmuxServer::wait_for_file(tmux.dir() + "/n").empty());
    ASSERT_FALSE(testing::TmuxServer::wait_for_file(tmux.dir() + "/z").empty());
    EXPECT_EQ(tmux.capture("z"), tmux.capture("n"));
    EXPECT_EQ(tmux.capture("z", true), tmux.capture("n", true));
    EXPECT_EQ(tmux.cursor("z"), tmux.cursor("n"));
  }
}

}  // namespace
}  // namespace ostrel::zantty
