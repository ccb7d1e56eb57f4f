// The readiness set over epoll, level-triggered.
#include "platform/sync/readyset.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error.h"

namespace ostrel {

static_assert(READY_IN == EPOLLIN && READY_OUT == EPOLLOUT && READY_ERR == EPOLLERR && READY_HUP == EPOLLHUP &&
                  READY_RDHUP == EPOLLRDHUP && READY_PRI == EPOLLPRI,
              "the readiness events are epoll's");
static_assert(READY_EXCLUSIVE == EPOLLEXCLUSIVE, "the exclusive wake-up is epoll's");
static_assert(READY_ONCE == EPOLLONESHOT, "the one-time wait is epoll's");

int ready_set_create() {
  if (platform_should_fail_errno("ready_set_create")) return -1;
  return epoll_create1(EPOLL_CLOEXEC);
}

int ready_set_change(int set, int sock, uint32_t had, uint32_t events, uint64_t key) {
  if (had == events) return 0;
  epoll_event e{};
  e.events = events;
  e.data.u64 = key;
  int op = events == 0 ? EPOLL_CTL_DEL : had == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  return epoll_ctl(set, op, sock, &e);
}

int ready_set_wait(int set, READY_EVENT* events, int max, int ms) {
  constexpr int kBatch = 256;
  epoll_event got[kBatch];
  if (max > kBatch) max = kBatch;
  int n = epoll_wait(set, got, max, ms);
  for (int i = 0; i < n; ++i) events[i] = {got[i].data.u64, got[i].events};
  return n;
}

void ready_set_close(int set) {
  if (set >= 0) close(set);
}

}  // namespace ostrel
