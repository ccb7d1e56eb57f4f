// The output buffer, its post-processing and the flusher.
#include "emulation/console/zt_output.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/base/error.h"
#include "platform/sync/sync.h"

namespace ostrel::zantty {

OutputBuffer::OutputBuffer(OutputInterpreter* interpreter) : interpreter_(interpreter) {
  drained_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

OutputBuffer::~OutputBuffer() {
  stop_flusher();
  if (drained_) CloseHandle(drained_);
}

long OutputBuffer::console_write(const char* data, long length, long* error) {
  if (length < 0) {
    if (error) *error = -static_cast<long>(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (length == 0) return 0;
  // Post-processing by the output modes. The result goes to the buffer in
  // pieces of at most its size, so one writer's text is not cut into
  // single bytes by another's.
  const uint32_t modes = output_modes();
  std::string out;
  out.reserve(static_cast<size_t>(length) + 16);
  for (long i = 0; i < length; ++i) {
    const char b = data[i];
    if (!(modes & kOutputPost) || (b != '\n' && b != '\r')) {
      out.push_back(b);
    } else if (b == '\n') {
      if (modes & kOutputNlToCrNl) {
        out += "\r\n";
      } else if (modes & kOutputNlToCr) {
        out.push_back('\r');
      } else {
        out.push_back('\n');
      }
    } else {
      out.push_back(modes & kOutputCrToNl ? '\n' : '\r');
    }
  }
  bool failed = false;
  for (size_t at = 0; at < out.size(); at += kSize) {
    size_t n = std::min(kSize, out.size() - at);
    if (append(out.data() + at, n, error) != 0) failed = true;
  }
  return failed ? -1 : length;
}

long OutputBuffer::console_drain() {
  flush();
  return 0;
}

int OutputBuffer::append(const char* data, size_t length, long* error) {
  std::lock_guard<std::mutex> g(buffer_lock_);
  // The free space is measured under the lock that guards it.
  if (fill_ > 0 && kSize - fill_ < length) flush_locked();
  if (length <= kSize - fill_) {
    memcpy(buffer_ + fill_, data, length);
    fill_ += length;
    return 0;
  }
  std::lock_guard<std::mutex> c(console_lock_);
  if (interpreter_->interpret(data, length) < 0) {
    if (error) *error = -static_cast<long>(GetLastError());
    return -1;
  }
  return 0;
}

void OutputBuffer::flush() {
  std::lock_guard<std::mutex> g(buffer_lock_);
  if (fill_ == 0) {
    if (drained_) PulseEvent(drained_);
    return;
  }
  flush_locked();
}

// Called with the output-buffer lock held; the console-output lock is
// taken before the buffer is given up, so text keeps its order.
void OutputBuffer::flush_locked() {
  if (fill_ == 0) return;
  size_t n = fill_;
  memcpy(copy_, buffer_, n);
  fill_ = 0;
  std::lock_guard<std::mutex> c(console_lock_);
  interpreter_->interpret(copy_, n);
}

size_t OutputBuffer::fill() const {
  std::lock_guard<std::mutex> g(buffer_lock_);
  return fill_;
}

unsigned OutputBuffer::flush_interval_from_environment() {
  const char* v = getenv("ZAN_FLUSH_INTERVAL");
  if (!v) return kDefaultFlushIntervalMs;
  char* end = nullptr;
  errno = 0;
  unsigned long ms = strtoul(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || ms < 1 || ms > 60000) return kDefaultFlushIntervalMs;
  return static_cast<unsigned>(ms);
}

bool OutputBuffer::start_flusher(unsigned interval_ms) {
  if (flusher_.joinable()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (platform_should_fail("CreateThread")) return false;
  flusher_stop_ = false;
  try {
    flusher_ = std::thread([this, interval_ms] {
      std::unique_lock<std::mutex> l(flusher_lock_);
      while (!flusher_wake_.wait_for(l, std::chrono::milliseconds(interval_ms), [this] { return flusher_stop_; })) {
        l.unlock();
        flush();
        l.lock();
      }
    });
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

void OutputBuffer::stop_flusher() {
  if (!flusher_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(flusher_lock_);
    flusher_stop_ = true;
  }
  flusher_wake_.notify_all();
  // The flusher cannot wait for itself (a process ending from that thread).
  if (flusher_.get_id() == std::this_thread::get_id()) {
    flusher_.detach();
  } else {
    flusher_.join();
  }
}

}  // namespace ostrel::zantty
