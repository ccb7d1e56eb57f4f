// A two-unit lab for the configuration distribution: two firewall units as
// network namespaces joined by a veth pair,
//
//   unit-a 192.0.2.1 --- 192.0.2.2 unit-b (and 192.0.2.3, named by nobody)
//
// and, when asked, a third unit behind unit-b on a link of its own (host
// routes, no forwarding): unit-b 192.0.2.2 --- 192.0.2.4 unit-c.
//
// Each unit has its own host name (a UTS namespace around its programs), a
// hosts file naming both units (/etc/netns/<ns>/hosts, bound by
// "ip netns exec", with an nsswitch.conf that reads only files and an empty
// resolv.conf), its own drive root, and one ostrelctl that runs its
// daemons. A recorder on the unit's 127.0.0.1:421 notes each poke.
//
// The test process runs in a private network namespace (scripts/in-netns);
// the namespace names carry its process id and are removed at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/netlab/netlab.h"
#include "tests/support/emulation.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace ostrel::netlab {

constexpr const char* UNIT_A_ADDR = "192.0.2.1";
constexpr const char* UNIT_B_ADDR = "192.0.2.2";
constexpr const char* UNIT_B_STRAY_ADDR = "192.0.2.3";
constexpr const char* UNIT_C_ADDR = "192.0.2.4";

// Accepts on 127.0.0.1:421 of a namespace and records what each peer sends
// before it closes the connection.
class PokeRecorder {
 public:
  bool start(const std::string& ns) {
    s_ = NetLab::socket_in(ns, SOCK_STREAM);
    if (s_ < 0) return false;
    int on = 1;
    setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(421);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s_, 8) != 0) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  ~PokeRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (s_ >= 0) close(s_);
  }
  std::string seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{s_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(s_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[64];
      for (int i = 0; i < 50 && got.find('\n') == std::string::npos; i++) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      close(c);
      std::lock_guard<std::mutex> lock(mutex_);
      seen_ += got;
    }
  }
  int s_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string seen_;
};

class UnitLab {
 public:
  struct Unit {
    std::string host;  // "unit-a", "unit-b"
    std::string address;
    std::string ns;
    std::string root;
    // Against the emulation build, the kernel service of the unit's root.
    testing::EmulationKernel kernel;
    testing::Programs programs;
    PokeRecorder recorder;

    std::string path(const std::string& system_path) const { return root + system_path; }
    void file(const std::string& system_path, const std::string& text) const {
      std::filesystem::create_directories(std::filesystem::path(path(system_path)).parent_path());
      std::ofstream(path(system_path), std::ios::binary | std::ios::trunc) << text;
    }
    std::string read(const std::string& system_path) const { return testing::read_file(path(system_path)); }
    std::string log() const { return read("/Velmor/Ostrel/sg/logfile"); }
    // The log and what the controller wrote (for failure messages).
    std::string diag() const { return log() + read("/ctl.out") + read("/ctl.err"); }
    bool log_has(const std::string& piece) const { return log().find(piece) != std::string::npos; }
    size_t log_count(const std::string& piece) const {
      std::string text = log();
      size_t n = 0;
      for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
      return n;
    }
    bool wait_log(const std::string& piece, int ms = 30000) const {
      return testing::eventually([&] { return log_has(piece); }, ms, 20);
    }
    // Waits until the log has not grown for quiet_ms (at most ms in all).
    void wait_quiet(int quiet_ms = 1500, int ms = 30000) const {
      size_t size = log().size();
      auto changed = std::chrono::steady_clock::now();
      testing::eventually(
          [&] {
            size_t now = log().size();
            if (now != size) {
              size = now;
              changed = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(quiet_ms);
          },
          ms, 50);
    }

    // Starts one ostrelctl in the unit, under its host name, running the
    // programs (names of the build's bin directory, each with its
    // arguments, separated by "--"); env adds variables.
    pid_t start(const std::vector<std::string>& names, const std::vector<std::string>& env = {}) {
      std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/unshare", "-u", "/usr/bin/env"};
      for (const std::string& e : env) argv.push_back(e);
      argv.insert(argv.end(), {"/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", host, testing::test_bin("ostrelctl"),
                               "run", "-n", "-k", "3000"});
      for (const std::string& p : names) argv.push_back(p == "--" ? p : testing::test_bin(p.c_str()));
      return programs.start("ctl", argv);
    }
    void stop() { programs.stop_all(5000); }

    // Connects from the unit's own namespace to address:port; -1 on failure.
    int connect_to(const char* address, int port, const char* source = nullptr) const {
      int s = NetLab::socket_in(ns, SOCK_STREAM);
      if (s < 0) return -1;
      if (source != nullptr) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, source, &b.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
          close(s);
          return -1;
        }
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address, &a.sin_addr);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
      }
      return s;
    }
    // Sends text to 127.0.0.1:port in the unit and reads until the peer
    // closes or a line has come (line_only); "" when nothing answered.
    std::string exchange(int port, const std::string& text, bool line_only, int ms = 25000) const {
      int s = connect_to("127.0.0.1", port);
      if (s < 0) return "";
      if (!text.empty() && write(s, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(s);
        return "";
      }
      std::string got;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      char buf[4096];
      while (std::chrono::steady_clock::now() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (line_only && got.find('\n') != std::string::npos) break;
      }
      close(s);
      return got;
    }
  };

  explicit UnitLab(bool third_unit = false) {
    std::string prefix = "ostrel-" + std::to_string(getpid());
    a_.host = "unit-a";
    a_.address = UNIT_A_ADDR;
    a_.ns = prefix + "-unit-a";
    b_.host = "unit-b";
    b_.address = UNIT_B_ADDR;
    b_.ns = prefix + "-unit-b";
    ok_ = make_unit(a_) && make_unit(b_);
    std::string va = "ua" + std::to_string(getpid() % 100000), vb = "ub" + std::to_string(getpid() % 100000);
    ok_ = ok_ && run({"ip", "link", "add", va, "type", "veth", "peer", "name", vb}) == 0 &&
          run({"ip", "link", "set", va, "netns", a_.ns}) == 0 && run({"ip", "link", "set", vb, "netns", b_.ns}) == 0 &&
          run({"ip", "-n", a_.ns, "addr", "add", "192.0.2.1/24", "dev", va}) == 0 &&
          run({"ip", "-n", b_.ns, "addr", "add", "192.0.2.2/24", "dev", vb}) == 0 &&
          run({"ip", "-n", b_.ns, "addr", "add", "192.0.2.3/24", "dev", vb}) == 0 &&
          run({"ip", "-n", a_.ns, "link", "set", va, "up"}) == 0 &&
          run({"ip", "-n", b_.ns, "link", "set", vb, "up"}) == 0;
    ok_ = ok_ && a_.recorder.start(a_.ns) && b_.recorder.start(b_.ns);
    if (third_unit && ok_) {
      c_.host = "unit-c";
      c_.address = UNIT_C_ADDR;
      c_.ns = prefix + "-unit-c";
      std::string vb = "bc" + std::to_string(getpid() % 100000), vc = "cb" + std::to_string(getpid() % 100000);
      ok_ = make_unit(c_) && run({"ip", "link", "add", vb, "type", "veth", "peer", "name", vc}) == 0 &&
            run({"ip", "link", "set", vb, "netns", b_.ns}) == 0 && run({"ip", "link", "set", vc, "netns", c_.ns}) == 0 &&
            run({"ip", "-n", c_.ns, "addr", "add", "192.0.2.4/32", "dev", vc}) == 0 &&
            run({"ip", "-n", b_.ns, "link", "set", vb, "up"}) == 0 &&
            run({"ip", "-n", c_.ns, "link", "set", vc, "up"}) == 0 &&
            run({"ip", "-n", b_.ns, "route", "add", "192.0.2.4/32", "dev", vb, "src", "192.0.2.2"}) == 0 &&
            run({"ip", "-n", c_.ns, "route", "add", "192.0.2.2/32", "dev", vc}) == 0 && c_.recorder.start(c_.ns);
    }
  }
  ~UnitLab() {
    a_.stop();
    b_.stop();
    c_.stop();
    for (Unit* u : {&a_, &b_, &c_}) {
      u->kernel.stop();
      if (u->ns.empty()) continue;
      run({"ip", "netns", "delete", u->ns});
      std::error_code ignored;
      std::filesystem::remove_all("/etc/netns/" + u->ns, ignored);
      if (!u->root.empty()) std::filesystem::remove_all(u->root, ignored);
    }
  }
  UnitLab(const UnitLab&) = delete;
  UnitLab& operator=(const UnitLab&) = delete;

  bool ok() const { return ok_; }
  Unit& a() { return a_; }
  Unit& b() { return b_; }
  Unit& c() { return c_; }

 private:
  bool make_unit(Unit& u) {
    if (run({"ip", "netns", "add", u.ns}) != 0) return false;
    run({"ip", "-n", u.ns, "link", "set", "lo", "up"});
    std::string etc = "/etc/netns/" + u.ns;
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/hosts") << "127.0.0.1\tlocalhost\n"
                                  << UNIT_A_ADDR << "\tunit-a\n"
                                  << UNIT_B_ADDR << "\tunit-b\n"
                                  << UNIT_C_ADDR << "\tunit-c\n";
    std::ofstream(etc + "/nsswitch.conf") << "passwd: files\ngroup: files\nhosts: files\n";
    std::ofstream(etc + "/resolv.conf") << "";
    std::string tmpl = "/tmp/ostrel-" + u.host + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    u.root = tmpl;
    std::filesystem::create_directories(u.root + "/Velmor/Ostrel/sg");
    u.programs.set_root(u.root);
    ::testing::AssertionResult kernel = u.kernel.start(u.root);
    if (!kernel) ADD_FAILURE() << kernel.message();
    return static_cast<bool>(kernel);
  }

  bool ok_ = false;
  Unit a_, b_, c_;
};

}  // namespace ostrel::netlab
