// The concurrent-login guard and the input wait.
//
// The guard has no lock of its own: its callers run under their scheme's
// lock. Entries are kept newest first and freed only by release.
#include "lib/auth/login_guard.h"

#include <poll.h>
#include <strings.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace ostrel {
namespace {

constexpr int GUARD_NAME = 16;
constexpr time_t GUARD_HOLD_SECONDS = 61;

struct GUARD_ENTRY {
  GUARD_ENTRY* next;
  char user[GUARD_NAME];
  char scheme[GUARD_NAME];
  time_t claimed;
  int ticket;
};

GUARD_ENTRY* guard_list = nullptr;
int guard_counter = 0;
time_t (*guard_clock)() = nullptr;

time_t guard_now() { return guard_clock ? guard_clock() : time(nullptr); }

void copy_name(char* out, const char* in) {
  size_t n = in ? strnlen(in, GUARD_NAME - 1) : 0;
  memcpy(out, in ? in : "", n);
  out[n] = '\0';
}

}  // namespace

void login_guard_set_clock(time_t (*now)()) { guard_clock = now; }

int login_claim(const char* user, const char* scheme, int* ticket) {
  // Names are compared as stored (cut to 15 characters), so a long name
  // finds its own entry again.
  char u[GUARD_NAME], s[GUARD_NAME];
  copy_name(u, user);
  copy_name(s, scheme);
  int mine = ++guard_counter;
  time_t now = guard_now();
  for (GUARD_ENTRY* e = guard_list; e; e = e->next) {
    if (strcasecmp(e->user, u) != 0 || strcmp(e->scheme, s) != 0) continue;
    if (now - e->claimed < GUARD_HOLD_SECONDS) return 1;
    e->ticket = mine;  // taken over; the claim time stays that of the first claim
    if (ticket) *ticket = mine;
    return 0;
  }
  GUARD_ENTRY* e = new (std::nothrow) GUARD_ENTRY;
  if (!e) return 1;
  memcpy(e->user, u, sizeof u);
  memcpy(e->scheme, s, sizeof s);
  e->claimed = now;
  e->ticket = mine;
  e->next = guard_list;
  guard_list = e;
  if (ticket) *ticket = mine;
  return 0;
}

int login_claim_lost(int ticket) {
  for (GUARD_ENTRY* e = guard_list; e; e = e->next)
    if (e->ticket == ticket) return 0;
  return 1;
}

int login_release(int ticket) {
  for (GUARD_ENTRY** p = &guard_list; *p; p = &(*p)->next) {
    if ((*p)->ticket != ticket) continue;
    GUARD_ENTRY* e = *p;
    *p = e->next;
    delete e;
    return 0;
  }
  return 1;
}

int wait_for_it(int socket, int seconds) {
  if (socket < 0) {
    errno = EBADF;
    return -1;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long limit_ms = seconds > 0 ? static_cast<long long>(seconds) * 1000 : 0;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    long long left = limit_ms - spent;
    if (left < 0) left = 0;
    struct pollfd p = {socket, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) {
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      return 1;  // readable, or an error or hang-up that a read will report
    }
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int nt_gettimeofday(struct timeval* tv) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = (ts.tv_nsec / 1000000) * 1000;
  return 0;
}

}  // namespace ostrel
