// When the reader ends a run of indications: a lone frame at once, a run
// under a flood only after the ring has stayed empty a while, and never
// past the run's size or age bounds.
#include "platform/ndis/rxlinger.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

using std::chrono::microseconds;

RxLinger::Clock::time_point g_now;
RxLinger::Clock::time_point test_now() { return g_now; }

// Each script is read word by word: "f" a frame, "t" the run told,
// "+N" the clock N microseconds on, "L" look-again expected to hold the run
// open, "E" expected to end it. Batch 8, linger 10 µs, hold 50 µs.
TEST(RxLinger, EndsRunsAtOnceWhenIdleAndHoldsThemUnderAFloodWithinBounds) {
  struct Case {
    const char* id;
    const char* script;
  } cases[] = {
      {"lone-frame-at-once", "f E"},
      {"empty-run-never-held", "E f t E"},
      {"flood-held-until-the-ring-stays-empty", "f f L +5 L f L +9 L +1 E"},
      // A wait that caught nothing makes the next lone frame go at once.
      {"a-failed-wait-stops-waiting-for-lone-frames", "f f L +10 E t f E"},
      // A wait that caught a frame makes even a lone frame wait next run.
      {"a-paid-wait-waits-for-the-next-lone-frame", "f f L +3 f t f L"},
      {"run-ends-at-its-size", "f f f f f f f f E"},
      // Frames keep coming within the linger, but the run is 50 µs old.
      {"run-ends-at-its-age", "f f L +9 f L +9 f L +9 f L +9 f L +9 f L +5 E"},
      {"told-while-waiting-starts-afresh", "f f L t f E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    g_now = RxLinger::Clock::time_point{};
    RxLinger linger(8, microseconds(10), microseconds(50), test_now);
    std::string script = c.script;
    size_t at = 0, step = 0;
    while (at < script.size()) {
      size_t end = script.find(' ', at);
      if (end == std::string::npos) end = script.size();
      std::string word = script.substr(at, end - at);
      at = end + 1;
      step++;
      if (word == "f") linger.frame();
      else if (word == "t") linger.told();
      else if (word[0] == '+') g_now += microseconds(std::stoi(word.substr(1)));
      else if (word == "L") EXPECT_TRUE(linger.look_again()) << "step " << step;
      else if (word == "E") EXPECT_FALSE(linger.look_again()) << "step " << step;
      else FAIL() << "bad word " << word;
    }
  }
}

}  // namespace
}  // namespace ostrel
