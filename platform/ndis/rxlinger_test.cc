// When the reader ends a run of indications: a lone frame at once, a run
// under a flood only after the ring has stayed empty a while, never past
// the run's size or age, and no waiting while waits catch nothing.
#include "platform/ndis/rxlinger.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

using std::chrono::microseconds;

RxLinger::Clock::time_point g_now;
RxLinger::Clock::time_point test_now() { return g_now; }

std::string times(unsigned n, const std::string& words) {
  std::string s;
  for (unsigned i = 0; i < n; i++) s += words + " ";
  return s;
}

// Each script is read word by word: "f" a frame, "t" the run told,
// "+N" the clock N microseconds on, "L" look-again expected to hold the run
// open, "E" expected to end it within CLOCK_EVERY looks (the clock is not
// read at every look). Batch 8, linger 10 µs, hold 50 µs.
TEST(RxLinger, HoldsRunsOnlyWhileWaitingCatchesFramesAndWithinBounds) {
  // Runs of two frames that end at once, then the probe that looks again
  // and catches a frame: from then on runs wait.
  const std::string paid = times(RxLinger::PROBE - 1, "f f E t") + "f f L f t ";
  struct Case {
    std::string id;
    std::string script;
  } cases[] = {
      {"lone-frame-at-once", "f E"},
      {"empty-run-never-held", "E f t E"},
      {"only-every-probe-th-run-waits-at-first", times(RxLinger::PROBE - 1, "f f E t") + "f f L"},
      {"a-paid-wait-holds-even-a-lone-frame", paid + "f L"},
      {"held-until-the-ring-stays-empty", paid + "f f L +5 L f L +9 L +1 E"},
      {"waits-that-catch-nothing-stop-waiting", paid + "f f L +10 E t f f E t f E"},
      {"a-run-that-never-ran-dry-keeps-the-verdict", paid + "f f f f f f f f t f L"},
      {"ends-at-its-size", paid + "f f f f f f f f E"},
      // Frames keep coming within the linger, but the run is 50 µs old.
      {"ends-at-its-age", paid + "f f L +9 f L +9 f L +9 f L +9 f L +9 f L +5 E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    g_now = RxLinger::Clock::time_point{};
    RxLinger linger(8, microseconds(10), microseconds(50), test_now);
    size_t at = 0, step = 0;
    while (at < c.script.size()) {
      size_t end = c.script.find(' ', at);
      if (end == std::string::npos) end = c.script.size();
      std::string word = c.script.substr(at, end - at);
      at = end + 1;
      if (word.empty()) continue;
      step++;
      if (word == "f") linger.frame();
      else if (word == "t") linger.told();
      else if (word[0] == '+') g_now += microseconds(std::stoi(word.substr(1)));
      else if (word == "L") EXPECT_TRUE(linger.look_again()) << "step " << step;
      else if (word == "E") {
        bool ended = false;
        for (unsigned look = 0; look < RxLinger::CLOCK_EVERY && !ended; look++) ended = !linger.look_again();
        EXPECT_TRUE(ended) << "step " << step;
      }
      else FAIL() << "bad word " << word;
    }
  }
}

}  // namespace
}  // namespace ostrel
