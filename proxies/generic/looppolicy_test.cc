// When further event loops join and park: a table of windows, each with
// what the first loop saw and the number of loops that accept after it.
#include <array>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxies/generic/generic.h"

namespace ostrel {
namespace {

struct Window {
  bool leaving;
  long accepted;  // in a window of 100 ms
  double busy;    // summed over the accepting loops
  int loops;      // accepting after the look
};

struct PolicyCase {
  const char* id;
  std::vector<Window> windows;
};

// Windows of a saturated loop at 5,000 new connections a second, and what
// follows.
constexpr Window kBusy{false, 500, 0.95, 0};

std::vector<Window> repeat(Window w, int n, int loops) {
  w.loops = loops;
  return std::vector<Window>(static_cast<size_t>(n), w);
}

std::vector<Window> operator+(std::vector<Window> a, const std::vector<Window>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LoopPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(LoopPolicy, Steps) {
  STREAM_LOOP_POLICY policy = {};
  int loops = 1;
  const auto& windows = GetParam().windows;
  for (size_t i = 0; i < windows.size(); ++i) {
    const Window& w = windows[i];
    loops = stream_loop_decide(&policy, {loops, 4, w.leaving, w.accepted, w.busy, 100});
    ASSERT_EQ(loops, w.loops) << "window " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoopPolicy,
    ::testing::Values(
        // Two busy windows call a second loop; the rate grows by half: it
        // stays, and later a third joins on the same terms.
        PolicyCase{"joins-and-pays",
                   repeat(kBusy, 1, 1) + repeat(kBusy, 1, 2) + repeat({false, 750, 1.9, 0}, 5, 2) +
                       repeat({false, 750, 1.9, 0}, 1, 2) + repeat({false, 750, 1.9, 0}, 1, 3)},
        // A loop that joins without raising the rate parks after its trial;
        // the busy windows that follow call none for two seconds.
        PolicyCase{"does-not-pay-and-holds",
                   repeat(kBusy, 1, 1) + repeat(kBusy, 1, 2) + repeat({false, 510, 1.2, 0}, 4, 2) +
                       repeat({false, 510, 1.2, 0}, 1, 1) + repeat(kBusy, 20, 1) + repeat(kBusy, 1, 2)},
        // A second trial that does not pay holds twice as long.
        PolicyCase{"holds-longer-each-time",
                   repeat(kBusy, 1, 1) + repeat(kBusy, 1, 2) + repeat(kBusy, 4, 2) + repeat(kBusy, 1, 1) +
                       repeat(kBusy, 20, 1) + repeat(kBusy, 5, 2) + repeat(kBusy, 1, 1) + repeat(kBusy, 40, 1) +
                       repeat(kBusy, 1, 2)},
        // One busy window, or busy windows of few connections (a loop busy
        // relaying kept-alive connections), call no loop.
        PolicyCase{"burst-or-relays-only",
                   repeat(kBusy, 1, 1) + repeat({false, 500, 0.5, 0}, 1, 1) + repeat(kBusy, 1, 1) +
                       repeat({false, 20, 1.0, 0}, 10, 1)},
        // A loop that paid parks once the new connections fall off, after
        // five windows of it, not at the first.
        PolicyCase{"parks-when-the-load-falls",
                   repeat(kBusy, 1, 1) + repeat(kBusy, 1, 2) + repeat({false, 800, 1.9, 0}, 5, 2) +
                       repeat({false, 40, 0.3, 0}, 4, 2) + repeat({false, 40, 0.3, 0}, 1, 1)},
        // A process that leaves new connections to others (due, draining,
        // stepped back) parks every further loop at once, and calls none
        // while it leaves them.
        PolicyCase{"leaving",
                   repeat(kBusy, 1, 1) + repeat(kBusy, 1, 2) + repeat({false, 800, 1.9, 0}, 5, 2) +
                       repeat({false, 800, 1.9, 0}, 1, 2) + repeat({false, 800, 1.9, 0}, 1, 3) +
                       repeat({true, 800, 2.9, 0}, 1, 1) +
                       repeat({true, 800, 1.0, 0}, 5, 1)},
        // No more than the loops that may accept.
        PolicyCase{"at-most", repeat(kBusy, 1, 1) + repeat(kBusy, 1, 2) + repeat({false, 1000, 2.0, 0}, 5, 2) +
                                  repeat({false, 1000, 2.0, 0}, 1, 2) + repeat({false, 1000, 2.0, 0}, 1, 3) +
                                  repeat({false, 1500, 3.0, 0}, 5, 3) + repeat({false, 1500, 3.0, 0}, 1, 3) +
                                  repeat({false, 1500, 3.0, 0}, 1, 4) + repeat({false, 2000, 4.0, 0}, 5, 4) +
                                  repeat({false, 2000, 4.0, 0}, 10, 4)}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) {
      std::string name = info.param.id;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// When loops serve the relays of a first loop saturated by kept-alive
// connections: a table of windows of 100 ms, each with what the first loop
// saw and the loops that serve after the look, up to most.
struct SpreadWindow {
  bool leaving;
  long accepted;
  double first_busy;
  double busy;  // summed over the serving loops
  int first_relays;
  int loops;    // serving after the look
  // Relays on the serving loop beside the first that holds fewest; below
  // 0, as many as the first (an even spread).
  int fewest = -1;
};

STREAM_SPREAD_LOOK spread_look(const SpreadWindow& w, int loops, int most) {
  return {loops, most, w.leaving, w.accepted, w.first_busy, w.busy, w.first_relays, 100,
          w.fewest < 0 ? w.first_relays : w.fewest};
}

TEST(SpreadPolicy, Table) {
  // Kept-alive connections on a saturated first loop, hardly any new one.
  constexpr SpreadWindow kept{false, 2, 0.95, 0.95, 50, 0};
  auto at = [](SpreadWindow w, int loops) {
    w.loops = loops;
    return w;
  };
  struct Case {
    const char* id;
    int most;
    std::vector<SpreadWindow> windows;
  } const cases[] = {
      // Two saturated windows call a loop; it stays while the two are busy
      // enough that one would not carry them, and then a third joins.
      {"spreads-and-stays",
       4,
       {at(kept, 1), at(kept, 2), {false, 0, 0.7, 1.4, 25, 2}, {false, 0, 0.9, 1.8, 25, 2},
        {false, 0, 0.9, 1.8, 25, 3}}},
      // One saturated window between others calls none.
      {"one-window-is-a-burst", 4, {at(kept, 1), {false, 0, 0.2, 0.2, 50, 1}, at(kept, 1), at(kept, 2)}},
      // A first loop saturated by its relays swings around the mark from
      // one window to the next: two windows in a row count together, and
      // one below the mark does not start the count again.
      {"swings-around-the-mark",
       4,
       {{false, 0, 1.0, 1.0, 20, 1}, {false, 0, 0.57, 0.57, 20, 1}, {false, 0, 0.90, 0.90, 20, 1},
        {false, 0, 0.84, 0.84, 20, 2}, {false, 0, 0.45, 0.9, 10, 2}}},
      {"together-below-the-mark",
       4,
       {{false, 0, 0.76, 0.76, 20, 1}, {false, 0, 0.87, 0.87, 20, 1}, {false, 0, 0.80, 0.80, 20, 1},
        {false, 0, 0.88, 0.88, 20, 1}}},
      // A first loop crowded with relays (twelve or more for each loop
      // after the spread) spreads at the lower mark, two windows together
      // as well; two loops of 25 each spread no further below the higher,
      // nor does a first loop of 23.
      {"crowded-at-the-lower-mark",
       4,
       {{false, 0, 0.73, 0.73, 50, 1}, {false, 0, 0.69, 0.69, 50, 2}, {false, 0, 0.8, 1.6, 25, 2},
        {false, 0, 0.8, 1.6, 25, 2}}},
      {"crowded-below-the-lower-mark",
       4,
       {{false, 0, 0.55, 0.55, 50, 1}, {false, 0, 0.6, 0.6, 50, 1}, {false, 0, 0.59, 0.59, 50, 1},
        {false, 0, 0.62, 0.62, 50, 2}}},
      {"not-crowded-below-the-higher-mark",
       4,
       {{false, 0, 0.8, 0.8, 23, 1}, {false, 0, 0.8, 0.8, 23, 1}, {false, 0, 0.8, 0.8, 24, 2}}},
      // A window that the rule may not spread in (new connections at the
      // joining rate) starts the count again.
      {"count-starts-again",
       4,
       {at(kept, 1), {false, 100, 0.95, 0.95, 50, 1}, at(kept, 1), at(kept, 2)}},
      // New connections at the joining rate are the join rule's.
      {"new-connections-join-instead", 4, {{false, 100, 0.95, 0.95, 50, 1}, {false, 100, 0.95, 0.95, 50, 1}}},
      // Too few relays to share: each loop would hold fewer than four.
      {"too-few-relays", 4, {{false, 0, 0.95, 0.95, 7, 1}, {false, 0, 0.95, 0.95, 7, 1}}},
      {"at-most", 2, {at(kept, 1), at(kept, 2), {false, 0, 0.95, 1.9, 25, 2}, {false, 0, 0.95, 1.9, 25, 2}}},
      // The two that share what saturated one are busy together well
      // below it: they stay while the load lasts.
      {"spread-stays-while-the-load-lasts",
       4,
       {at(kept, 1), at(kept, 2), {false, 0, 0.28, 0.68, 25, 2}, {false, 0, 0.22, 0.52, 25, 2},
        {false, 0, 0.19, 0.36, 25, 2}, {false, 0, 0.25, 0.55, 25, 2}, {false, 0, 0.2, 0.45, 25, 2},
        {false, 0, 0.2, 0.5, 25, 2}, {false, 0, 0.18, 0.36, 25, 2}, {false, 0, 0.2, 0.5, 25, 2}}},
      // Once one loop would carry them, for five windows, one goes back.
      {"parks-when-the-load-falls",
       4,
       {at(kept, 1), at(kept, 2), {false, 0, 0.1, 0.25, 25, 2}, {false, 0, 0.1, 0.25, 25, 2},
        {false, 0, 0.1, 0.25, 25, 2}, {false, 0, 0.1, 0.25, 25, 2}, {false, 0, 0.1, 0.25, 25, 1}}},
      {"three-park-one-at-a-time",
       4,
       {at(kept, 1), at(kept, 2), {false, 0, 0.9, 1.8, 25, 2}, {false, 0, 0.9, 1.8, 25, 3},
        {false, 0, 0.2, 0.55, 16, 3}, {false, 0, 0.2, 0.55, 16, 3}, {false, 0, 0.2, 0.55, 16, 3},
        {false, 0, 0.2, 0.55, 16, 3}, {false, 0, 0.2, 0.55, 16, 2}, {false, 0, 0.2, 0.55, 16, 2}}},
      // A process that leaves new connections to others keeps one.
      {"leaving", 4, {at(kept, 1), at(kept, 2), {true, 0, 0.95, 1.9, 25, 1}, {true, 0, 0.95, 0.95, 50, 1}}},
  };
  for (const Case& c : cases) {
    STREAM_SPREAD_POLICY policy = {};
    int loops = 1;
    for (size_t i = 0; i < c.windows.size(); ++i) {
      const SpreadWindow& w = c.windows[i];
      loops = stream_spread_decide(&policy, spread_look(w, loops, c.most));
      EXPECT_EQ(loops, w.loops) << c.id << ", window " << i;
    }
  }
}

// The moves that even relays out: every loop ends at the share or above,
// none gives to itself or below the share, and a further loop that took a
// burst beside the first gives its excess too (the first only could leave
// it above everyone after a spread, 16+25+9).
TEST(SpreadPolicy, EvenMovesBringEveryLoopToTheShare) {
  struct Case {
    const char* id;
    std::vector<int> held;
    std::vector<int> after;
    std::vector<std::array<int, 3>> moves;  // from, to, count
  } const cases[] = {
      {"burst-on-the-first", {50, 0, 0, 0}, {14, 12, 12, 12}, {{0, 1, 12}, {0, 2, 12}, {0, 3, 12}}},
      {"burst-beside-the-first", {25, 25, 0}, {16, 18, 16}, {{0, 2, 9}, {1, 2, 7}}},
      {"further-loop-above-the-rest", {16, 25, 9}, {16, 18, 16}, {{1, 2, 7}}},
      {"first-below-the-share", {10, 30, 20}, {20, 20, 20}, {{1, 0, 10}}},
      {"two-takers-from-one", {4, 26, 0, 10}, {10, 10, 10, 10}, {{1, 0, 6}, {1, 2, 10}}},
      {"already-even", {13, 13, 12, 12}, {13, 13, 12, 12}, {}},
      {"one-loop", {30}, {30}, {}},
      {"none-held", {0, 0, 0}, {0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    int n = static_cast<int>(c.held.size());
    int moves[STREAM_MOST_LOOPS][STREAM_MOST_LOOPS];
    stream_even_moves(c.held.data(), n, moves);
    std::vector<int> after = c.held;
    std::vector<std::array<int, 3>> made;
    for (int from = 0; from < STREAM_MOST_LOOPS; ++from)
      for (int to = 0; to < STREAM_MOST_LOOPS; ++to)
        if (moves[from][to] != 0) {
          ASSERT_LT(from, n) << c.id;
          ASSERT_LT(to, n) << c.id;
          made.push_back({from, to, moves[from][to]});
          after[static_cast<size_t>(from)] -= moves[from][to];
          after[static_cast<size_t>(to)] += moves[from][to];
        }
    EXPECT_EQ(after, c.after) << c.id;
    EXPECT_EQ(made, c.moves) << c.id;
  }
}

// Serving loops whose connections ended while a new burst gathered on the
// first: a saturated first loop evens its relays out over them (as many
// serve as may, so none is called), and only then, not at every look.
TEST(SpreadPolicy, EvensOutALopsidedSpread) {
  struct Case {
    const char* id;
    int loops;
    SpreadWindow windows[2];
    bool even;  // at the second look
  } const cases[] = {
      {"first-saturated-others-empty", 4, {{false, 0, 0.95, 0.95, 50, 4, 0}, {false, 0, 0.9, 0.9, 50, 4, 0}}, true},
      {"busy-together-at-the-mark", 4, {{false, 0, 0.9, 0.9, 50, 4, 0}, {false, 0, 0.8, 0.8, 50, 4, 0}}, true},
      {"first-not-busy", 4, {{false, 0, 0.5, 0.5, 50, 4, 0}, {false, 0, 0.6, 0.6, 50, 4, 0}}, false},
      // Crowded, 24 more than the serving loop with fewest: the lower mark.
      {"crowded-at-the-lower-mark", 4, {{false, 0, 0.6, 0.6, 30, 4, 6}, {false, 0, 0.6, 0.6, 30, 4, 6}}, true},
      {"not-crowded", 4, {{false, 0, 0.6, 0.6, 30, 4, 7}, {false, 0, 0.6, 0.6, 30, 4, 7}}, false},
      {"three-short-is-even", 4, {{false, 0, 0.95, 2.0, 16, 4, 13}, {false, 0, 0.95, 2.0, 16, 4, 13}}, false},
      {"new-connections-at-the-rate", 4, {{false, 100, 0.95, 0.95, 50, 4, 0}, {false, 100, 0.95, 0.95, 50, 4, 0}},
       false},
      {"leaving", 4, {{true, 0, 0.95, 0.95, 50, 1, 0}, {true, 0, 0.95, 0.95, 50, 1, 0}}, false},
  };
  for (const Case& c : cases) {
    STREAM_SPREAD_POLICY policy = {};
    int loops = c.loops;
    loops = stream_spread_decide(&policy, spread_look(c.windows[0], loops, 4));
    EXPECT_FALSE(policy.even_out) << c.id;
    loops = stream_spread_decide(&policy, spread_look(c.windows[1], loops, 4));
    EXPECT_EQ(policy.even_out, c.even) << c.id;
    EXPECT_EQ(loops, c.windows[1].loops) << c.id;
  }
}

// Whether a process's first loop holds back from new connections: after a
// late turn only, and only while another process's loop is on time with
// room, which is not asked after a turn on time.
struct HoldCase {
  const char* id;
  int turn_ms;
  long room_on_time;
  bool hold;
  bool asked;
};

long hold_room = 0;
int hold_asks = 0;
long hold_room_on_time() {
  ++hold_asks;
  return hold_room;
}

TEST(AcceptHold, Table) {
  const HoldCase cases[] = {
      {"on-time-turn", 1, 100, false, false},
      {"just-under-the-mark", STREAM_LATE_TURN_MS - 1, 100, false, false},
      {"late-another-on-time", STREAM_LATE_TURN_MS, 1, true, true},
      {"long-late-another-on-time", 40, 30, true, true},
      // Every other loop late, full, or holding back itself: this one takes
      // the connections, late or not.
      {"late-none-on-time", 40, 0, false, true},
  };
  for (const HoldCase& c : cases) {
    hold_room = c.room_on_time;
    hold_asks = 0;
    EXPECT_EQ(stream_accept_hold(c.turn_ms, hold_room_on_time), c.hold) << c.id;
    EXPECT_EQ(hold_asks > 0, c.asked) << c.id;
  }
}

// Whether a younger process leaves new connections to the older ones: the
// older processes of each case as (room, busy share of their loops), and
// the room the rule counts is of those busy less than the mark it asks
// for. It steps aside while idle-enough older ones have room for all of its
// own; once aside it stays while they have half of it and are not busy
// past the higher mark.
struct Older {
  long room;
  double busy;
};
std::vector<Older> older_now;
long older_spare_now(double busy_below) {
  long room = 0;
  for (const Older& o : older_now)
    if (o.busy < busy_below) room += o.room;
  return room;
}

TEST(GatherHold, Table) {
  struct Case {
    const char* id;
    std::vector<Older> older;
    bool held;
    long own_room;
    bool hold;
  } const cases[] = {
      {"oldest-has-no-older", {}, false, 50, false},
      {"older-idle-room-for-all", {{50, 0.1}}, false, 50, true},
      {"older-idle-one-short", {{49, 0.1}}, false, 50, false},
      {"two-older-idle-together", {{30, 0.1}, {20, 0.2}}, false, 50, true},
      // Places alone are not enough: an older one that is busy takes no
      // more, so new connections spread.
      {"older-busy-room-for-all", {{50, 0.9}}, false, 50, false},
      {"older-halfway-busy-not-aside", {{50, 0.6}}, false, 50, false},
      {"only-idle-older-counts", {{40, 0.9}, {20, 0.1}}, false, 50, false},
      {"aside-stays-halfway-busy", {{50, 0.6}}, true, 50, true},
      {"aside-stays-at-half-room", {{25, 0.1}}, true, 50, true},
      {"aside-back-below-half-room", {{24, 0.1}}, true, 50, false},
      {"aside-back-older-busy", {{50, 0.95}}, true, 50, false},
      {"aside-back-older-full", {{0, 0.1}}, true, 50, false},
      {"at-own-limit", {{100, 0.0}}, false, 0, false},
      {"aside-at-own-limit", {{100, 0.0}}, true, 0, false},
  };
  for (const Case& c : cases) {
    older_now = c.older;
    EXPECT_EQ(stream_gather_hold(c.held, older_spare_now, c.own_room), c.hold) << c.id;
  }
}

// Looks of a copy while an older process fills with the connections it
// leaves to it and gets busier, then empties: aside while the older one is
// idle enough, back once it is busy past the higher mark, aside again only
// once it is below the lower one.
TEST(GatherHold, TurnsWithTheOlderLoad) {
  const double busy[] = {0.2, 0.45, 0.6, 0.69, 0.75, 0.6, 0.5, 0.3};
  const bool aside[] = {true, true, true, true, false, false, false, true};
  bool held = false;
  for (size_t i = 0; i < std::size(busy); ++i) {
    older_now = {{50, busy[i]}};
    held = stream_gather_hold(held, older_spare_now, 50);
    EXPECT_EQ(held, aside[i]) << "look " << i;
  }
}

}  // namespace
}  // namespace ostrel
