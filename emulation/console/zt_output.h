// The console server's output path: what emulated programs write to their
// terminal, and the echo of the line discipline, is post-processed by the
// terminal's output modes, collected in a 2,048-byte output buffer and
// handed to the interpreter (zt_interp.h) when the buffer would overflow,
// on a flush, and by the flusher thread every flush interval.
//
// Locks: the output-buffer lock, then the console-output lock; the
// interpreter runs only under the console-output lock. The free space is
// measured under the output-buffer lock, so concurrent writers never pass
// the buffer's size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "emulation/console/zt_interp.h"
#include "platform/base/types.h"

namespace ostrel::zantty {

// Output modes (the termios output-mode word of the line discipline).
constexpr uint32_t kOutputPost = 0x1;         // OPOST: post-process output
constexpr uint32_t kOutputNlToCrNl = 0x4;     // ONLCR: newline as CR NL
constexpr uint32_t kOutputCrToNl = 0x8;       // OCRNL: CR as newline
constexpr uint32_t kOutputNlToCr = 0x20;      // newline as CR only
constexpr uint32_t kOutputModesDefault = kOutputPost | kOutputNlToCrNl;

class OutputBuffer {
 public:
  static constexpr size_t kSize = 2048;
  static constexpr unsigned kDefaultFlushIntervalMs = 35;

  // Writes through `interpreter`, which must outlive the buffer. Creates
  // the output-drained event (manual reset); ok() is false when that failed.
  explicit OutputBuffer(OutputInterpreter* interpreter);
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  bool ok() const { return drained_ != nullptr; }

  // The output modes that post-processing follows; the line discipline
  // sets them with the terminal attributes. Default: OPOST | ONLCR.
  void set_output_modes(uint32_t modes) { modes_.store(modes); }
  uint32_t output_modes() const { return modes_.load(); }

  // ConsoleWrite: each byte post-processed and appended. Result: length,
  // or -1 when an append failed (*error then holds the negated Win32 error).
  long console_write(const char* data, long length, long* error);
  // ConsoleDrain: flush; 0.
  long console_drain();

  // Appends `length` bytes: flushes first when they do not fit the free
  // space; text longer than the whole buffer is interpreted at once.
  // Result 0, or -1 with *error set to the negated Win32 error.
  int append(const char* data, size_t length, long* error);
  // Interprets what the buffer holds; when it is empty, pulses the
  // output-drained event instead.
  void flush();

  // Pulsed by every flush that finds the buffer empty (write readiness).
  HANDLE drained_event() const { return drained_; }

  // The flusher thread: flushes every interval (ms). The interval is
  // ZAN_FLUSH_INTERVAL's decimal value when that variable exists, else 35
  // (also when it holds no number from 1 to 60000: 0 would spin).
  static unsigned flush_interval_from_environment();
  // Starts the flusher; false (last error set) when the thread could not
  // be started or runs already. stop_flusher() ends it (zantty never
  // does; tests and the destructor do).
  bool start_flusher(unsigned interval_ms);
  void stop_flusher();

  // For tests: the bytes the buffer holds now.
  size_t fill() const;

  // Runs fn under the console-output lock, for other reads of the console
  // the interpreter draws on (its screen size).
  template <typename Fn>
  void with_console(Fn fn) {
    std::lock_guard<std::mutex> c(console_lock_);
    fn();
  }

 private:
  void flush_locked();

  OutputInterpreter* interpreter_;
  std::atomic<uint32_t> modes_{kOutputModesDefault};
  mutable std::mutex buffer_lock_;   // the output-buffer lock
  std::mutex console_lock_;          // the console-output lock
  char buffer_[kSize];
  size_t fill_ = 0;
  char copy_[kSize];                 // what a flush interprets
  HANDLE drained_ = nullptr;

  std::thread flusher_;
  std::mutex flusher_lock_;
  std::condition_variable flusher_wake_;
  bool flusher_stop_ = false;
};

}  // namespace ostrel::zantty
