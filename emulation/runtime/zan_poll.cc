// poll over the runtime's select: the wanted events of each descriptor
// become bits of select's three sets, and what select finds ready becomes
// the returned events. The C library's record and event bits are used as
// they are. Unlike select's 256-bit sets, poll reaches every descriptor a
// process can have (0..999), and takes at most as many records.
#include <poll.h>

#include <cstring>

#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"

namespace {

constexpr int kPollDescriptors = ZAN_DESCRIPTOR_LIMIT;
constexpr int kSetWords = (kPollDescriptors + 31) / 32;
constexpr int kGetFd = 1;  // fcntl's F_GETFD in the runtime's numbering

bool is_set(const uint32_t* set, int fd) { return (set[fd / 32] >> (fd % 32)) & 1u; }
void set_bit(uint32_t* set, int fd) { set[fd / 32] |= 1u << (fd % 32); }

}  // namespace

extern "C" int zan_fcntl(int fd, int command, ...);

extern "C" int zan_poll(struct pollfd* fds, unsigned long count, int timeout) {
  if (count > kPollDescriptors) {
    ZanSetErrno(ostrel::zan::ZAN_EINVAL);
    return -1;
  }
  if (count > 0 && fds == nullptr) {
    ZanSetErrno(ostrel::zan::ZAN_EFAULT);
    return -1;
  }
  uint32_t read_set[kSetWords] = {}, write_set[kSetWords] = {}, except_set[kSetWords] = {};
  int nfds = 0, invalid = 0;
  for (unsigned long i = 0; i < count; ++i) {
    pollfd& p = fds[i];
    p.revents = 0;
    if (p.fd < 0) continue;
    // A descriptor that is not open is reported alone, as poll does.
    if (p.fd >= kPollDescriptors || zan_fcntl(p.fd, kGetFd) < 0) {
      p.revents = POLLNVAL;
      ++invalid;
      continue;
    }
    if (p.events & (POLLIN | POLLRDNORM)) set_bit(read_set, p.fd);
    if (p.events & (POLLOUT | POLLWRNORM)) set_bit(write_set, p.fd);
    if (p.events & POLLPRI) set_bit(except_set, p.fd);
    if (p.fd + 1 > nfds) nfds = p.fd + 1;
  }
  ZanTimeval limit{0, 0};
  if (invalid == 0 && timeout >= 0) limit = {timeout / 1000, (timeout % 1000) * 1000L};
  // The select core takes one descriptor at least: an empty wait names
  // one and sets no bit.
  int r = ostrel::zan::ZanSelectDescriptors(nfds > 0 ? nfds : 1, read_set, write_set, except_set,
                                             invalid == 0 && timeout < 0 ? nullptr : &limit);
  if (r < 0) return invalid > 0 ? invalid : -1;
  int ready = invalid;
  for (unsigned long i = 0; i < count; ++i) {
    pollfd& p = fds[i];
    if (p.fd < 0 || p.revents == POLLNVAL) continue;
    short got = 0;
    if (is_set(read_set, p.fd)) got |= static_cast<short>(p.events & (POLLIN | POLLRDNORM));
    if (is_set(write_set, p.fd)) got |= static_cast<short>(p.events & (POLLOUT | POLLWRNORM));
    if (is_set(except_set, p.fd)) got |= POLLPRI;
    p.revents = got;
    if (got) ++ready;
  }
  return ready;
}
