// Decides when the packet-socket reader ends a run of indications (and so
// hands the processor to the driver's receive thread) while its receive
// ring is momentarily empty. Each end of a run costs the shared processor
// a switch to the receive thread and back; under a flood the next frame is
// a few microseconds away, so the reader looks again for a short while
// before it ends the run, the way a network card holds its interrupt for a
// moment under load.
//
// Looking again is worth it only while it catches frames: once a run's
// looks caught nothing, later runs end at once, but for one run in
// PROBE (of two frames or more) that looks again to learn whether the
// frames have come closer. A lone frame never waits unless the last looks
// paid, so at a low rate, or when frames come in bursts far apart (a busy
// machine's senders), the reader does not spin. A run is never held past
// `hold` from its first frame nor past `batch` frames.
//
// Used by one thread, the reader: frame() for each read it indicates,
// look_again() each time it finds the ring empty (it then looks at the
// ring again at once, or ends the run), told() when it tells the driver
// the run is over (for whatever reason).
//
// While the ring stays empty the clock is read once every CLOCK_EVERY
// looks, not at each: reading it cost the reader about a third of its busy
// time in these looks. A look with its pause takes well under a
// microsecond, so a run ends at most that many looks past its bounds.
#pragma once

#include <chrono>

namespace ostrel {

class RxLinger {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();
  static constexpr unsigned PROBE = 8;
  static constexpr unsigned CLOCK_EVERY = 16;

  // `now` reads the clock (a test's own clock in tests).
  RxLinger(unsigned batch, Clock::duration linger, Clock::duration hold, Now now = Clock::now)
      : batch_(batch), linger_(linger), hold_(hold), now_(now) {}

  // A read was indicated (the clock is read only for a run's first).
  void frame();
  // The ring is empty: true to look again (the run stays open), false to
  // end the run now.
  bool look_again();
  // The run was ended.
  void told();

 private:
  unsigned batch_;
  Clock::duration linger_;
  Clock::duration hold_;
  Now now_;
  unsigned frames_ = 0;        // reads in the open run
  Clock::time_point started_;  // the open run's first read
  Clock::time_point empty_since_;
  unsigned looks_ = 0;    // looks since the clock was last read
  bool looking_ = false;  // the ring has been empty since empty_since_
  bool looked_ = false;   // the open run has looked again
  bool caught_ = false;   // ... and caught a frame by it
  bool paid_ = false;     // the last run that looked again caught a frame
  unsigned passed_ = 0;   // runs that could have looked again but did not
};

}  // namespace ostrel
