// Support of the ACE tests: sdconf.rec written by the test server, test
// servers started in the drive root, and the dialog tool fed from a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/auth/ace_client.h"
#include "tests/support/auth_test_fixtures.h"
#include "tests/support/eventually.h"

namespace ostrel::testing {

inline std::string ace_bin(const char* name) {
  const char* dir = getenv("OSTREL_BIN");
  return std::string(dir ? dir : ".") + "/" + name;
}

// Runs argv with standard input and output on files (system paths, "" for
// none); the exit status, or -1. With `wait` false the pid is returned.
inline int ace_spawn(std::vector<std::string> argv, const std::string& in, const std::string& out, bool wait) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string in_path = in.empty() ? "/dev/null" : map_path(in), out_path = map_path(out);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  if (!wait) return pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes sdconf.rec (system path) with the test server's own writer.
inline void write_sdconf(const std::string& system_path, std::vector<std::string> options) {
  std::vector<std::string> argv{ace_bin("ostrel_ace_testd"), "sdconf", map_path(system_path)};
  argv.insert(argv.end(), options.begin(), options.end());
  ASSERT_EQ(ace_spawn(argv, "", "", true), 0);
}

// Test servers, each recording to "/NAME.record" in the drive root; all
// are stopped when the object goes.
class AceServers {
 public:
  AceServers() = default;
  AceServers(const AceServers&) = delete;
  AceServers& operator=(const AceServers&) = delete;
  ~AceServers() { stop(); }
  // Starts a server as NAME and waits for its "ready".
  bool start(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> argv{ace_bin("ostrel_ace_testd"), "serve", "--record", map_path(record_path(name))};
    argv.insert(argv.end(), options.begin(), options.end());
    unlink(map_path(record_path(name)).c_str());
    int pid = ace_spawn(argv, "", "/" + name + ".out", false);
    if (pid <= 0) return false;
    pids_.push_back(pid);
    return eventually([&] { return read_file("/" + name + ".out").find("ready") != std::string::npos; }, 10000);
  }
  static std::string record_path(const std::string& name) { return "/" + name + ".record"; }
  static std::string record(const std::string& name) { return read_file(record_path(name)); }
  void stop() {
    for (int pid : pids_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pids_.clear();
  }

 private:
  std::vector<int> pids_;
};

// Lines of a record whose text holds `piece`.
inline std::vector<std::string> record_lines(const std::string& text, const std::string& piece) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.find(piece) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

}  // namespace ostrel::testing
