// The console's record queue over a pipe standing for the terminal: keys
// queue as records, peeks leave them, the wait event follows the queue,
// processed input turns Ctrl+C into the control event, a lone ESC becomes
// Escape once no sequence follows, and the end of input ends reads.
#include "platform/console/console_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/console/console.h"
#include "platform/console/console_events.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "tests/support/eventually.h"
#include "tests/support/pty.h"

namespace ostrel {
namespace {

class ConsoleInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    for (int f : fds_)
      if (f >= 0) close(f);
  }
  void type(const std::string& s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void hang_up() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Reads one record, waiting for it.
  KEY_EVENT_RECORD next(ConsoleInputQueue& q) {
    INPUT_RECORD r;
    DWORD n = 0;
    EXPECT_TRUE(q.read(&r, 1, &n, true, true));
    EXPECT_EQ(n, 1u);
    return r.Event.KeyEvent;
  }
  int fds_[2] = {-1, -1};
};

std::atomic<int> g_events{0};
std::atomic<DWORD> g_last_event{99};
void count_event(DWORD e) {
  g_last_event = e;
  ++g_events;
}

TEST_F(ConsoleInputTest, KeysQueueAsRecordsAndPeekLeavesThem) {
  ConsoleInputQueue q(fds_[0]);
  ASSERT_TRUE(q.started());
  EXPECT_EQ(WaitForSingleObject(q.wait_handle(), 0), WAIT_TIMEOUT);
  type("ab\x1b[A");
  ASSERT_EQ(WaitForSingleObject(q.wait_handle(), 10000), WAIT_OBJECT_0);
  // The three keys arrive together or in turn; wait for all of them.
  INPUT_RECORD r[8];
  DWORD n = 0;
  for (int i = 0; i < 1000 && q.count() < 3; ++i) Sleep(10);
  ASSERT_TRUE(q.read(r, 8, &n, false, false));
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(r[0].Event.KeyEvent.wVirtualKeyCode, 'A');
  EXPECT_EQ(r[2].Event.KeyEvent.wVirtualKeyCode, VK_UP);
  EXPECT_EQ(q.count(), 3u);
  ASSERT_TRUE(q.read(r, 2, &n, true, false));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(r[1].Event.KeyEvent.uChar.UnicodeChar, 'b');
  EXPECT_EQ(WaitForSingleObject(q.wait_handle(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(next(q).wVirtualKeyCode, VK_UP);
  // Empty again: the event is reset, and a non-waiting read gives nothing.
  EXPECT_EQ(WaitForSingleObject(q.wait_handle(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(q.read(r, 8, &n, true, false));
  EXPECT_EQ(n, 0u);
}

TEST_F(ConsoleInputTest, ProcessedInputMakesCtrlCTheControlEvent) {
  ConsoleInputQueue q(fds_[0]);
  q.set_sink(count_event);
  g_events = 0;
  type("x\x03y");
  EXPECT_EQ(next(q).uChar.UnicodeChar, 'x');
  EXPECT_EQ(next(q).uChar.UnicodeChar, 'y');
  EXPECT_EQ(g_events.load(), 1);
  EXPECT_EQ(g_last_event.load(), kConsoleCtrlCEvent);
  // Without processed input Ctrl+C is a key like any other.
  q.set_processed(false);
  type("\x03");
  KEY_EVENT_RECORD k = next(q);
  EXPECT_EQ(k.wVirtualKeyCode, 'C');
  EXPECT_EQ(k.uChar.UnicodeChar, 3);
  EXPECT_EQ(k.dwControlKeyState, LEFT_CTRL_PRESSED);
  EXPECT_EQ(g_events.load(), 1);
}

TEST_F(ConsoleInputTest, LoneEscapeBecomesTheEscapeKeyWhenNothingFollows) {
  ConsoleInputQueue q(fds_[0]);
  type("\x1b");
  KEY_EVENT_RECORD k = next(q);  // comes after the decoder's short wait
  EXPECT_EQ(k.wVirtualKeyCode, VK_ESCAPE);
  EXPECT_EQ(k.uChar.UnicodeChar, 0x1b);
}

TEST_F(ConsoleInputTest, EndOfInputEndsReadsOnceTheQueueIsEmpty) {
  ConsoleInputQueue q(fds_[0]);
  type("z");
  hang_up();
  EXPECT_EQ(next(q).uChar.UnicodeChar, 'z');
  INPUT_RECORD r;
  DWORD n = 7;
  EXPECT_FALSE(q.read(&r, 1, &n, true, true));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_EQ(n, 0u);
}

TEST_F(ConsoleInputTest, FullQueueDropsFurtherKeysButNotCtrlC) {
  ConsoleInputQueue q(fds_[0]);
  q.set_sink(count_event);
  g_events = 0;
  // The pipe holds 64 KiB; this is well below.
  type(std::string(kConsoleInputMax + 100, 'k') + "\x03");
  hang_up();
  // The Ctrl+C comes last: once its event is raised, every key before it
  // was queued or dropped.
  for (int i = 0; i < 3000 && g_events.load() == 0; ++i) Sleep(10);
  ASSERT_EQ(g_events.load(), 1);
  EXPECT_EQ(q.count(), kConsoleInputMax);
  INPUT_RECORD r;
  DWORD n;
  DWORD total = 0;
  while (q.read(&r, 1, &n, true, true)) {
    EXPECT_EQ(r.Event.KeyEvent.uChar.UnicodeChar, 'k');
    total += n;
  }
  EXPECT_EQ(total, kConsoleInputMax);
}

// The console's own queue over a real terminal: the terminal stops echoing
// and hands over every byte at once, Enter stays CR, processed Ctrl+C is
// the Ctrl-C event of the control handlers, and the terminal's settings come back at exit.
TEST(ConsoleInputCallsTest, RecordsOfTheControllingTerminal) {
  testing::PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE in = console_open("CONIN$");
    DWORD mode = 0;
    if (!console_input_get_mode(in, &mode) || mode != ENABLE_PROCESSED_INPUT) return 2;
    g_events = 0;
    // No sink of its own: the Ctrl-C event goes to the control handlers.
    if (!SetConsoleCtrlHandler([](DWORD e) { count_event(e); return TRUE; }, TRUE)) return 8;
    HANDLE ready = console_input_wait_handle(in);
    if (!ready) return 3;
    printf("ready\n");
    fflush(stdout);
    std::string seen;
    while (seen.size() < 3) {
      if (WaitForSingleObject(ready, 10000) != WAIT_OBJECT_0) return 4;
      DWORD pending = 0;
      INPUT_RECORD r;
      DWORD n;
      if (!GetNumberOfConsoleInputEvents(in, &pending) || pending == 0) return 5;
      if (!PeekConsoleInputA(in, &r, 1, &n) || n != 1) return 6;
      if (!ReadConsoleInputA(in, &r, 1, &n) || n != 1) return 7;
      const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
      char line[64];
      snprintf(line, sizeof line, "[%x %x]", k.wVirtualKeyCode, k.uChar.UnicodeChar);
      seen += static_cast<char>(k.uChar.UnicodeChar ? k.uChar.UnicodeChar : '.');
      printf("%s", line);
      fflush(stdout);
    }
    for (int i = 0; i < 1000 && g_events.load() == 0; ++i) Sleep(10);
    printf(" ctrl-c %d %u\n", g_events.load(), g_last_event.load());
    exit(0);  // through the exit handlers, which give the terminal back
  }));
  ASSERT_TRUE(p.expect("ready\n"));
  p.send("q\x03\r\x1b[B");
  ASSERT_TRUE(p.expect("[51 71][d d][28 0] ctrl-c 1 0\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output().find("q\r"), std::string::npos) << "typed keys were echoed: " << p.output();
  EXPECT_EQ(p.local_flags() & (ICANON | ECHO | ISIG), static_cast<tcflag_t>(ICANON | ECHO | ISIG));
}

// SetConsoleMode on the input handle sets processed input for the records:
// set before the first record call it is the mode the reader starts with
// (and the terminal stays the ReadConsoleA side's until then); set later it
// changes what Ctrl+C is, without giving the terminal its line discipline
// back under the reader.
TEST(ConsoleInputCallsTest, SetConsoleModeSetsProcessedInput) {
  testing::PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE in = console_open("CONIN$");
    g_events = 0;
    if (!SetConsoleCtrlHandler([](DWORD e) { count_event(e); return TRUE; }, TRUE)) return 2;
    if (!SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) return 3;
    if (console_input_owns_terminal()) return 4;
    DWORD mode = 0;
    if (!console_input_get_mode(in, &mode) || mode != 0) return 5;
    printf("raw %d\n", console_input_owns_terminal() ? 1 : 0);
    fflush(stdout);
    INPUT_RECORD r;
    DWORD n;
    if (!ReadConsoleInputA(in, &r, 1, &n) || n != 1) return 6;
    printf("[%x %x]\n", r.Event.KeyEvent.wVirtualKeyCode, r.Event.KeyEvent.uChar.UnicodeChar);
    if (!GetConsoleMode(in, &mode) || (mode & ENABLE_PROCESSED_INPUT)) return 7;
    if (!SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT)) return 8;
    if (!GetConsoleMode(in, &mode) || !(mode & ENABLE_PROCESSED_INPUT)) return 9;
    printf("processed\n");
    fflush(stdout);
    if (!ReadConsoleInputA(in, &r, 1, &n) || n != 1) return 10;
    for (int i = 0; i < 1000 && g_events.load() == 0; ++i) Sleep(10);  // the handler runs on a thread of its own
    printf("[%x %x] ctrl-c %d\n", r.Event.KeyEvent.wVirtualKeyCode, r.Event.KeyEvent.uChar.UnicodeChar,
           g_events.load());
    fflush(stdout);
    for (;;) Sleep(1000);  // the test looks at the terminal, then ends this
  }));
  ASSERT_TRUE(p.expect("raw 0\n")) << p.output() << " exit " << p.wait(100).value_or(-1);
  ASSERT_TRUE(testing::eventually([&] { return (p.local_flags() & ICANON) == 0; }));
  p.send("\x03");
  ASSERT_TRUE(p.expect("[43 3]\n")) << p.output();
  ASSERT_TRUE(p.expect("processed\n")) << p.output();
  EXPECT_EQ(p.local_flags() & (ICANON | ECHO | ISIG), 0u) << "the reader keeps the terminal raw";
  p.send("\x03z");
  ASSERT_TRUE(p.expect("[5a 7a] ctrl-c 1\n")) << p.output();
}

TEST(ConsoleInputCallsTest, OtherHandlesAreRefused) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD n;
  EXPECT_FALSE(GetNumberOfConsoleInputEvents(ev, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  INPUT_RECORD r;
  EXPECT_FALSE(PeekConsoleInputA(ev, &r, 1, &n));
  EXPECT_EQ(console_input_wait_handle(ev), nullptr);
  CloseHandle(ev);
}

}  // namespace
}  // namespace ostrel
