// Socket helpers shared by the relay tests: a whole send and a bounded
// read of an exact count.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace ostrel {

inline bool send_text(int s, const std::string& text) {
  return send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads exactly n bytes, or what came before an end or a 10-second wait.
inline std::string read_n(int s, size_t n) {
  timeval limit{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buffer[256];
  while (out.size() < n) {
    ssize_t got = read(s, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace ostrel
