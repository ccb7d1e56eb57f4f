#include "platform/sync/handlewait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"

namespace ostrel {
namespace {

// How long the descriptors are polled before the object is looked at again.
constexpr DWORD kObjectSliceMs = 5;

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t ready_of(short revents, uint32_t wanted) {
  uint32_t r = 0;
  if ((revents & POLLIN) && (wanted & READY_IN)) r |= READY_IN;
  if ((revents & POLLOUT) && (wanted & READY_OUT)) r |= READY_OUT;
  if (revents & (POLLERR | POLLNVAL)) r |= READY_ERR;
  if (revents & POLLHUP) r |= READY_HUP;
  return r;
}

}  // namespace

DWORD WaitForHandlesOrObject(HANDLE_READINESS* items, DWORD count, HANDLE object, DWORD ms) {
  if (count > 0 && !items) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<int> descriptors(count);
  for (DWORD i = 0; i < count; ++i) {
    descriptors[i] = handle_fd_of(items[i].handle);
    if (descriptors[i] < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  return WaitForDescriptorsOrObject(descriptors.data(), items, count, object, ms);
}

DWORD WaitForDescriptorsOrObject(const int* descriptors, HANDLE_READINESS* items, DWORD count, HANDLE object,
                                 DWORD ms) {
  if (platform_should_fail("WaitForHandlesOrObject")) return WAIT_FAILED;
  if (count > 0 && (!items || !descriptors)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<struct pollfd> fds(count);
  for (DWORD i = 0; i < count; ++i) {
    int fd = descriptors[i];
    if (fd < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    short events = 0;
    if (items[i].wanted & READY_IN) events |= POLLIN;
    if (items[i].wanted & READY_OUT) events |= POLLOUT;
    fds[i] = {fd, events, 0};
    items[i].ready = 0;
  }
  int64_t deadline = ms == INFINITE ? -1 : now_ms() + ms;
  for (;;) {
    if (object) {
      DWORD w = WaitForSingleObject(object, 0);
      if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0) return WAIT_OBJECT_0;
      if (w == WAIT_FAILED) return WAIT_FAILED;
    }
    int64_t left = deadline < 0 ? kObjectSliceMs : deadline - now_ms();
    if (left < 0) left = 0;
    int slice = static_cast<int>(object && left > kObjectSliceMs ? kObjectSliceMs : left);
    if (!object && deadline < 0) slice = -1;
    int n = count ? poll(fds.data(), count, slice) : (slice > 0 ? poll(nullptr, 0, slice) : 0);
    if (n < 0 && errno != EINTR) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (n > 0) {
      bool any = false;
      for (DWORD i = 0; i < count; ++i) {
        items[i].ready = ready_of(fds[i].revents, items[i].wanted);
        any = any || items[i].ready != 0;
      }
      if (any) return WAIT_OBJECT_0 + 1;
    }
    if (deadline >= 0 && now_ms() >= deadline) {
      // A release at the last moment still counts.
      if (object && WaitForSingleObject(object, 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
      return WAIT_TIMEOUT;
    }
  }
}

}  // namespace ostrel
