// The set is an epoll set of process descriptors (each its own copy of the
// handle's pidfd, armed for one report) and an event counter that wakes
// the waiter. The keys' descriptors are kept in a sorted list under a lock that the
// platform lock pair surrounds, so no thread is stopped while it holds it.
//
// A descriptor leaves the set by EPOLL_CTL_DEL before it is closed: the
// set watches the open process file, which the handle's own descriptor
// keeps open, and would go on reporting it under a closed number.
#include "platform/process/endset.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/thread.h"
#include "platform/sync/handles.h"

namespace ostrel {

struct ProcessEndSet {
  int epoll = -1;
  int wake = -1;
  std::mutex lock;
  // Key and the set's descriptor, in key order. A vector keeps its room
  // when members leave, so a set whose members come and go (a child added
  // at each fork and removed at its end) allocates nothing once it has held
  // as many at once: a node per member wrote the allocator's pages at every
  // fork.
  std::vector<std::pair<uint64_t, int>> members;
};

namespace {

// The wake counter's key: no process is added under it.
constexpr uint64_t kWakeKey = ~uint64_t{0};

void close_quietly(int fd) {
  if (fd >= 0) close(fd);
}

// Where key is among the members, or where it would go.
std::vector<std::pair<uint64_t, int>>::iterator member_at(ProcessEndSet* set, uint64_t key) {
  return std::lower_bound(set->members.begin(), set->members.end(), key,
                          [](const std::pair<uint64_t, int>& member, uint64_t k) { return member.first < k; });
}

}  // namespace

ProcessEndSet* process_end_set_create() {
  if (platform_should_fail("process_end_set_create")) return nullptr;
  auto* set = new (std::nothrow) ProcessEndSet;
  if (!set) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  set->epoll = epoll_create1(EPOLL_CLOEXEC);
  set->wake = set->epoll >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (set->wake < 0 || epoll_ctl(set->epoll, EPOLL_CTL_ADD, set->wake, &event) != 0) {
    set_last_error_from_errno(errno);
    close_quietly(set->wake);
    close_quietly(set->epoll);
    delete set;
    return nullptr;
  }
  return set;
}

BOOL process_end_set_add(ProcessEndSet* set, HANDLE process, uint64_t key) {
  if (!set || key == kWakeKey) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HandleInfo info;
  if (!handle_acquire(process, &info)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int fd = info.kind == HandleKind::kProcess && info.fd >= 0 ? fcntl(info.fd, F_DUPFD_CLOEXEC, 0) : -1;
  int error = info.kind == HandleKind::kProcess ? errno : EBADF;
  handle_release(info);
  if (fd < 0) {
    set_last_error_from_errno(error);
    return FALSE;
  }
  struct epoll_event event = {};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = key;
  platform_lock_enter();
  bool added = false;
  {
    std::lock_guard<std::mutex> g(set->lock);
    auto at = member_at(set, key);
    bool present = at != set->members.end() && at->first == key;
    if (!present && epoll_ctl(set->epoll, EPOLL_CTL_ADD, fd, &event) == 0) {
      set->members.insert(at, {key, fd});
      added = true;
    } else {
      error = present ? EEXIST : errno;
    }
  }
  platform_lock_leave();
  if (!added) {
    close(fd);
    set_last_error_from_errno(error);
    return FALSE;
  }
  return TRUE;
}

void process_end_set_remove(ProcessEndSet* set, uint64_t key) {
  if (!set) return;
  int fd = -1;
  platform_lock_enter();
  {
    std::lock_guard<std::mutex> g(set->lock);
    auto member = member_at(set, key);
    if (member != set->members.end() && member->first == key) {
      fd = member->second;
      set->members.erase(member);
      epoll_ctl(set->epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  platform_lock_leave();
  close_quietly(fd);
}

int process_end_set_wait(ProcessEndSet* set, uint64_t* keys, int max, DWORD ms) {
  if (!set || !keys || max <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  constexpr int kEvents = 16;
  struct epoll_event events[kEvents];
  // No more events than keys: a process reported is not reported again.
  int n = epoll_wait(set->epoll, events, max < kEvents ? max : kEvents, ms == INFINITE ? -1 : static_cast<int>(ms));
  if (n < 0) {
    if (errno == EINTR) return 0;
    set_last_error_from_errno(errno);
    return -1;
  }
  int ended = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      uint64_t count;
      while (read(set->wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
      continue;
    }
    keys[ended++] = events[i].data.u64;
  }
  return ended;
}

void process_end_set_wake(ProcessEndSet* set) {
  if (!set) return;
  uint64_t one = 1;
  while (write(set->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void process_end_set_close(ProcessEndSet* set) {
  if (!set) return;
  for (auto& member : set->members) close(member.second);
  close_quietly(set->wake);
  close_quietly(set->epoll);
  delete set;
}

void process_end_set_forget(ProcessEndSet* set) {
  if (!set) return;
  // Closing the copy's descriptors changes nothing of the original's set:
  // its own descriptors keep the watched files open and registered. A
  // thread the copy does not have may have been changing the members at
  // the copy: they are left as they are then (their descriptors stay open).
  if (set->lock.try_lock()) {
    for (auto& member : set->members) close(member.second);
    set->members.clear();
    set->lock.unlock();
    close_quietly(set->wake);
    close_quietly(set->epoll);
    delete set;
    return;
  }
  close_quietly(set->wake);
  close_quietly(set->epoll);
}

}  // namespace ostrel
