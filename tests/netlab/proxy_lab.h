// Harness of the proxies' end-to-end tests: the three-host network of
// tests/netlab, a drive root of the test's own with its configuration
// files, the firewall's daemons started under ostrelctl, a scripted control
// daemon, and small client and server helpers in the host namespaces.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/netlab/fake_wardhub.h"
#include "tests/netlab/netlab.h"
#include "tests/support/process.h"

extern char** environ;

namespace ostrel::proxytest {

using namespace ostrel::netlab;
using Clock = std::chrono::steady_clock;

inline std::string bin(const char* name) { return testing::test_bin(name); }

inline bool eventually(const std::function<bool()>& done, int seconds) {
  return testing::eventually(done, seconds * 1000, 50);
}

inline sockaddr_in address(const char* dotted, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// A TCP connection from the client host to an address; -1 when refused.
inline int connect_from_client(const std::string& ns, const char* to, int port) {
  int s = NetLab::socket_in(ns, SOCK_STREAM);
  sockaddr_in a = address(to, port);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// Reads until the peer closes or nothing arrives for `seconds`.
inline std::string read_until_close(int s, int seconds = 10, size_t limit = 1 << 24) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) break;
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// True when the peer closed the connection within the time.
inline bool closed_within(int s, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  char buffer[4096];
  while (Clock::now() < end) {
    pollfd p = {s, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) return true;
  }
  return false;
}

// A TCP server on the server host (at SERVER_ADDR or another of its
// addresses): each connection is handed to `serve` on a thread of its own.
class TcpServer {
 public:
  TcpServer(const std::string& ns, int port, std::function<void(int)> serve, const char* at = SERVER_ADDR)
      : serve_(std::move(serve)) {
    listener_ = NetLab::socket_in(ns, SOCK_STREAM);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = address(at, port);
    ok_ = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(listener_, 128) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~TcpServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : workers_) t.join();
    close(listener_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

  // Echoes everything until the peer's end of input, then closes.
  static void echo(int s) {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(s, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = send(s, buffer + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          close(s);
          return;
        }
        off += w;
      }
    }
    close(s);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int s = accept(listener_, nullptr, nullptr);
      if (s < 0) continue;
      ++accepted_;
      workers_.emplace_back([this, s] { serve_(s); });
    }
  }
  int listener_ = -1;
  bool ok_ = false;
  std::function<void(int)> serve_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

// A UDP server on the server host that answers each datagram with the same
// bytes, after a delay, to the address it came from; it records the
// sources it saw.
class UdpEcho {
 public:
  UdpEcho(const std::string& ns, int port, int delay_ms = 0) : delay_ms_(delay_ms) {
    sock_ = NetLab::socket_in(ns, SOCK_DGRAM);
    int size = 1 << 20;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a = address(SERVER_ADDR, port);
    ok_ = sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  bool ok() const { return ok_; }
  std::vector<sockaddr_in> sources() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_;
  }

 private:
  void run() {
    static thread_local char buffer[70000];
    while (!stop_) {
      pollfd p = {sock_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(sock_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sources_.push_back(from);
      }
      std::string data(buffer, static_cast<size_t>(n));
      if (delay_ms_ > 0) {
        // Answer later, in the background, so that datagrams interleave.
        std::thread([this, data, from] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
          sendto(sock_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }).detach();
      } else {
        sendto(sock_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_ + 50));
  }
  int sock_ = -1;
  int delay_ms_;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<sockaddr_in> sources_;
};

// A program running in a namespace until the end of the test.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// A UDP socket of the client host bound to an address and port (0: any).
inline int udp_client(const std::string& ns, const char* from = CLIENT_ADDR, int port = 0) {
  int s = NetLab::socket_in(ns, SOCK_DGRAM);
  sockaddr_in a = address(from, port);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends a datagram and waits for one answer (empty on none); the answer's
// source goes to *from when given.
inline std::string exchange(int s, const char* to, int port, const std::string& data, int ms = 5000,
                            sockaddr_in* from = nullptr) {
  sockaddr_in a = address(to, port);
  if (!data.empty()) sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return "";
  static thread_local char buffer[70000];
  sockaddr_in source{};
  socklen_t length = sizeof source;
  ssize_t n = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
  if (from) *from = source;
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// One request line to the control daemon on 127.0.0.1 port 419; the answer
// lines up to the first one that ends the answer ("DEOF" for a dump).
inline std::vector<std::string> wardhub_request(const std::string& line) {
  std::vector<std::string> out;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = address("127.0.0.1", 419);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return out;
  }
  std::string request = line + "\n";
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  char buffer[4096];
  for (int i = 0; i < 1000; ++i) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (line != "D" && text.find('\n') != std::string::npos) break;
    if (line == "D" && text.find("DEOF") != std::string::npos) break;
  }
  close(s);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
inline std::string wardhub_ask(const std::string& line) {
  std::vector<std::string> lines = wardhub_request(line);
  return lines.empty() ? "" : lines[0];
}

// The network (shared by the tests of one binary) and, per test, a drive
// root with the firewall's daemons.
class ProxyLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = new NetLab();
    ASSERT_TRUE(lab_->ok()) << "cannot build the test network";
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-proxies-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/Velmor/Ostrel/sg");
    // No name lookups leave the test network.
    write("config.cf", "reverse_lookup = false\n");
  }
  void TearDown() override {
    stop();
    // The daemons' own reports of memory errors and undefined behaviour
    // land in the controller's output.
    std::ifstream in(root_ + "/ctl.out");
    std::stringstream out;
    out << in.rdbuf();
    EXPECT_EQ(out.str().find("AddressSanitizer"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("runtime error:"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("LeakSanitizer"), std::string::npos) << out.str().substr(0, 4000);
    if (HasFailure()) {
      fprintf(stderr, "log kept in %s\n", root_.c_str());
      return;
    }
    // A controller that is still ending may write its status file into the
    // tree while it goes: removed again until nothing comes back.
    std::error_code ec;
    for (int i = 0; i < 50; ++i) {
      std::filesystem::remove_all(root_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(ec) << root_ << ": " << ec.message();
  }

  void write(const std::string& name, const std::string& text) {
    std::string path = root_ + "/Velmor/Ostrel/sg/" + name, temp = path + ".new";
    std::ofstream(temp) << text;
    std::filesystem::rename(temp, path);
  }
  std::string log() const { return testing::read_file(root_ + "/Velmor/Ostrel/sg/logfile"); }
  std::vector<std::string> lines_with(const std::string& text) const { return testing::lines_with(log(), text); }

  // Starts the named programs under one controller and waits until each
  // has logged its listening line.
  void start(const std::vector<std::string>& programs) {
    std::vector<std::vector<std::string>> commands;
    for (const std::string& p : programs) commands.push_back({p});
    start_commands(commands);
  }
  // The same with arguments: each command is a program name and its
  // arguments.
  void start_commands(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::string> programs;
    std::vector<std::string> argv = {bin("ostrelctl"), "run", "-n", "-k", "3000"};
    for (size_t i = 0; i < commands.size(); ++i) {
      if (i) argv.push_back("--");
      argv.push_back(bin(commands[i][0].c_str()));
      argv.insert(argv.end(), commands[i].begin() + 1, commands[i].end());
      programs.push_back(commands[i][0]);
      // The real control daemon gets its rules from the configuration server.
      if (commands[i][0] == "wardhub") argv.insert(argv.end(), {"--", bin("rulekeeper")});
    }
    // The controller's output and error, and so the daemons', go to ctl.out.
    ctl_ = testing::spawn_in_root(root_, argv, root_ + "/ctl.out", root_ + "/ctl.out");
    ASSERT_GT(ctl_, 0);
    for (const std::string& p : programs) {
      if (p == "wardhub") {
        ASSERT_TRUE(eventually([&] { return listening("rulekeeper") > 0; }, 20)) << log();
        ASSERT_TRUE(eventually([&] { return !lines_with(" wardhub[").empty(); }, 20)) << log();
        ASSERT_TRUE(eventually([&] { return !wardhub_ask("Vprobe 192.0.2.99 x 198.51.100.99 y 70000001 1").empty(); },
                               20));
        settle_rereads();
      } else {
        ASSERT_TRUE(eventually([&] { return listening(p) > 0; }, 20)) << log();
      }
    }
  }
  // The rule keeper pokes the control daemon once at its start, and the
  // re-read that brings empties the proxies' rule caches: the start waits
  // for that re-read to end, so that tests count queries and re-reads from
  // a quiet start (if the poke found the daemon not yet listening there is
  // none, and the wait ends after a few seconds). The number of re-reads
  // so far.
  size_t settle_rereads() const {
    size_t done = 0;
    eventually(
        [&] {
          size_t begun = lines_with("109 re-reading gwpasswd configuration file").size();
          done = lines_with("104 re-read of new config file successful").size() +
                 lines_with("405 re-read of ").size();
          return begun > 0 && begun == done;
        },
        5);
    return done;
  }
  // Number of "122" listening lines the program has logged.
  int listening(const std::string& program) const {
    int n = 0;
    for (const std::string& line : lines_with("122 Daemon listening on port(s): "))
      if (line.find(" " + program + "[") != std::string::npos) ++n;
    return n;
  }
  void stop() {
    if (ctl_ <= 0) return;
    kill(ctl_, SIGTERM);
    waitpid(ctl_, nullptr, 0);
    ctl_ = -1;
  }

  const std::string& client() const { return lab_->client(); }
  const std::string& server() const { return lab_->server(); }

  static NetLab* lab_;
  std::string root_;
  pid_t ctl_ = -1;
};

inline NetLab* ProxyLab::lab_ = nullptr;

// Sends a control command to the control server of the process that owns
// a connection id (its port is the id's upper 16 bits); the reply line.
inline std::string control(unsigned id, const std::string& command) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = address("127.0.0.1", static_cast<int>(id >> 16));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return "";
  }
  std::string line = command + "\r\n";
  send(s, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char c;
  pollfd p = {s, POLLIN, 0};
  while (poll(&p, 1, 5000) > 0 && read(s, &c, 1) == 1 && c != '\n') reply += c;
  close(s);
  return reply;
}

// The same command sent by a process of another local user.
inline std::string control_as(uid_t uid, unsigned id, const std::string& command) {
  int out[2];
  if (pipe(out) != 0) return "<no pipe>";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    std::string reply = control(id, command);
    _exit(write(out[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string reply;
  char buf[256];
  for (ssize_t n; pid > 0 && (n = read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? reply : "<failed>";
}

}  // namespace ostrel::proxytest
