// Test support: runs a program (a path, argument vector, no shell) to its
// end and captures its standard output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace ostrel::testing {

struct Captured {
  int status = -1;  // exit status, or -1 when it could not run or did not exit
  std::string out;
};

inline Captured run_capture(const std::vector<std::string>& argv) {
  Captured c;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return c;  // only the dup on 1 reaches the program
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(p[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) c.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(p[0]);
  return c;
}

}  // namespace ostrel::testing
