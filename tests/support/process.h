// Test support for tests that run the system's programs: where the built
// programs lie, "eventually" polling, and programs started in a drive root
// with their output in files there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/run_input.h"

extern char** environ;

namespace ostrel::testing {

// Runs a program (looked up in PATH, output where the test's goes) to its
// end; its exit status, or -1 when it could not run or did not exit.
inline int run(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts argv (a path, no PATH search) with OSTREL_ROOT naming root and its
// standard output and error in the files (created afresh; when both are
// the same file, the two append to it); the pid, or -1.
inline pid_t spawn_in_root(const std::string& root, std::vector<std::string> argv, const std::string& out_path,
                           const std::string& err_path) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "OSTREL_ROOT=", 12) != 0) env_strings.emplace_back(*e);
  env_strings.push_back("OSTREL_ROOT=" + root);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_mode = err_path == out_path ? O_APPEND : O_TRUNC;
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | err_mode, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << argv[0];
  return rc == 0 ? pid : -1;
}

// Programs started with OSTREL_ROOT naming a drive root; the standard output
// and error of the one started as NAME go to NAME.out and NAME.err in the
// root. What is still running at the end is stopped.
class Programs {
 public:
  Programs() = default;
  explicit Programs(std::string root) : root_(std::move(root)) {}
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;
  ~Programs() { stop_all(5000); }

  void set_root(const std::string& root) { root_ = root; }

  pid_t start(const std::string& name, std::vector<std::string> argv) {
    pid_t pid = spawn_in_root(root_, std::move(argv), root_ + "/" + name + ".out", root_ + "/" + name + ".err");
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // The exit status (128 + the signal for one ended by a signal), or none
  // when the process is still running after ms, or when it is no child to
  // wait for (already waited for, as by stop_all): that one is not waited
  // on for ms.
  std::optional<int> wait_exit(pid_t pid, int ms) {
    std::optional<int> result;
    eventually(
        [&] {
          int status = 0;
          pid_t r = waitpid(pid, &status, WNOHANG);
          if (r == -1 && errno == ECHILD) {
            std::erase(pids_, pid);
            return true;
          }
          if (r != pid) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          std::erase(pids_, pid);
          return true;
        },
        ms);
    return result;
  }

  // SIGTERM to each program still running (a controller then stops its own
  // programs), SIGKILL to one that has not ended within grace_ms.
  void stop_all(int grace_ms) {
    for (pid_t pid : std::vector<pid_t>(pids_)) {
      kill(pid, SIGTERM);
      if (!wait_exit(pid, grace_ms) && std::find(pids_.begin(), pids_.end(), pid) != pids_.end()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::erase(pids_, pid);
      }
    }
  }

 private:
  std::string root_;
  std::vector<pid_t> pids_;
};

}  // namespace ostrel::testing
