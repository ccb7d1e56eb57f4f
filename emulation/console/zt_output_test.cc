// The output buffer: post-processing by output mode, the 2,048-byte bound
// under concurrent writers, long text, failures, the flusher and the
// drained event.
#include "emulation/console/zt_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/sync.h"

namespace ostrel::zantty {
namespace {

// A fake whose text writes are counted by character, readable from
// another thread.
class CountingScreen : public FakeConsoleScreen {
 public:
  BOOL WriteConsoleW(const WCHAR* text, DWORD length, DWORD* written) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      for (DWORD i = 0; i < length; ++i) counts_[text[i] & 0xFF]++;
      text_.append(text, text + length);
    }
    return FakeConsoleScreen::WriteConsoleW(text, length, written);
  }
  size_t count(char c) {
    std::lock_guard<std::mutex> g(lock_);
    return counts_[static_cast<unsigned char>(c)];
  }
  std::u16string text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  size_t counts_[256] = {};
  std::u16string text_;
};

struct Output {
  CountingScreen screen;
  OutputInterpreter interpreter{&screen};
  OutputBuffer buffer{&interpreter};
  Output() { interpreter.start(); }
  long write(const std::string& s) {
    long error = 0;
    return buffer.console_write(s.data(), static_cast<long>(s.size()), &error);
  }
};

// What "a\nb\rc" leaves on the screen under each output mode.
TEST(OutputBuffer, PostProcessingByMode) {
  struct Row {
    const char* id;
    uint32_t modes;
    std::vector<std::string> rows;
  } rows[] = {
      {"opost-onlcr", kOutputPost | kOutputNlToCrNl, {"a", "c"}},
      {"opost-only", kOutputPost, {"a", "cb"}},
      {"opost-newline-as-cr", kOutputPost | kOutputNlToCr, {"c", ""}},
      {"opost-ocrnl", kOutputPost | kOutputNlToCrNl | kOutputCrToNl, {"a", "b", " c"}},
      {"opost-off", kOutputNlToCrNl | kOutputCrToNl, {"a", "cb"}},
  };
  for (const Row& r : rows) {
    Output o;
    o.buffer.set_output_modes(r.modes);
    EXPECT_EQ(o.write("a\nb\rc"), 5) << r.id;
    EXPECT_EQ(o.buffer.console_drain(), 0);
    for (size_t y = 0; y < r.rows.size(); ++y)
      EXPECT_EQ(o.screen.buffer().row_text(static_cast<SHORT>(y)), r.rows[y]) << r.id << " row " << y;
  }
  // The exact bytes: newline with ONLCR is CR LF, with OPOST alone LF.
  Output o;
  o.write("x\n");
  EXPECT_EQ(o.buffer.fill(), 3u);
  o.buffer.set_output_modes(kOutputPost);
  o.write("x\n");
  EXPECT_EQ(o.buffer.fill(), 5u);
}

TEST(OutputBuffer, TextStaysInTheBufferUntilFlushed) {
  Output o;
  EXPECT_EQ(o.write("hello"), 5);
  EXPECT_EQ(o.buffer.fill(), 5u);
  EXPECT_EQ(o.screen.buffer().row_text(0), "");
  o.buffer.flush();
  EXPECT_EQ(o.buffer.fill(), 0u);
  EXPECT_EQ(o.screen.buffer().row_text(0), "hello");
}

TEST(OutputBuffer, AppendThatDoesNotFitFlushesFirst) {
  Output o;
  long error = 0;
  std::string a(2000, 'a'), b(100, 'b');
  ASSERT_EQ(o.buffer.append(a.data(), a.size(), &error), 0);
  ASSERT_EQ(o.buffer.append(b.data(), b.size(), &error), 0);
  EXPECT_EQ(o.buffer.fill(), 100u);
  EXPECT_EQ(o.screen.count('a'), 2000u);
  EXPECT_EQ(o.screen.count('b'), 0u);
}

TEST(OutputBuffer, LongTextIsInterpretedAtOnceAndFailuresCarryTheError) {
  Output o;
  long error = 0;
  std::string long_text(OutputBuffer::kSize + 1, 'x');
  ASSERT_EQ(o.buffer.append(long_text.data(), long_text.size(), &error), 0);
  EXPECT_EQ(o.buffer.fill(), 0u);
  EXPECT_EQ(o.screen.count('x'), long_text.size());

  o.screen.fail_next("GetConsoleScreenBufferInfo", ERROR_INVALID_HANDLE);
  EXPECT_EQ(o.buffer.append(long_text.data(), long_text.size(), &error), -1);
  EXPECT_EQ(error, -static_cast<long>(ERROR_INVALID_HANDLE));
  // A negative length from a caller is refused.
  EXPECT_EQ(o.buffer.console_write("x", -1, &error), -1);
  EXPECT_EQ(error, -static_cast<long>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(o.buffer.console_write("x", 0, &error), 0);
}

// Two writers appending pieces of every size at once: the buffer never
// holds more than its size, and every byte reaches the console once.
TEST(OutputBuffer, ConcurrentAppendersNeverPassTheBufferSize) {
  Output o;
  constexpr int kRounds = 400;
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watcher([&] {
    while (!done) {
      size_t f = o.buffer.fill();
      if (f > most) most = f;
    }
  });
  auto writer = [&](char letter, unsigned seed) {
    size_t total = 0;
    for (int i = 0; i < kRounds; ++i) {
      seed = seed * 1103515245u + 12345u;
      size_t n = 1 + (seed >> 8) % OutputBuffer::kSize;
      std::string piece(n, letter);
      long error = 0;
      EXPECT_EQ(o.buffer.append(piece.data(), piece.size(), &error), 0);
      total += n;
    }
    return total;
  };
  size_t total_a = 0, total_b = 0;
  std::thread a([&] { total_a = writer('a', 1); });
  std::thread b([&] { total_b = writer('b', 2); });
  a.join();
  b.join();
  o.buffer.flush();
  done = true;
  watcher.join();
  EXPECT_LE(most.load(), OutputBuffer::kSize);
  EXPECT_EQ(o.screen.count('a'), total_a);
  EXPECT_EQ(o.screen.count('b'), total_b);
}

TEST(OutputBuffer, FlusherWritesWithoutBeingAsked) {
  Output o;
  ASSERT_TRUE(o.buffer.start_flusher(5));
  EXPECT_EQ(o.write("tick"), 4);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (o.screen.count('k') == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(o.screen.text(), u"tick");
  EXPECT_FALSE(o.buffer.start_flusher(5));
  o.buffer.stop_flusher();
}

TEST(OutputBuffer, FlushOfAnEmptyBufferPulsesDrained) {
  Output o;
  ASSERT_TRUE(o.buffer.ok());
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(o.buffer.drained_event(), 10000); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (result == WAIT_FAILED && std::chrono::steady_clock::now() < end) {
    o.buffer.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(OutputBuffer, FlushIntervalFromEnvironment) {
  struct Row {
    const char* value;
    unsigned interval;
  } rows[] = {{nullptr, 35}, {"100", 100}, {"1", 1}, {"0", 35}, {"abc", 35}, {"12x", 35}, {"", 35}, {"99999999999", 35}};
  for (const Row& r : rows) {
    if (r.value) {
      setenv("ZAN_FLUSH_INTERVAL", r.value, 1);
    } else {
      unsetenv("ZAN_FLUSH_INTERVAL");
    }
    EXPECT_EQ(OutputBuffer::flush_interval_from_environment(), r.interval) << (r.value ? r.value : "(unset)");
  }
  unsetenv("ZAN_FLUSH_INTERVAL");
}

}  // namespace
}  // namespace ostrel::zantty
