// Test support: a tmux server of the test's own (its own socket folder and
// name), whose panes are real terminals for programs that draw on them;
// what a pane shows is read back with capture-pane. Programs run from
// argument vectors, never through a shell. The server ends with the object.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel::testing {

class TmuxServer {
 public:
  // Whether tmux is on the PATH.
  static bool available() {
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
      if (!dir.empty() && access((dir + "/tmux").c_str(), X_OK) == 0) return true;
    return false;
  }

  // The path of the running test binary (to run one of its tests in a pane).
  static std::string self_program() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  }

  TmuxServer() {
    char dir_template[] = "/tmp/ostrel-tmux-XXXXXX";
    if (mkdtemp(dir_template)) dir_ = dir_template;
    name_ = "ostrel-" + std::to_string(getpid());
  }
  ~TmuxServer() {
    if (started_) tmux({"kill-server"});
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // A folder that the test may use for files; removed with the server.
  const std::string& dir() const { return dir_; }

  // A detached session of columns x rows running argv, with the
  // environment variables ("NAME=value") added to the server's; with
  // keep_pane the pane stays when its program ends (its status is
  // "#{pane_dead_status}").
  bool start_session(const std::string& session, const std::vector<std::string>& argv, int columns = 80,
                     int rows = 24, const std::vector<std::string>& env = {}, bool keep_pane = false) {
    std::vector<std::string> args = {"new-session", "-d", "-s", session, "-x", std::to_string(columns),
                                     "-y", std::to_string(rows)};
    if (keep_pane) args.insert(args.begin(), {"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";"});
    for (const std::string& e : env) {
      args.push_back("-e");
      args.push_back(e);
    }
    args.insert(args.end(), argv.begin(), argv.end());
    started_ = true;
    // A client that starts the server would leave the server holding a
    // pipe for its output: it writes to the null device instead.
    return run(args, false).second == 0;
  }

  // What the pane shows, one line per row, trailing blanks dropped; with
  // `escapes` its colours as SGR sequences.
  std::string capture(const std::string& session, bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", session};
    if (escapes) args.push_back("-e");
    return tmux(args);
  }

  // "x y" of the pane's cursor (0-based).
  std::string cursor(const std::string& session) {
    std::string out = tmux({"display", "-p", "-t", session, "#{cursor_x} #{cursor_y}"});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string tmux(const std::vector<std::string>& args) { return run(args, true).first; }

  // Waits until the file holds a whole last line; its content, or "" after
  // the time limit.
  static std::string wait_for_file(const std::string& path, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream f(path);
      if (f) {
        std::stringstream s;
        s << f.rdbuf();
        if (!s.str().empty() && s.str().back() == '\n') return s.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

 private:
  std::pair<std::string, int> run(const std::vector<std::string>& args, bool capture) {
    std::vector<std::string> argv = {"tmux", "-L", name_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "TMUX_TMPDIR=", 12) != 0 && strncmp(*e, "TMUX=", 5) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("TMUX_TMPDIR=" + dir_);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {"", -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int r = posix_spawnp(&pid, "tmux", &actions, nullptr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    int status = -1;
    if (r == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return {out, r == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  std::string dir_;
  std::string name_;
  bool started_ = false;
};

}  // namespace ostrel::testing
