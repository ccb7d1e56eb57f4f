// Process identity read from /proc.
#include "platform/procstat.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace ostrel {

int process_parent_pid(int pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // "pid (command) state ppid ...": the command may hold blanks and parentheses.
  char* p = strrchr(buf, ')');
  if (!p || p[1] != ' ' || !p[2] || p[3] != ' ') return 0;
  return atoi(p + 4);
}

}  // namespace ostrel

namespace ostrel {

std::string thread_wait_channel(int tid) {
  if (tid <= 0) return "";
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/wchan", tid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ostrel
