// The table of peers refused after repeated wrong answers.
#include "remote/lockout.h"

namespace ostrel {
namespace {

RM_LOCKOUT_PEER* find(RM_LOCKOUT* table, uint32_t address) {
  for (RM_LOCKOUT_PEER& p : table->peers)
    if (p.address == address) return &p;
  return nullptr;
}

// A slot for a new address: a free one, else one whose window and refusal
// are over, else the entry refused for the shortest time, or, when none is
// refused, the one whose window began first.
RM_LOCKOUT_PEER* take(RM_LOCKOUT* table, long long now) {
  RM_LOCKOUT_PEER* best = nullptr;
  for (RM_LOCKOUT_PEER& p : table->peers) {
    if (p.address == 0) return &p;
    if (p.refused_until <= now && now - p.window_start >= table->minute_ms) return &p;
    if (best == nullptr) {
      best = &p;
      continue;
    }
    bool p_refused = p.refused_until > now, best_refused = best->refused_until > now;
    if (p_refused != best_refused) {
      if (!p_refused) best = &p;
    } else if (p_refused ? p.refused_until < best->refused_until : p.window_start < best->window_start) {
      best = &p;
    }
  }
  return best;
}

}  // namespace

bool rm_lockout_wrong(RM_LOCKOUT* table, uint32_t address, long long now) {
  RM_LOCKOUT_PEER* p = find(table, address);
  if (p == nullptr) {
    p = take(table, now);
    *p = RM_LOCKOUT_PEER{address, 0, now, 0};
  }
  if (p->refused_until > now) return false;
  if (now - p->window_start >= table->minute_ms) {
    p->window_start = now;
    p->wrong = 0;
  }
  if (++p->wrong < RM_LOCKOUT_ANSWERS) return false;
  p->refused_until = now + table->minute_ms;
  p->wrong = 0;
  p->window_start = p->refused_until;
  return true;
}

bool rm_lockout_refused(RM_LOCKOUT* table, uint32_t address, long long now) {
  RM_LOCKOUT_PEER* p = find(table, address);
  return p != nullptr && p->refused_until > now;
}

}  // namespace ostrel
