// The refusal of peers that keep failing the challenge: a peer address
// whose requests failed the digest or the challenge five times within a
// minute is refused for the next minute. The table is bounded; the clock
// is the caller's (milliseconds on a monotonic clock), so tests move it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

constexpr int RM_LOCKOUT_ANSWERS = 5;
constexpr size_t RM_LOCKOUT_PEERS = 256;

struct RM_LOCKOUT_PEER {
  uint32_t address;  // network order; 0: free slot
  int wrong;         // wrong answers in the current window
  long long window_start;
  long long refused_until;  // 0: not refused
};

struct RM_LOCKOUT {
  long long minute_ms = 60000;
  RM_LOCKOUT_PEER peers[RM_LOCKOUT_PEERS] = {};
};

// Counts one wrong answer of the address at now; true when this answer
// starts a refusal period (the caller logs it once).
bool rm_lockout_wrong(RM_LOCKOUT* table, uint32_t address, long long now);

// True while the address is refused.
bool rm_lockout_refused(RM_LOCKOUT* table, uint32_t address, long long now);

}  // namespace ostrel
