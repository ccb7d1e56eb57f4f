// Test support: waiting for a condition that holds eventually.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::testing {

// Polls cond every step_ms milliseconds until it holds or ms have passed;
// its last answer.
inline bool eventually(const std::function<bool()>& cond, int ms = 20000, int step_ms = 5) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return cond();
}

}  // namespace ostrel::testing
