// When streamward's further event loops join the first one for new
// connections and when they park again: a decision per look at the loops
// (a few times a second) from what the last window showed, with no I/O,
// so that the steps can be driven by a table in the tests.
//
// A loop joins while the process takes new connections at a fair rate and
// the accepting loops were nearly always busy for kJoinLooks windows in a
// row. That holds as well for a process that shares its listeners with
// copies started for load: copies start by connection count (the fork
// level), not by processor time, so a few processes each on one loop may
// leave most processors idle while their loops are saturated. A join is
// a trial: a few windows later the rate of new connections must have
// grown by kPayGain, else the loop parks again and no loop joins for a
// while (longer after each trial that did not pay), so a process whose
// new connections wait on something else than its loop (the control
// daemon, the server, a busy machine) keeps the cost of one loop. A loop that paid parks once the
// load falls: new connections below half the joining rate, or the busy
// time of the loops that accept such that one fewer would have carried
// it, for kParkLooks windows in a row. A process that leaves new
// connections to the others (due for a hand-over, draining, or stepped
// back) parks every further loop at once.
//
// Kept-alive connections stay on the loop that accepted them, and a parked
// loop hands those it holds back to the first loop; a burst of them (64
// clients connecting at once) so gathers on the first loop, which then
// relays for them all while the process takes hardly any new connection
// and the join rule calls no loop. While the first loop was nearly always
// busy over two windows in a row (their busy shares together, not
// each alone: a loop saturated by its relays swings around the mark from
// one window to the next as their requests come in waves), new
// connections stayed below the joining rate and it holds at least
// kSpreadRelays for each loop there would be, one more loop serves
// relays, and the first evens its relays out over the serving loops. A
// first loop crowded with them (kCrowdedRelays for each loop after the
// spread: 50 connections of a burst on it) spreads at a lower mark: its
// relays wait for each other's sends within every turn, so it holds back
// their rate while it is busy only two thirds of the time (0.5 to 0.8 over
// a whole run with 50 on it), and would stay so; a loop with fewer keeps
// the higher mark, so that 25 and 25 on two loops spread no further.
// Serving loops outlive the connections they took: once those end, the
// next burst gathers on the first loop again while they hold none (50 on
// the first and none on three serving loops, which being as many as may
// serve calls no further one). A first loop busy by the same mark that
// holds kSpreadRelays more than the serving loop with fewest evens them
// out instead of calling one more. A serving loop goes back, and
// hands its relays back, once the busy time of the serving loops is such
// that one fewer would have carried it at kSpreadParkBusy, for kParkLooks
// windows in a row. That mark is below the joined loops' one: loops that
// share the relays of one are busy together well below what that one was
// with them all (50 kept-alive relays: 0.9 and more on the first loop,
// 0.7 on the two after the spread), so the joined loops' mark would hand
// the relays back to a loop they saturate again while their load lasts.
//
// A process whose first loop was late (a turn that lasted as a loop off
// its processor does) takes no new connections at its next wait when
// another process's loop is on time and has room: the connections it
// would take would wait for it, while the other serves them at once. With
// every loop late (a machine busy everywhere) none holds back, so the
// rule never leaves the listeners without a taker.
//
// Of the processes that share the listeners, a younger one leaves new
// connections to the older ones that have processor time to spare: their
// loops were busy less than kGatherBusy of the last window (a turn that
// lasted while the loop was off its processor counts as busy, so a loop
// that the machine keeps waiting looks busy), and they have room for all
// it could take itself. Connections that stay open
// so gather where a loop finds many of them ready at each wake-up, and
// copies started for load that such load does not need take nothing new
// (and end once idle). Places alone would gather every connection on the
// oldest process, which then serves alone while the others idle: the
// mark on the older loops' busy time spreads new connections again as
// soon as they get busy. Once aside a process stays so while their room
// is at least half its own and they are busy less than kSpreadBusy: the
// gap keeps it from turning at each look as the connections it left move
// the older ones' figures. The oldest process never steps aside. The
// busy share over a window, not whether a loop is in a late turn at the
// moment of a look, judges the older ones: on a machine busy everywhere
// nearly every loop is late now and then, and a look that caught one so
// would send the connections out again at every other look. A process
// that steps aside tells its loop as holding back, so that a late older
// one never holds back for it (stream_accept_hold).
#include <algorithm>

#include "proxies/generic/generic.h"

namespace ostrel {

namespace {

constexpr double kJoinRate = 1000;  // new connections per second
constexpr double kJoinBusy = 0.85;  // share of each accepting loop's time
constexpr int kJoinLooks = 2;
constexpr int kTrialLooks = 5;
constexpr double kPayGain = 1.1;
constexpr double kParkBusy = 0.6;
constexpr int kParkLooks = 5;
constexpr int kFirstHoldMs = 2000;
constexpr int kLongestHoldMs = 60000;
constexpr double kGatherBusy = 0.5;
constexpr double kSpreadBusy = 0.7;
// Relays each serving loop would have at least after a spread.
constexpr int kSpreadRelays = 4;
// A first loop that holds at least this many relays for each loop there
// would be after a spread (one more loop, or an even share with the
// serving loop that holds fewest) spreads at kCrowdedBusy instead.
constexpr int kCrowdedRelays = 12;
constexpr double kCrowdedBusy = 0.6;
// Busy share per loop below which the loops that serve relays would carry
// them with one fewer.
constexpr double kSpreadParkBusy = 0.3;

// True once the load has been low for kParkLooks looks in a row; the count
// starts again then and at every look that was not low.
bool park_due(int* looks, bool low) {
  if (!low) {
    *looks = 0;
    return false;
  }
  if (++*looks < kParkLooks) return false;
  *looks = 0;
  return true;
}

}  // namespace

int stream_loop_decide(STREAM_LOOP_POLICY* p, const STREAM_LOOP_LOOK& look) {
  int k = look.loops;
  int ms = std::max(look.elapsed_ms, 1);
  double rate = look.accepted * 1000.0 / ms;
  if (look.leaving) {
    p->join_looks = p->park_looks = p->trial_left = 0;
    return 1;
  }
  if (p->trial_left > 0) {
    p->trial_accepted += look.accepted;
    p->trial_ms += ms;
    if (--p->trial_left > 0) return k;
    double after = p->trial_accepted * 1000.0 / std::max(p->trial_ms, 1L);
    if (after < p->rate_before * kPayGain) {
      if (p->hold_next_ms == 0) p->hold_next_ms = kFirstHoldMs;
      p->hold_ms = p->hold_next_ms;
      p->hold_next_ms = std::min(p->hold_next_ms * 2, kLongestHoldMs);
      return k - 1;
    }
    p->hold_next_ms = 0;
    return k;
  }
  if (p->hold_ms > 0) p->hold_ms = std::max(0, p->hold_ms - ms);
  if (p->hold_ms == 0 && k < look.most && rate >= kJoinRate && look.busy >= kJoinBusy * k) {
    p->join_rate_sum = p->join_looks > 0 ? p->join_rate_sum + rate : rate;
    if (++p->join_looks >= kJoinLooks) {
      p->rate_before = p->join_rate_sum / p->join_looks;
      p->join_looks = p->park_looks = 0;
      p->trial_left = kTrialLooks;
      p->trial_accepted = 0;
      p->trial_ms = 0;
      return k + 1;
    }
  } else {
    p->join_looks = 0;
  }
  bool low = k > 1 && (rate < kJoinRate / 2 || look.busy < kParkBusy * (k - 1));
  return park_due(&p->park_looks, low) ? k - 1 : k;
}

int stream_spread_decide(STREAM_SPREAD_POLICY* p, const STREAM_SPREAD_LOOK& look) {
  int k = look.loops;
  p->even_out = false;
  if (look.leaving) {
    p->spread_seen = false;
    p->park_looks = 0;
    return 1;
  }
  double rate = look.accepted * 1000.0 / std::max(look.elapsed_ms, 1);
  // New connections at the joining rate are the join rule's: loops that
  // join for them serve what they accept.
  bool lopsided = k > 1 && look.first_relays >= look.fewest_relays + kSpreadRelays;
  bool wider = k < look.most && look.first_relays >= kSpreadRelays * (k + 1);
  if (rate < kJoinRate && (lopsided || wider)) {
    bool crowded = lopsided ? look.first_relays >= look.fewest_relays + 2 * kCrowdedRelays
                            : look.first_relays >= kCrowdedRelays * (k + 1);
    bool busy = p->spread_seen && p->last_busy + look.first_busy >= 2 * (crowded ? kCrowdedBusy : kJoinBusy);
    p->spread_seen = true;
    p->last_busy = look.first_busy;
    if (busy) {
      p->spread_seen = false;
      p->park_looks = 0;
      p->even_out = true;
      return lopsided ? k : k + 1;
    }
  } else {
    p->spread_seen = false;
  }
  return park_due(&p->park_looks, k > 1 && look.busy < kSpreadParkBusy * (k - 1)) ? k - 1 : k;
}

void stream_even_moves(const int* held, int loops, int moves[STREAM_MOST_LOOPS][STREAM_MOST_LOOPS]) {
  for (int i = 0; i < STREAM_MOST_LOOPS; ++i)
    for (int j = 0; j < STREAM_MOST_LOOPS; ++j) moves[i][j] = 0;
  loops = std::clamp(loops, 0, STREAM_MOST_LOOPS);
  if (loops < 2) return;
  int total = 0;
  int now[STREAM_MOST_LOOPS] = {};
  for (int i = 0; i < loops; ++i) total += now[i] = std::max(held[i], 0);
  int even = total / loops;
  for (int from = 0; from < loops; ++from)
    for (int to = 0; to < loops && now[from] > even; ++to) {
      if (now[to] >= even) continue;
      int n = std::min(even - now[to], now[from] - even);
      moves[from][to] = n;
      now[from] -= n;
      now[to] += n;
    }
}

bool stream_accept_hold(int turn_ms, long (*room_on_time)()) {
  return turn_ms >= STREAM_LATE_TURN_MS && room_on_time() > 0;
}

bool stream_gather_hold(bool held, long (*older_spare)(double busy_below), long own_room) {
  if (own_room <= 0) return false;
  long older = older_spare(held ? kSpreadBusy : kGatherBusy);
  if (older <= 0) return false;
  return held ? older * 2 >= own_room : older >= own_room;
}

}  // namespace ostrel
