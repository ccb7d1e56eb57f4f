#include "platform/ndis/rxlinger.h"

namespace ostrel {

void RxLinger::frame() {
  if (frames_ == 0) started_ = now_();
  if (looking_) {
    paid_ = true;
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
    // One frame alone is no sign of a flood unless the last wait paid.
    if (frames_ < 2 && !paid_) return false;
    looking_ = true;
    empty_since_ = now;
    return true;
  }
  if (now - empty_since_ < linger_) return true;
  looking_ = false;
  paid_ = false;
  return false;
}

void RxLinger::told() {
  frames_ = 0;
  looking_ = false;
}

}  // namespace ostrel
