// Many writes to one descriptor in few system calls. Each buffer stays a
// write of its own (a TAP takes one frame per write, a datagram socket one
// datagram), but the writes of one batch are handed to the kernel together
// through a small submission ring (io_uring) and run there in order, one
// after the other, on the calling thread. Where the kernel offers no such
// ring (too old, or switched off), each buffer is written with write(2).
// The ring serves the thread that made the writer: on another thread the
// kernel refuses the batch, and its writes and all later ones go through
// write(2), in their order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel {

class BatchWriter {
 public:
  // `depth` writes at most per system call.
  explicit BatchWriter(unsigned depth = 64);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Writes the buffers lens[0], lens[1], ... laid end to end in `bytes`, in
  // that order, each as one write to `fd`, and returns once every write has
  // ended. A write the descriptor (non-blocking) cannot take at once is
  // tried again as room appears, until `wait_ms` have passed since the
  // call began; after that, or after any other error, that buffer is
  // dropped; the buffers after it are still written, in their order.
  // Returns the number of buffers written whole.
  size_t write_all(int fd, const uint8_t* bytes, const std::vector<size_t>& lens, int wait_ms = 100);

  // Names `fd` to the ring once, so that its writes through the ring skip
  // the kernel's look-up and release of the descriptor each time. The
  // descriptor must stay open as long as this writer writes to it (the
  // ring holds the file by itself until the writer ends or another is
  // registered). False where the ring refuses (no ring, a kernel without
  // registered files, a limit on open files, another thread's ring): the
  // writes then name the descriptor as before, with the same outcome.
  bool register_fd(int fd);
  // True when the writes go through the submission ring.
  bool batched() const { return ring_fd_ >= 0; }
  // Makes the writer use write(2) alone (to test that path).
  void use_plain_writes();

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  bool write_one(int fd, const uint8_t* p, size_t n, Deadline until);
  size_t submit(int fd, const uint8_t* const* ptrs, const size_t* lens, unsigned n, Deadline until);

  int ring_fd_ = -1;
  int no_nowait_fd_ = -1;  // a descriptor that refused the no-wait flag
  int registered_fd_ = -1;  // the descriptor in the ring's file table, at 0
  unsigned depth_ = 0;
  void* sq_map_ = nullptr;
  size_t sq_map_bytes_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_map_bytes_ = 0;
  void* sqes_ = nullptr;
  size_t sqes_bytes_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned* sq_mask_ = nullptr;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned* cq_mask_ = nullptr;
  void* cqes_ = nullptr;
};

}  // namespace ostrel
