// The concurrent-login guard (one dialog per user and scheme within a
// process) and the input wait on one socket. Self-contained: a program may
// link this unit without the rest of the library.
#pragma once

#include <ctime>

struct timeval;

namespace ostrel {

// 0 when the claim holds (ticket set), 1 when another dialog of the same user
// and scheme claimed less than 61 seconds ago (or no memory is left).
int login_claim(const char* user, const char* scheme, int* ticket);
// 1 when no entry holds the ticket any more (taken over or released).
int login_claim_lost(int ticket);
// Removes the entry that holds the ticket; 1 when none does.
int login_release(int ticket);

// Waits until the socket is readable: 1 readable, 0 time-out, -1 error.
int wait_for_it(int socket, int seconds);
// Seconds of the calendar time, microseconds from its milliseconds; 0.
int nt_gettimeofday(struct timeval* tv);

// Tests replace the clock of the guard (null: the real time).
void login_guard_set_clock(time_t (*now)());

}  // namespace ostrel
