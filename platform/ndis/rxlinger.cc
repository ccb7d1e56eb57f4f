#include "platform/ndis/rxlinger.h"

namespace ostrel {

void RxLinger::frame() {
  if (frames_ == 0) started_ = now_();
  if (looking_) {
    caught_ = true;
    looking_ = false;
  }
  frames_++;
}

bool RxLinger::look_again() {
  if (frames_ == 0 || frames_ >= batch_) {
    looking_ = false;
    return false;
  }
  if (looking_) {
    // Still empty: the clock is asked only every CLOCK_EVERY looks.
    if (++looks_ < CLOCK_EVERY) return true;
    looks_ = 0;
    Clock::time_point now = now_();
    if (now - started_ < hold_ && now - empty_since_ < linger_) return true;
    looking_ = false;
    return false;
  }
  // Frames came far apart lately and this run is a lone frame: it ends
  // without a look at the clock.
  if (!paid_ && !looked_ && frames_ < 2) return false;
  Clock::time_point now = now_();
  if (now - started_ >= hold_) return false;
  if (!paid_ && !looked_ && ++passed_ < PROBE) return false;
  passed_ = 0;
  looking_ = looked_ = true;
  looks_ = 0;
  empty_since_ = now;
  return true;
}

void RxLinger::told() {
  // A run that never ran dry says nothing about how close frames come.
  if (looked_) paid_ = caught_;
  frames_ = 0;
  looking_ = looked_ = caught_ = false;
}

}  // namespace ostrel
