// Readers of data that changes seldom, without a lock, and the writer's
// wait for them to leave.
//
// The driver reads its rule sets for every frame and changes them only on
// a request: a lock around each read was two locked steps a frame, and a
// line shared by the reading threads and the receive thread. Here a reader
// marks its own slot (one per thread, on a line of its own) on entering
// and on leaving, and reads what the writer published by pointer. A writer
// publishes a new pointer (or unlinks what it will free), then calls
// wait_readers(): every reader that was inside when it was called has left
// when it returns, so what no published pointer reaches any longer can be
// freed. A reader that enters later sees only what is published.
//
// Entering costs one full fence (a reader's mark must be seen before it
// reads the pointer), leaving a plain store. A thread does not enter a
// gate it is inside already. Threads beyond the slots (more than SLOTS at
// once) read under a shared lock that the writer passes through.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace ostrel {

class ReadGate {
 public:
  ReadGate() = default;
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  void enter();
  void leave();
  // Returns once every reader inside at the call has left; never call it
  // while inside this gate.
  void wait_readers();

  // Enters for the scope of the object.
  class Section {
   public:
    explicit Section(ReadGate& gate) : gate_(gate) { gate_.enter(); }
    ~Section() { gate_.leave(); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    ReadGate& gate_;
  };

  static constexpr unsigned SLOTS = 128;

 private:
  struct alignas(64) Slot {
    // Odd while its thread is inside.
    std::atomic<uint64_t> sequence{0};
  };
  Slot slots_[SLOTS];
  // Readers whose thread has no slot.
  std::shared_mutex overflow_;
};

}  // namespace ostrel
