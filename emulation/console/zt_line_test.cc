// The line discipline over a fake console: key records in, the queue, the
// line counter and the echo out; reads, peeks and readiness with the
// keyboard reader and key watcher running over the same fake.
#include "emulation/console/zt_line.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/console_input.h"
#include "platform/sync/sync.h"
#include "tests/support/eventually.h"
#include "tests/support/pty.h"

namespace ostrel::zantty {
namespace {

// The console's input records, typed by the test.
class FakeKeySource : public KeySource {
 public:
  FakeKeySource() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~FakeKeySource() override { CloseHandle(event_); }
  void type(const INPUT_RECORD& r) {
    std::lock_guard<std::mutex> g(lock_);
    records_.push_back(r);
    SetEvent(event_);
  }
  size_t pending() {
    std::lock_guard<std::mutex> g(lock_);
    return records_.size();
  }
  BOOL GetNumberOfConsoleInputEvents(DWORD* count) override {
    std::lock_guard<std::mutex> g(lock_);
    *count = static_cast<DWORD>(records_.size());
    return TRUE;
  }
  BOOL ReadConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) override {
    std::lock_guard<std::mutex> g(lock_);
    DWORD n = 0;
    while (n < length && !records_.empty()) {
      records[n++] = records_.front();
      records_.pop_front();
    }
    if (records_.empty()) ResetEvent(event_);
    *read = n;
    return n > 0;
  }
  BOOL PeekConsoleInputA(INPUT_RECORD* records, DWORD length, DWORD* read) override {
    std::lock_guard<std::mutex> g(lock_);
    DWORD n = 0;
    for (; n < length && n < records_.size(); ++n) records[n] = records_[n];
    *read = n;
    return TRUE;
  }
  HANDLE wait_handle() override { return event_; }

 private:
  std::mutex lock_;
  std::deque<INPUT_RECORD> records_;
  HANDLE event_;
};

// Keys by what a test writes: a character is its own key (as the terminal
// decoder gives it); the names below are keys without one of their own.
INPUT_RECORD key(WORD vk, uint8_t ch = 0) { return key_record(vk, ch, 0); }
const INPUT_RECORD kBackspace = key(VK_BACK, 8);
const INPUT_RECORD kEnter = key(VK_RETURN, 13);
const INPUT_RECORD kShift = key(VK_SHIFT);
const INPUT_RECORD kUp = key(VK_UP);
const INPUT_RECORD kEnd = key(VK_END);
const INPUT_RECORD kF6 = key(VK_F1 + 5);
INPUT_RECORD ch(char c) {
  uint8_t u = static_cast<uint8_t>(c);
  if (u < 0x20) return key_record(static_cast<WORD>('A' + u - 1), u, LEFT_CTRL_PRESSED);
  return key_record(static_cast<WORD>(c >= 'a' && c <= 'z' ? c - 32 : c), u, 0);
}
std::vector<INPUT_RECORD> text(const std::string& s) {
  std::vector<INPUT_RECORD> v;
  for (char c : s) v.push_back(ch(c));
  return v;
}
std::vector<INPUT_RECORD> operator+(std::vector<INPUT_RECORD> a, const std::vector<INPUT_RECORD>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<INPUT_RECORD> operator+(std::vector<INPUT_RECORD> a, const INPUT_RECORD& b) {
  a.push_back(b);
  return a;
}

struct Line {
  FakeKeySource source;
  std::string echo;
  std::vector<std::string> warnings;
  std::mutex lock;
  std::function<void()> echo_gate;  // set before keys are typed; runs before each echo
  LineDiscipline ld;
  Line()
      : ld(&source, LineHooks{[this](const char* t, size_t n) {
                                if (echo_gate) echo_gate();
                                std::lock_guard<std::mutex> g(lock);
                                echo.append(t, n);
                              },
                              nullptr, nullptr, [](uint16_t* r, uint16_t* c) {
                                *r = 24;
                                *c = 80;
                                return true;
                              },
                              [this](const char* t) {
                                std::lock_guard<std::mutex> g(lock);
                                warnings.push_back(t);
                              }}) {}
  void keys(const std::vector<INPUT_RECORD>& v) {
    for (const INPUT_RECORD& r : v) ld.process_key(r.Event.KeyEvent);
  }
  void set(const std::function<void(TermiosRecord&)>& change) {
    TermiosRecord t = ld.attributes();
    change(t);
    long e = 0;
    ASSERT_EQ(ld.set_attributes(0, t, &e), 0);
  }
  std::string echoed() {
    std::lock_guard<std::mutex> g(lock);
    return echo;
  }
};

void raw(TermiosRecord& t) { t.lflag &= ~(kICanon | kEcho); }

struct Row {
  const char* id;
  std::function<void(TermiosRecord&)> attributes;
  std::vector<INPUT_RECORD> keys;
  std::string queue;
  std::string echo;
  int lines;
};

TEST(LineDisciplineTest, KeysBecomeQueueEchoAndLines) {
  auto none = [](TermiosRecord&) {};
  const Row rows[] = {
      {"edit-ab-bs-c-enter", none, text("ab") + kBackspace + text("c") + kEnter, "ac\n", "ab\b \bc\n", 1},
      {"bs-after-enter-erases-nothing", none, text("a") + kEnter + kBackspace, "a\n", "a\n", 1},
      {"bs-on-empty-echoes-nothing", none, {kBackspace}, "", "", 0},
      {"veof-queued-not-echoed", none, text("\x04"), "\x04", "", 0},
      {"bs-after-veof-erases-nothing", none, text("\x04") + kBackspace, "\x04", "", 0},
      {"ctrl-c-under-isig-queues-nothing", none, text("x\x03") + key(0, 0x7f), "x", "x", 0},
      {"ctrl-c-without-isig", [](TermiosRecord& t) { t.lflag &= ~kISig; }, text("\x03"), "\x03", "\x03", 0},
      {"keys-with-sequences-not-echoed", none, std::vector<INPUT_RECORD>{kUp, kF6}, "\x1b[A\x1b[17~", "", 0},
      {"modifier-alone-nothing", none, {kShift}, "", "", 0},
      {"end-key-is-nul", none, {kEnd}, std::string(1, '\0'), std::string(1, '\0'), 0},
      {"igncr-enter-nothing", [](TermiosRecord& t) { t.iflag |= kIgnCr; }, text("a") + kEnter, "a", "a", 0},
      {"no-icrnl-enter-is-cr", [](TermiosRecord& t) { t.iflag &= ~kICrNl; }, {kEnter}, "\r", "\r", 0},
      {"raw-enter-is-cr-and-data", raw, text("xyz\x04") + kEnter + kBackspace, "xyz\x04\r\b", "", 0},
      {"raw-echo", [](TermiosRecord& t) { t.lflag &= ~kICanon; }, text("q\x04") + kBackspace, "q\x04\b", "q\x04\b", 0},
      {"echo-off-bs-echoes-blank-back", [](TermiosRecord& t) { t.lflag &= ~kEcho; }, text("pw") + kBackspace + kEnter,
       "p\n", " \b", 1},
      {"no-echoe-bs-echoes-bs", [](TermiosRecord& t) { t.lflag &= ~kEchoE; }, text("ab") + kBackspace, "a", "ab\b", 0},
      {"verase-changed", [](TermiosRecord& t) { t.cc[kVErase] = 0x7f; }, text("ab") + kBackspace, "a", "ab\x7f \x7f",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    Line l;
    l.set(row.attributes);
    l.keys(row.keys);
    EXPECT_EQ(l.ld.queued(), row.queue);
    EXPECT_EQ(l.echoed(), row.echo);
    EXPECT_EQ(l.ld.lines(), row.lines);
  }
}

TEST(LineDisciplineTest, The513thByteIsDroppedWithTheWarning) {
  Line l;
  l.set(raw);
  l.keys(text(std::string(kInputQueueSize, 'k')));
  EXPECT_TRUE(l.warnings.empty());
  l.keys(text("jj"));
  EXPECT_EQ(l.ld.queued(), std::string(kInputQueueSize, 'k'));
  ASSERT_EQ(l.warnings.size(), 2u);
  EXPECT_EQ(l.warnings[0], "zantty: warning - keyboard buffer overflowed\n");
}

TEST(LineDisciplineTest, DefaultsAndAttributeProcedures) {
  Line l;
  TermiosRecord t = l.ld.attributes();
  EXPECT_EQ(t.iflag, 0x100u);
  EXPECT_EQ(t.oflag, 5u);
  EXPECT_EQ(t.cflag, 0x30u);
  EXPECT_EQ(t.lflag, 0x4001Bu);
  const uint8_t cc[20] = {4, 0, 0, 8, 0, 0x1b, 0, 0, 3, 0x7f, 0x1a, 0, 0x11, 0x13, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(memcmp(t.cc, cc, 20), 0);
  EXPECT_EQ(t.ispeed, 15u);
  EXPECT_EQ(t.ospeed, 15u);
  long e = 0;
  EXPECT_EQ(l.ld.set_attributes(3, t, &e), -1);
  EXPECT_EQ(e, kErrInval);
  t.cflag = 0x1234;  // stored and given back unchanged
  EXPECT_EQ(l.ld.set_attributes(2, t, &e), 0);
  EXPECT_EQ(l.ld.attributes().cflag, 0x1234u);
  for (long v : {0L, 3L}) EXPECT_EQ(l.ld.flow(v, &e), 0);
  for (long v : {0L, 2L}) EXPECT_EQ(l.ld.flush(v, &e), 0);
  e = 0;
  EXPECT_EQ(l.ld.flow(4, &e), -1);
  EXPECT_EQ(e, kErrInval);
  e = 0;
  EXPECT_EQ(l.ld.flush(-1, &e), -1);
  EXPECT_EQ(e, kErrInval);
  uint16_t w[4] = {9, 9, 9, 9};
  EXPECT_EQ(l.ld.get_screen_size(w), 0);
  EXPECT_EQ(w[0], 24);
  EXPECT_EQ(w[1], 80);
  EXPECT_EQ(w[2] | w[3], 0);
  EXPECT_EQ(l.ld.set_screen_size(w, &e), -1);
  EXPECT_EQ(e, kErrNotSupported);
}

// Reads with the keyboard reader and key watcher running.
class LineReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(l.ld.ok());
    ASSERT_TRUE(l.ld.start([this](int s) {
      std::lock_guard<std::mutex> g(l.lock);
      signals.push_back(s);
    }));
  }
  void type(const std::vector<INPUT_RECORD>& v) {
    for (const INPUT_RECORD& r : v) l.source.type(r);
  }
  // A blocking read: the bytes, "EOF" for an end of file, "E<n>" for an error.
  std::string read(long length = 100, HANDLE interrupt = nullptr, bool nonblocking = false) {
    char buf[128];
    bool eof = false;
    long e = 0;
    long n = l.ld.read(buf, length, interrupt, nonblocking, &eof, &e);
    if (n < 0) return "E" + std::to_string(e);
    if (n == 0 && eof) return "EOF";
    return std::string(buf, static_cast<size_t>(n));
  }
  std::vector<int> signals_seen() {
    std::lock_guard<std::mutex> g(l.lock);
    return signals;
  }
  std::vector<int> signals;  // before l: the watcher may deliver until l stops it
  Line l;
};

TEST_F(LineReadTest, TypedAheadLinesReadOneAtATime) {
  type(text("ab") + kEnter + kBackspace + kBackspace + text("c") + kEnter);
  EXPECT_EQ(read(), "ab\n");
  EXPECT_EQ(read(), "c\n");
  // A short buffer takes the line in pieces.
  type(text("wxyz") + kEnter);
  EXPECT_EQ(read(2), "wx");
  EXPECT_EQ(read(), "yz\n");
  EXPECT_EQ(l.ld.lines(), 0);
}

TEST_F(LineReadTest, VeofAtLineStartReadsEndOfFileOnce) {
  type(text("\x04"));
  EXPECT_EQ(read(), "EOF");
  // The next read waits for a line of its own.
  std::string got;
  std::thread t([&] { got = read(); });
  type(text("x"));
  // The read takes the key (a reader takes keys only for a waiting read)
  // before the line is ended.
  EXPECT_TRUE(testing::eventually([&] { return l.source.pending() == 0; }, 10000));
  type({kEnter});
  t.join();
  EXPECT_EQ(got, "x\n");
}

TEST_F(LineReadTest, RawReadsOneByteAndTimesOutAsVminVtimeSay) {
  l.set([](TermiosRecord& t) { raw(t); });
  type(text("xyz\x04") + kUp);
  std::string all;
  for (int i = 0; i < 7; ++i) {
    std::string one = read();
    ASSERT_EQ(one.size(), 1u);
    all += one;
  }
  EXPECT_EQ(all, "xyz\x04\x1b[A");
  l.set([](TermiosRecord& t) {
    t.cc[kVMin] = 0;
    t.cc[kVTime] = 0;
  });
  EXPECT_EQ(read(), "");
  l.set([](TermiosRecord& t) { t.cc[kVTime] = 5; });
  DWORD start = GetTickCount();
  EXPECT_EQ(read(), "");
  EXPECT_GE(GetTickCount() - start, 450u);
}

TEST_F(LineReadTest, InterruptEventFailsTheReadWithEintr) {
  HANDLE interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::string got;
  std::thread t([&] { got = read(100, interrupt); });
  // The read is waiting once it wants keyboard input.
  ASSERT_EQ(WaitForSingleObject(l.ld.read_wanted_event(), 10000), WAIT_OBJECT_0);
  SetEvent(interrupt);
  t.join();
  EXPECT_EQ(got, "E4");
  CloseHandle(interrupt);
}

TEST_F(LineReadTest, NonBlockingReadsWhatPendingKeysWillGive) {
  EXPECT_EQ(read(100, nullptr, true), "E11");
  // A Shift alone gives no character: still nothing to read.
  type({kShift});
  EXPECT_EQ(read(100, nullptr, true), "E11");
  // An unfinished line is nothing for a canonical read either.
  type(text("ab"));
  EXPECT_EQ(read(100, nullptr, true), "E11");
  type({kEnter});
  EXPECT_EQ(read(100, nullptr, true), "ab\n");
  l.set([](TermiosRecord& t) { raw(t); });
  type(text("q"));
  EXPECT_EQ(read(100, nullptr, true), "q");
}

// The reader echoes a key after taking it from the source and before
// queueing it: a peek then must still count it.
TEST_F(LineReadTest, AKeyBetweenTheSourceAndTheQueueIsStillCounted) {
  l.set([](TermiosRecord& t) { t.lflag &= ~kICanon; });
  HANDLE in_echo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE go_on = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  l.echo_gate = [&] {
    SetEvent(in_echo);
    WaitForSingleObject(go_on, 10000);
  };
  std::string got;
  std::thread t([&] { got = read(); });
  type(text("q"));
  ASSERT_EQ(WaitForSingleObject(in_echo, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(l.source.pending(), 0u);
  char buf[4];
  EXPECT_EQ(l.ld.peek(buf, sizeof buf), 1);
  SetEvent(go_on);
  t.join();
  EXPECT_EQ(got, "q");
  CloseHandle(in_echo);
  CloseHandle(go_on);
}

TEST_F(LineReadTest, PeekCountsQueuedBytesAndWhatPendingKeysGive) {
  l.ld.stop();  // the records stay pending
  l.keys(text("ab"));
  type(std::vector<INPUT_RECORD>{kShift} + text("c") + kUp + kBackspace);
  char buf[4];
  EXPECT_EQ(l.ld.peek(buf, sizeof buf), 5);  // "abc\x1b[A" less the erased 'A'
  EXPECT_EQ(std::string(buf, 4), "abc\x1b");
}

TEST_F(LineReadTest, ReadinessFollowsTheModeAndTheCancelEvent) {
  HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE drained = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint16_t flags = kReadyRead;
  l.ld.wait_ready(cancel, &flags, 0, drained);
  EXPECT_EQ(flags, 0);
  // A key but no line is not readable in canonical mode...
  type(text("a"));
  for (int i = 0; i < 100 && (i == 0 || l.source.pending() > 0); ++i) {
    flags = kReadyRead;
    l.ld.wait_ready(cancel, &flags, 100, drained);
    EXPECT_EQ(flags, 0);
  }
  EXPECT_TRUE(testing::eventually([&] { return !l.ld.queued().empty(); }, 10000));
  EXPECT_EQ(l.ld.queued(), "a");
  flags = kReadyRead;
  l.ld.wait_ready(cancel, &flags, 0, drained);
  EXPECT_EQ(flags, 0);
  // ...a line is.
  type({kEnter});
  flags = kReadyRead;
  l.ld.wait_ready(cancel, &flags, 10000, drained);
  EXPECT_EQ(flags, kReadyRead);
  SetEvent(drained);
  flags = kReadyWrite;
  l.ld.wait_ready(cancel, &flags, 10000, drained);
  EXPECT_EQ(flags, kReadyWrite);
  SetEvent(cancel);
  flags = kReadyRead;
  l.ld.wait_ready(cancel, &flags, 10000, drained);
  EXPECT_EQ(flags, kReadyCancelled);
  CloseHandle(cancel);
  CloseHandle(drained);
}

TEST_F(LineReadTest, SignalKeysAreDeliveredOnceAndNeverQueued) {
  type(text("\x03") + key(0, 0x7f));
  ASSERT_TRUE(testing::eventually([&] { return signals_seen().size() >= 2; }, 10000));
  // Further watcher passes over the same pending records deliver nothing.
  auto record = [this](int s) {
    std::lock_guard<std::mutex> g(l.lock);
    signals.push_back(s);
  };
  for (int pass = 0; pass < 3; ++pass) l.ld.watcher_pass(record);
  EXPECT_EQ(l.source.pending(), 2u);
  EXPECT_EQ(signals_seen(), (std::vector<int>{2, 3}));
  type(text("z") + kEnter);
  EXPECT_EQ(read(), "z\n");
}

TEST(LineDisciplineTest, ControlCharactersOfCtrlCAndCtrlBreak) {
  Line l;
  std::vector<int> sent;
  auto deliver = [&sent](int s) { sent.push_back(s); };
  l.ld.control_character(0, deliver);
  l.ld.control_character(1, deliver);
  EXPECT_EQ(sent, (std::vector<int>{2, 3}));
  EXPECT_EQ(l.ld.queued(), "");
  l.set([](TermiosRecord& t) { t.lflag &= ~kISig; });
  l.ld.control_character(0, deliver);
  EXPECT_EQ(l.ld.queued(), "\x03");
  EXPECT_EQ(sent.size(), 2u);
}

// The line discipline over the console's own records of a real terminal,
// echoing to the console: an edited line, then a password typed with echo
// off, then Ctrl-C under processed input, given to the control character.
TEST(LineDisciplineTerminalTest, EditedLineAndHiddenPasswordOverTheConsole) {
  testing::PtyProcess p;
  ASSERT_TRUE(p.start_function([] {
    HANDLE in = console_open("CONIN$");
    HANDLE out = console_open("CONOUT$");
    ConsoleKeySource keys(in);
    static std::vector<int> sent;
    auto deliver = [](int s) { sent.push_back(s); };
    LineDiscipline ld(&keys, LineHooks{[out](const char* t, size_t n) {
                                         DWORD w;
                                         WriteConsoleA(out, t, static_cast<DWORD>(n), &w, nullptr);
                                       },
                                       nullptr, nullptr, nullptr, nullptr});
    static LineDiscipline* current = &ld;
    console_input_set_control_sink([](DWORD e) { current->control_character(e, [](int s) { sent.push_back(s); }); });
    if (!ld.start(deliver)) return 2;
    auto say = [out](const std::string& s) {
      DWORD w;
      WriteConsoleA(out, s.data(), static_cast<DWORD>(s.size()), &w, nullptr);
    };
    auto line = [&ld] {
      char buf[64];
      bool eof;
      long e;
      long n = ld.read(buf, sizeof buf, nullptr, false, &eof, &e);
      return n < 0 ? std::string("error") : std::string(buf, static_cast<size_t>(n));
    };
    say("name: ");
    std::string name = line();
    TermiosRecord t = ld.attributes();
    t.lflag &= ~kEcho;
    long e;
    ld.set_attributes(1, t, &e);
    say("password: ");
    std::string pw = line();
    say("\n[" + name.substr(0, name.size() - 1) + "] " + std::to_string(pw.size()) + "\n");
    while (sent.empty()) Sleep(10);
    say("signal " + std::to_string(sent[0]) + "\n");
    ld.stop();
    exit(0);
  }));
  ASSERT_TRUE(p.expect("name: "));
  p.send("ab\x7f");
  p.send("c\r");
  ASSERT_TRUE(p.expect("password: ")) << p.output();
  p.send("s3cret\r");
  ASSERT_TRUE(p.expect("[ac] 7\n")) << p.output();
  p.send("\x03");
  ASSERT_TRUE(p.expect("signal 2\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.output().find("name: ab\b \bc\n"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("s3cret"), std::string::npos) << p.output();
}

}  // namespace
}  // namespace ostrel::zantty
