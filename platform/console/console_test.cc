// The console over a pseudo-terminal: line reads with CR LF, echo on and
// off, lines longer than the buffer, flushing, and a process without one.
#include "platform/console/console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/base/error.h"
#include "tests/support/pty.h"

namespace ostrel {
namespace {

using testing::PtyProcess;

void say(const std::string& text) {
  DWORD n;
  WriteConsoleA(console_open("CONOUT$"), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// Reads once with a buffer of size and reports what came as "[...]" with
// CR and LF shown as \r and \n.
std::string read_once(DWORD size) {
  char buf[512];
  DWORD n = 0;
  if (!ReadConsoleA(console_open("CONIN$"), buf, size, &n, nullptr)) return "[failed]";
  std::string shown = "[";
  for (DWORD i = 0; i < n; i++) shown += buf[i] == '\r' ? "\\r" : buf[i] == '\n' ? "\\n" : std::string(1, buf[i]);
  return shown + "]";
}

TEST(Console, LineInputEndsInCrLfAndEndOfInputReadsNothing) {
  PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE in = console_open("CONIN$");
    if (in == INVALID_HANDLE_VALUE || in != console_open("CONIN$")) return 2;
    if (!SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT)) return 3;
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode) || mode != (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT))
      return 4;
    say("ready\n");
    say("got" + read_once(255) + "\n");
    say("next" + read_once(255) + "\n");
    say("end" + read_once(255) + "\n");
    return 0;
  }));
  ASSERT_TRUE(p.expect("ready\n"));
  p.send("hello\n");
  ASSERT_TRUE(p.expect("hello\n"));  // echoed as typed
  ASSERT_TRUE(p.expect("got[hello\\r\\n]\n"));
  p.send("\n");
  ASSERT_TRUE(p.expect("next[\\r\\n]\n"));
  p.send_eof();
  ASSERT_TRUE(p.expect("end[]\n"));
  EXPECT_EQ(p.wait(), 0);
}

TEST(Console, EchoOffHidesTheLineAndNeedsLineInput) {
  PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE in = console_open("CONIN$");
    SetLastError(0);
    if (SetConsoleMode(in, ENABLE_ECHO_INPUT) || GetLastError() != ERROR_INVALID_PARAMETER) return 2;
    if (!SetConsoleMode(in, ENABLE_LINE_INPUT)) return 3;
    say("password: ");
    std::string got = read_once(255);
    say("\ngot" + got + "\n");
    return 0;
  }));
  ASSERT_TRUE(p.expect("password: "));
  ASSERT_TRUE(p.send_secret("hidden-word\n"));
  ASSERT_TRUE(p.expect("got[hidden-word\\r\\n]\n"));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output().find("hidden-word\n"), std::string::npos) << p.output();
}

TEST(Console, TerminalSettingsComeBackWhenASignalEndsTheProgram) {
  PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE in = console_open("CONIN$");
    if (!SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT)) return 3;
    say("password: ");
    read_once(255);
    return 0;
  }));
  ASSERT_TRUE(p.expect("password: "));
  EXPECT_EQ(p.local_flags() & ECHO, 0u);
  p.send("\x03");  // Ctrl-C while echo is off
  EXPECT_EQ(p.wait(), 128 + SIGINT);
  EXPECT_NE(p.local_flags() & ECHO, 0u);
}

TEST(Console, LongLineComesInPiecesAndFlushDropsTheRest) {
  PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE in = console_open("CONIN$");
    SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    say("ready\n");
    say("a" + read_once(4) + "\n");
    say("b" + read_once(4) + "\n");
    say("c" + read_once(4) + "\n");
    say("d" + read_once(3) + "\n");
    if (!FlushConsoleInputBuffer(in)) return 2;
    say("flushed\n");
    say("e" + read_once(255) + "\n");
    return 0;
  }));
  ASSERT_TRUE(p.expect("ready\n"));
  p.send("abcdefg\n");
  ASSERT_TRUE(p.expect("a[abcd]\nb[efg\\r]\nc[\\n]\n"));
  p.send("xyz-dropped\n");
  ASSERT_TRUE(p.expect("d[xyz]\nflushed\n"));
  p.send("after\n");
  ASSERT_TRUE(p.expect("e[after\\r\\n]\n"));
  EXPECT_EQ(p.wait(), 0);
}

TEST(Console, WrongSidesAndInjectedFailures) {
  PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE in = console_open("CONIN$"), out = console_open("CONOUT$");
    char c;
    DWORD n;
    if (WriteConsoleA(in, "x", 1, &n, nullptr) || ReadConsoleA(out, &c, 1, &n, nullptr)) return 2;
    if (console_open("CONOUT$") == INVALID_HANDLE_VALUE) return 3;
    if (console_open("CONERR$") != INVALID_HANDLE_VALUE) return 4;
    platform_fail_next("SetConsoleMode", ERROR_ACCESS_DENIED);
    if (SetConsoleMode(in, ENABLE_LINE_INPUT) || GetLastError() != ERROR_ACCESS_DENIED) return 5;
    return 0;
  }));
  EXPECT_EQ(p.wait(), 0);
}

// Leaving the console: the terminal gets its settings back, the console's
// handles and the standard descriptors write nowhere, and there is no
// console to open or leave again. A descriptor of the terminal the program
// opened itself still reaches it.
TEST(Console, FreeConsoleLeavesTheTerminal) {
  PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    int own = dup(1);
    HANDLE out = console_open("CONOUT$");
    if (own < 0 || !SetConsoleMode(console_open("CONIN$"), ENABLE_LINE_INPUT)) return 2;
    say("ready\n");
    if (!FreeConsole()) return 3;
    termios t;
    if (tcgetattr(own, &t) != 0 || !(t.c_lflag & ECHO)) return 4;
    DWORD n = 0;
    if (!WriteConsoleA(out, "hidden console\n", 15, &n, nullptr) || n != 15) return 5;
    if (write(1, "hidden output\n", 14) != 14 || write(2, "hidden error\n", 13) != 13) return 6;
    if (console_open("CONOUT$") != INVALID_HANDLE_VALUE || GetLastError() != ERROR_INVALID_HANDLE) return 7;
    if (FreeConsole() || GetLastError() != ERROR_INVALID_PARAMETER) return 8;
    if (write(own, "end\n", 4) != 4) return 9;
    return 0;
  }));
  ASSERT_TRUE(p.expect("ready\n"));
  ASSERT_TRUE(p.expect("end\n"));
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output().find("hidden"), std::string::npos) << p.output();
}

TEST(Console, NoControllingTerminalMeansNoConsole) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();  // a new session has no controlling terminal
    _exit(console_open("CONOUT$") == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_HANDLE ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The character set by the locale's variables, the first one set deciding.
TEST(Console, OutputCodePageFollowsTheLocale) {
  struct Row {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    UINT cp;
  } rows[] = {
      {nullptr, nullptr, nullptr, CP_LATIN1},
      {nullptr, nullptr, "C.UTF-8", CP_UTF8},
      {nullptr, nullptr, "de_DE.utf8", CP_UTF8},
      {nullptr, nullptr, "de_DE.ISO-8859-1", CP_LATIN1},
      {nullptr, "en_US.UTF-8", "C", CP_UTF8},
      {"C", "en_US.UTF-8", "C.UTF-8", CP_LATIN1},
      {"", nullptr, "C.UTF-8", CP_UTF8},
  };
  for (const Row& r : rows) {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    const char* values[] = {r.lc_all, r.lc_ctype, r.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    EXPECT_EQ(GetConsoleOutputCP(), r.cp) << (r.lang ? r.lang : "-") << " " << (r.lc_ctype ? r.lc_ctype : "-");
  }
}

}  // namespace
}  // namespace ostrel
