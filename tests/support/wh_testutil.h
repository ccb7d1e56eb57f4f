// Helpers of the control daemon's in-process tests: a drive root with the
// configuration files and stand-in programs, the daemon's loop turned by the
// test, a clock the test moves, clients over real sockets on port 419, and
// the daemon's log lines captured.
#pragma once

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/daemon/config.h"
#include "platform/base/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fdpass.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "wardhub/conntable.h"
#include "wardhub/handlers.h"
#include "wardhub/server.h"
#include "wardhub/thresholds.h"
#include "wardhub/whlog.h"

namespace ostrel::whtest {

namespace fs = std::filesystem;

inline std::vector<std::string>& lines() {
  static std::vector<std::string> l;
  return l;
}
inline void capture(const char* line) { lines().push_back(line); }

inline bool logged(const std::string& text) {
  for (const std::string& l : lines()) {
    if (l == text) return true;
  }
  return false;
}
inline int count_prefix(const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines()) n += l.rfind(prefix, 0) == 0;
  return n;
}
inline std::string all_lines() {
  std::string s;
  for (const std::string& l : lines()) s += l + "\n";
  return s;
}

inline time_t& fake_now() {
  static time_t t = 0;
  return t;
}
inline time_t fake_clock() { return fake_now(); }

struct ExitCalled {
  int status;
};
inline void throw_exit(int status) { throw ExitCalled{status}; }

using testing::read_file;

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path + ".new");
    out << text;
  }
  chmod((path + ".new").c_str(), mode);
  fs::rename(path + ".new", path);
}

inline std::string des(const char* password, const char* salt) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  return crypt_r(password, salt, &data);
}

// A drive root of the test process.
class Root {
 public:
  Root() {
    char tmpl[] = "/tmp/wardhub_test.XXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("OSTREL_ROOT", path_.c_str(), 1);
    drive_root_reset();
    fs::create_directories(path_ + "/Velmor/Ostrel/sg");
    fs::create_directories(path_ + "/Velmor/Ostrel/bin");
  }
  ~Root() { fs::remove_all(path_); }
  std::string sg(const std::string& name) const { return path_ + "/Velmor/Ostrel/sg/" + name; }
  std::string bin(const std::string& name) const { return path_ + "/Velmor/Ostrel/bin/" + name; }
  void file(const std::string& name, const std::string& text) { write_file(sg(name), text); }
  // A stand-in program: a shell script under the drive root's bin directory.
  void program(const std::string& name, const std::string& script) {
    write_file(bin(name), "#!/bin/sh\n" + script, 0755);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline int connect_query_port() { return testing::connect_loopback(QUERY_PORT); }

// A query connection made by a process of another user: a child takes the
// user's ids, connects and hands its socket over. -1 on failure.
inline int connect_query_port_as(uid_t uid) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(pair[0]);
    int s = -1;
    if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) s = connect_query_port();
    _exit(testing::send_descriptor(pair[1], s) ? 0 : 1);
  }
  close(pair[1]);
  int fd = testing::receive_descriptor(pair[0]);
  close(pair[0]);
  waitpid(pid, nullptr, 0);
  return fd;
}

// Turns the daemon's loop until cond holds (bounded).
inline bool pump_until(const std::function<bool()>& cond, int turns = 1000) {
  for (int i = 0; i < turns; i++) {
    if (cond()) return true;
    wh_loop_once(20);
  }
  return cond();
}

// Sends a request and turns the loop until the answer is complete: up to
// its line feed, or for D up to "DEOF". "<closed>" when the daemon closed
// the connection first.
inline std::string ask(int s, const std::string& request, bool dump = false) {
  if (!request.empty()) {
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return "<send failed>";
      off += static_cast<size_t>(n);
      wh_loop_once(0);
    }
  }
  std::string got;
  bool closed = false;
  pump_until([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      break;
    }
    if (closed) return true;
    if (dump) return got.size() >= 5 && got.compare(got.size() - 5, 5, "DEOF\n") == 0;
    return !got.empty() && got.back() == '\n';
  });
  if (closed && got.empty()) return "<closed>";
  return got;
}

// The daemon's state reset around each test; the log goes to lines().
inline void reset_daemon() {
  wh_set_exit_hook(throw_exit);
  wh_log_set_sink(capture);
  wh_set_clock(fake_clock);
  fake_now() = 1000000;
  wh_server_reset();
  conntable_reset();
  handlers_reset();
  traceroute_reset();
  wh_settings() = WH_SETTINGS{};
  lines().clear();
}

inline bool eventually(const std::function<bool()>& cond, int ms = 10000) { return testing::eventually(cond, ms, 10); }

}  // namespace ostrel::whtest
