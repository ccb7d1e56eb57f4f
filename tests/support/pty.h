// Test support: a program, or a function in a child process, run on a
// pseudo-terminal that is its controlling terminal (its console), with what
// it writes there read back and what a user types sent to it.
//
// A program of the emulation build (one under OSTREL_EMULATION_BIN) draws
// its console as a screen through the console server, which only a
// terminal can read back: it runs in a tmux pane of its own instead, and
// its output is what the pane shows (history too, wrapped lines joined; 160
// columns, so that a console line of 80 and more stays one).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tmux.h"

extern char** environ;

namespace ostrel::testing {

class PtyProcess {
 public:
  PtyProcess() = default;
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  ~PtyProcess() {
    tmux_.reset();
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Runs argv[0] (a path) with the environment plus the given variables;
  // standard input is the terminal, or a pipe holding stdin_text when given.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             std::optional<std::string> stdin_text = std::nullopt) {
    if (emulation_program(argv)) {
      // tmux starts a pane's program with the terminal as its input.
      if (stdin_text) return false;
      tmux_ = std::make_unique<TmuxServer>();
      // The pane stays when the program ends, for its status and last words.
      return tmux_->start_session("p", argv, 160, 24, env, true);
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const std::string& v : env)
        replaced = replaced || strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
      if (!replaced) env_strings.emplace_back(*e);
    }
    for (const std::string& v : env) env_strings.push_back(v);
    std::vector<char*> args, envp;
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in_pipe[2] = {-1, -1};
    if (stdin_text) {
      if (pipe(in_pipe) != 0) return false;
      if (write(in_pipe[1], stdin_text->data(), stdin_text->size()) != static_cast<ssize_t>(stdin_text->size()))
        return false;
      close(in_pipe[1]);
    }
    bool ok = fork_on_pty([&] {
      if (in_pipe[0] >= 0) dup2(in_pipe[0], 0);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    });
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    return ok;
  }

  // Runs fn in a child on the terminal; the child ends with fn's result.
  bool start_function(const std::function<int()>& fn) {
    return fork_on_pty([&] { _exit(fn()); });
  }

  // Waits until the output (carriage returns removed) holds text after the
  // part already consumed by earlier expects; consumes up to its end.
  bool expect(const std::string& text, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = output_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !pump(left)) return false;
    }
  }

  // Types text at the terminal.
  void send(const std::string& text) {
    if (tmux_) {
      // A line end is the Enter key; the rest is typed literally.
      size_t at = 0;
      while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string chunk = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!chunk.empty()) tmux_->tmux({"send-keys", "-t", "p", "-l", chunk});
        if (nl == std::string::npos) break;
        tmux_->tmux({"send-keys", "-t", "p", "Enter"});
        at = nl + 1;
      }
      return;
    }
    ssize_t n = write(master_, text.data(), text.size());
    (void)n;
  }
  // Types text once the program has switched echo off (a password prompt).
  bool send_secret(const std::string& text, int ms = 10000) {
    if (tmux_) {
      // The console server holds the echo flag, not the terminal: a program
      // over the runtime turns echo off before it shows its prompt.
      send(text);
      return true;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    termios t;
    while (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO)) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(2000);
    }
    send(text);
    return true;
  }
  // Ends the input (Ctrl+D at the start of a line).
  // The terminal's local flags as the program left them (ECHO, ICANON, ISIG).
  tcflag_t local_flags() const {
    termios t{};
    tcgetattr(master_, &t);
    return t.c_lflag;
  }

  void send_eof() {
    if (tmux_) {
      tmux_->tmux({"send-keys", "-t", "p", "C-d"});
      return;
    }
    send(std::string(1, '\x04'));
  }

  // The exit status (128 + signal), after reading the rest of the output;
  // none when the process has not ended within ms.
  std::optional<int> wait(int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (tmux_) {
      // The pane's program: its status from tmux once tmux has it, else
      // from the ended process itself (tmux may be slow to collect it).
      std::string shown = tmux_->tmux({"display", "-p", "-t", "p", "#{pane_pid}"});
      pid_t program = atoi(shown.c_str());
      while (!status_) {
        std::string dead = tmux_->tmux({"display", "-p", "-t", "p", "#{pane_dead} #{pane_dead_status} #{pane_dead_signal}"});
        int is_dead = 0, code = -1, signal = 0;
        int n = sscanf(dead.c_str(), "%d %d %d", &is_dead, &code, &signal);
        if (is_dead == 1 && n >= 2) {
          status_ = n == 3 && signal > 0 ? 128 + signal : code;
          break;
        }
        if (auto ended = ended_status(program)) {
          status_ = ended;
          break;
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        usleep(20000);
      }
      pump(0);
      return status_;
    }
    while (!status_) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      pump(std::min(left, 20));
    }
    while (pump(0)) {
    }
    return status_;
  }

  // Everything the program wrote so far, carriage returns removed.
  const std::string& output() const { return output_; }
  // The part after the last expect.
  std::string rest() const { return output_.substr(consumed_); }
  pid_t pid() const { return pid_; }

 private:
  bool fork_on_pty(const std::function<void()>& child) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const char* name = ptsname(master_);
    if (!name) return false;
    std::string slave_name = name;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setsid();
      int slave = open(slave_name.c_str(), O_RDWR);  // the first terminal opened becomes the controlling one
      if (slave < 0) _exit(126);
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      child();
      _exit(127);
    }
    return true;
  }

  // The wait status of a process that has ended and is not yet collected
  // (its exit code, the last field of its stat line), as wait() gives it.
  static std::optional<int> ended_status(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return std::nullopt;
    char line[2048];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    const char* after = strrchr(line, ')');
    if (!after || after[1] != ' ' || after[2] != 'Z') return std::nullopt;
    const char* last = strrchr(line, ' ');
    int code = last ? atoi(last + 1) : 0;
    return WIFEXITED(code) ? WEXITSTATUS(code) : 128 + WTERMSIG(code);
  }

  static bool emulation_program(const std::vector<std::string>& argv) {
    const char* dir = getenv("OSTREL_EMULATION_BIN");
    return dir && *dir && !argv.empty() && argv[0].rfind(std::string(dir) + "/", 0) == 0;
  }

  // What the pane shows now, its history too, up to its last text or its
  // cursor (the cursor's row has no line end until the program moves on),
  // without tmux's note of an ended program; true when it changed.
  bool capture_pane() {
    std::string shown = tmux_->tmux({"display", "-p", "-t", "p", "#{history_size} #{cursor_y} #{pane_dead}", ";",
                                     "capture-pane", "-p", "-J", "-N", "-S", "-", "-E", "-", "-t", "p"});
    size_t first = shown.find('\n');
    int history = 0, cursor = 0, dead = 0;
    if (first == std::string::npos || sscanf(shown.c_str(), "%d %d %d", &history, &cursor, &dead) != 3) return false;
    std::vector<std::string> rows;
    for (size_t at = first + 1; at < shown.size();) {
      size_t nl = shown.find('\n', at);
      if (nl == std::string::npos) nl = shown.size();
      rows.push_back(shown.substr(at, nl - at));
      at = nl + 1;
    }
    if (dead) {
      while (!rows.empty() && (rows.back().empty() || rows.back().rfind("Pane is dead", 0) == 0)) rows.pop_back();
    }
    size_t keep = dead ? rows.size() : std::min(rows.size(), static_cast<size_t>(history + cursor + 1));
    while (keep > 0 && rows[keep - 1].empty() && (dead || keep - 1 != static_cast<size_t>(history + cursor))) --keep;
    std::string text;
    for (size_t i = 0; i < keep; i++) {
      text += rows[i];
      if (dead || i != static_cast<size_t>(history + cursor)) text += '\n';
    }
    bool changed = text != output_;
    output_ = text;
    return changed;
  }

  // Reads what is there within ms; false when nothing more can come.
  bool pump(int ms) {
    if (tmux_) {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      do {
        if (capture_pane()) return true;
        if (ms > 0) usleep(20000);
      } while (std::chrono::steady_clock::now() < end);
      return ms > 0;
    }
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0) return errno == EINTR;
    if (r == 0) return ms > 0;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the terminal's other side is closed
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != '\r') output_ += buf[i];
    return true;
  }

  std::unique_ptr<TmuxServer> tmux_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace ostrel::testing
