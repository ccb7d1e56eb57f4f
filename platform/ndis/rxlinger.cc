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
  Clock::time_point now = now_();
  if (now - started_ >= hold_) {
    looking_ = false;
    return false;
  }
  if (!looking_) {
    if (!paid_ && !looked_) {
      // Frames came far apart lately: only a probe now and then.
      if (frames_ < 2 || ++passed_ < PROBE) return false;
    }
    passed_ = 0;
    looking_ = looked_ = true;
    empty_since_ = now;
    return true;
  }
  if (now - empty_since_ < linger_) return true;
  looking_ = false;
  return false;
}

void RxLinger::told() {
  // A run that never ran dry says nothing about how close frames come.
  if (looked_) paid_ = caught_;
  frames_ = 0;
  looking_ = looked_ = caught_ = false;
}

}  // namespace ostrel
