// The batch writer: an io_uring of `depth` entries whose submissions are
// all plain writes. A batch is put in the submission queue, handed to the
// kernel with one io_uring_enter that also waits for its completions, and
// the completions are read back; the kernel issues the writes in queue
// order on this thread (each write is asked not to wait, so none is
// handed to a worker or left waiting for room), and a write that would
// block comes back with EAGAIN and is then written by write(2) as room
// appears. A descriptor registered with the ring is named by its place in
// the ring's file table, which spares the kernel a look-up of the
// descriptor and a reference taken and dropped on its file for each write.
#include "platform/ndis/batchwrite.h"

#include <errno.h>
#include <linux/fs.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ostrel {

namespace {

int uring_setup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, p));
}

int uring_enter(int fd, unsigned submit, unsigned complete, unsigned flags) {
  return static_cast<int>(syscall(__NR_io_uring_enter, fd, submit, complete, flags, nullptr, 0));
}

int uring_register(int fd, unsigned opcode, const void* arg, unsigned count) {
  return static_cast<int>(syscall(__NR_io_uring_register, fd, opcode, arg, count));
}

template <typename T>
T* at(void* base, unsigned offset) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + offset);
}

}  // namespace

BatchWriter::BatchWriter(unsigned depth) {
  depth = std::clamp(depth, 1u, 4096u);
  // Completions need no interrupt of the thread: it waits for them itself.
  // Each write of a linked batch is started as the one before it ends,
  // through the ring's deferred work: kept on the ring and run by this
  // thread inside its wait (one thread submits) rather than queued as
  // work of the task for each write, which cost a tenth of a small
  // frame's write to a TAP. Older kernels take fewer of these flags.
  int fd = -1;
  io_uring_params p{};
  for (unsigned flags : {IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                         unsigned{IORING_SETUP_COOP_TASKRUN}, 0u}) {
    p = io_uring_params{};
    p.flags = flags;
    fd = uring_setup(depth, &p);
    if (fd >= 0 || errno != EINVAL) break;
  }
  if (fd < 0) return;
  ring_fd_ = fd;
  depth_ = p.sq_entries;
  sq_map_bytes_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  cq_map_bytes_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) sq_map_bytes_ = cq_map_bytes_ = std::max(sq_map_bytes_, cq_map_bytes_);
  sq_map_ = mmap(nullptr, sq_map_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  if (sq_map_ == MAP_FAILED) {
    sq_map_ = nullptr;
    use_plain_writes();
    return;
  }
  if (single) {
    cq_map_ = sq_map_;
  } else {
    cq_map_ = mmap(nullptr, cq_map_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
    if (cq_map_ == MAP_FAILED) {
      cq_map_ = nullptr;
      use_plain_writes();
      return;
    }
  }
  sqes_bytes_ = p.sq_entries * sizeof(io_uring_sqe);
  sqes_ = mmap(nullptr, sqes_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  if (sqes_ == MAP_FAILED) {
    sqes_ = nullptr;
    use_plain_writes();
    return;
  }
  sq_head_ = at<unsigned>(sq_map_, p.sq_off.head);
  sq_tail_ = at<unsigned>(sq_map_, p.sq_off.tail);
  sq_mask_ = at<unsigned>(sq_map_, p.sq_off.ring_mask);
  sq_array_ = at<unsigned>(sq_map_, p.sq_off.array);
  cq_head_ = at<unsigned>(cq_map_, p.cq_off.head);
  cq_tail_ = at<unsigned>(cq_map_, p.cq_off.tail);
  cq_mask_ = at<unsigned>(cq_map_, p.cq_off.ring_mask);
  cqes_ = at<void>(cq_map_, p.cq_off.cqes);
}

BatchWriter::~BatchWriter() { use_plain_writes(); }

void BatchWriter::use_plain_writes() {
  if (sqes_ != nullptr) munmap(sqes_, sqes_bytes_);
  if (cq_map_ != nullptr && cq_map_ != sq_map_) munmap(cq_map_, cq_map_bytes_);
  if (sq_map_ != nullptr) munmap(sq_map_, sq_map_bytes_);
  sqes_ = cq_map_ = sq_map_ = nullptr;
  if (ring_fd_ >= 0) close(ring_fd_);
  ring_fd_ = -1;
  registered_fd_ = -1;
}

bool BatchWriter::register_fd(int fd) {
  if (ring_fd_ < 0 || fd < 0) return false;
  if (fd == registered_fd_) return true;
  if (registered_fd_ >= 0) {
    if (uring_register(ring_fd_, IORING_UNREGISTER_FILES, nullptr, 0) != 0) return false;
    registered_fd_ = -1;
  }
  if (uring_register(ring_fd_, IORING_REGISTER_FILES, &fd, 1) != 0) return false;
  registered_fd_ = fd;
  return true;
}

bool BatchWriter::write_one(int fd, const uint8_t* p, size_t n, Deadline until) {
  for (;;) {
    ssize_t w = write(fd, p, n);
    if (w >= 0) return static_cast<size_t>(w) == n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLOUT, 0};
    poll(&pf, 1, static_cast<int>(std::min<long>(left.count(), 10)));
  }
}

size_t BatchWriter::submit(int fd, const uint8_t* const* ptrs, const size_t* lens, unsigned n, Deadline until) {
  auto* sqes = static_cast<io_uring_sqe*>(sqes_);
  unsigned mask = *sq_mask_;
  unsigned tail = *sq_tail_;
  for (unsigned i = 0; i < n; i++) {
    unsigned idx = tail & mask;
    io_uring_sqe* e = &sqes[idx];
    memset(e, 0, sizeof *e);
    e->opcode = IORING_OP_WRITE;
    if (fd == registered_fd_) {
      e->fd = 0;  // its place in the ring's file table
      e->flags = IOSQE_FIXED_FILE;
    } else {
      e->fd = fd;
    }
    e->addr = reinterpret_cast<uint64_t>(ptrs[i]);
    e->len = static_cast<uint32_t>(lens[i]);
    e->off = 0;  // ignored by descriptors without a position
    // A write that would block ends with EAGAIN instead of waiting in the
    // kernel for room (which it would do even on a non-blocking socket).
    if (fd != no_nowait_fd_) e->rw_flags = RWF_NOWAIT;
    // Linked: a write that fails or comes up short ends the rest of the
    // batch (-ECANCELED), and those are written after it in their order.
    if (i + 1 < n) e->flags |= IOSQE_IO_LINK;
    e->user_data = i;
    sq_array_[idx] = idx;
    tail++;
  }
  __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);

  unsigned submitted = 0, reaped = 0;
  size_t written = 0;
  std::vector<unsigned> again;
  while (reaped < n) {
    unsigned to_submit = n - submitted;
    int r = uring_enter(ring_fd_, to_submit, n - reaped, IORING_ENTER_GETEVENTS);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
      // The ring no longer works: what was not submitted is written plainly.
      // (Submitted writes complete all the same; they are read below.)
      break;
    }
    submitted += static_cast<unsigned>(r);
    unsigned head = *cq_head_;
    unsigned ctail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    auto* cqes = static_cast<io_uring_cqe*>(cqes_);
    for (; head != ctail; head++) {
      const io_uring_cqe& c = cqes[head & *cq_mask_];
      auto i = static_cast<unsigned>(c.user_data);
      if ((c.res == -EAGAIN || c.res == -EOPNOTSUPP || c.res == -ECANCELED) && i < n) again.push_back(i);
      // A descriptor that cannot be asked not to wait returns EAGAIN by
      // itself when it is non-blocking.
      if (c.res == -EOPNOTSUPP) no_nowait_fd_ = fd;
      else if (c.res >= 0 && i < n && static_cast<size_t>(c.res) == lens[i]) written++;
      reaped++;
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  }
  if (reaped < n) {
    // Only after a failed enter: entries never taken by the kernel are
    // written with the refused ones, in their order.
    unsigned kernel_head = __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE);
    unsigned taken = n - (tail - kernel_head);
    for (unsigned i = taken; i < n; i++) again.push_back(i);
    // The ring's submission queue cannot be taken back: stop using it.
    use_plain_writes();
  }
  std::sort(again.begin(), again.end());
  for (unsigned i : again) written += write_one(fd, ptrs[i], lens[i], until) ? 1 : 0;
  return written;
}

size_t BatchWriter::write_all(int fd, const uint8_t* bytes, const std::vector<size_t>& lens, int wait_ms) {
  Deadline until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  size_t written = 0;
  size_t offset = 0;
  std::vector<const uint8_t*> ptrs;
  ptrs.reserve(std::min<size_t>(lens.size(), depth_));
  for (size_t i = 0; i < lens.size();) {
    unsigned n = static_cast<unsigned>(std::min<size_t>(lens.size() - i, depth_));
    ptrs.clear();
    for (unsigned k = 0; k < n; k++) {
      ptrs.push_back(bytes + offset);
      offset += lens[i + k];
    }
    if (ring_fd_ >= 0) {
      written += submit(fd, ptrs.data(), lens.data() + i, n, until);
    } else {
      for (unsigned k = 0; k < n; k++) written += write_one(fd, ptrs[k], lens[i + k], until) ? 1 : 0;
    }
    i += n;
  }
  return written;
}

}  // namespace ostrel
