// Test support: the scheduler state of a process or of one of this
// process's threads, as /proc shows it, so a test can wait until another
// thread or program has blocked (or ended) instead of sleeping a while.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/files.h"

namespace ostrel::testing {

// The state letter of a stat line ('R', 'S', 'Z', ...); 0 when there is
// none (the task is gone).
inline char stat_state(const std::string& stat_path) {
  std::string text = read_file(stat_path);
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

// A thread of this process, by its kernel thread id.
inline char thread_state(pid_t tid) { return stat_state("/proc/self/task/" + std::to_string(tid) + "/stat"); }

// A process.
inline char process_state(pid_t pid) { return stat_state("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace ostrel::testing
