// A readiness set: the sockets one thread serves, each with the events it
// waits for and a key of the caller's, and a wait that returns the keys of
// those that are ready. A socket's readiness is reported for as long as it
// lasts (not once per change); one with no events asked of it is left out
// of the set, so that its hang-up does not wake the wait again and again.
#pragma once

#include <cstdint>

namespace ostrel {

// Events, as poll names them.
constexpr uint32_t READY_IN = 0x001;
// A TCP socket's queue holds an urgent mark not yet read past.
constexpr uint32_t READY_PRI = 0x002;
constexpr uint32_t READY_OUT = 0x004;
constexpr uint32_t READY_ERR = 0x008;
constexpr uint32_t READY_HUP = 0x010;
// The peer has closed its sending side: what is still queued is the last
// to read (reported only when asked for).
constexpr uint32_t READY_RDHUP = 0x2000;
// With READY_IN, when a socket enters a set: of the sets holding it so
// (each of its own thread or process) that wait at the time, one is told
// of its readiness, not every one. For a listening socket that several
// processes accept from.
constexpr uint32_t READY_EXCLUSIVE = 1u << 28;
// With events: the first readiness the wait reports ends the socket's
// wait, and it stays in the set asking for nothing (READY_ONCE alone, as
// "had" of the next change) until a change asks again or takes it out. A
// spent socket wakes no wait, and its close takes it out of the set.
constexpr uint32_t READY_ONCE = 1u << 30;

struct READY_EVENT {
  uint64_t key;
  uint32_t events;
};

// A new, empty set; -1 with errno set when none can be made. Honours
// platform_fail_next as "ready_set_create".
int ready_set_create();
// Changes what the set waits for on sock from the events it had (0: not
// in the set) to events (0: leaves the set). 0, or -1 with errno set.
// READY_EXCLUSIVE is taken only as the socket enters the set.
int ready_set_change(int set, int sock, uint32_t had, uint32_t events, uint64_t key);
// Waits up to ms milliseconds (-1: no limit) for ready sockets: their
// number (0 after the time), or -1 with errno set (EINTR included).
int ready_set_wait(int set, READY_EVENT* events, int max, int ms);
void ready_set_close(int set);

}  // namespace ostrel
