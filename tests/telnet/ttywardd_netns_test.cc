// ttywardd end to end, started as the launcher starts it: farlinkd under
// ostrelctl on the firewall hands each connection on port 23 to a fresh
// ttywardd (the drive root's bin/ttywardd.exe links to the built program).
// The Debian telnet client runs in a pty on the client host, telnetd (under
// socat, with a login stand-in) and small test servers on the server host.
// Every program of the test sees a resolver configuration that names only
// the loopback, so no name lookup leaves the test network.
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <mutex>

#include "lib/daemon/stats.h"
#include "tests/support/emulation.h"
#include "tests/netlab/proxy_lab.h"

namespace ostrel::proxytest {
namespace {

// Output read from a client so far; wait_for looks only past the last match.
class Screen {
 public:
  explicit Screen(int fd) : fd_(fd) {}
  // True when text arrives within ms; the search then goes on after it.
  bool wait_for(const std::string& text, int ms = 15000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = got_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0 || !read_some(left)) return false;
    }
  }
  // True when the other side ends within ms.
  bool ended(int ms = 15000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!eof_) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return false;
      read_some(left);
    }
    return true;
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  const std::string& all() const { return got_; }
  int fd() const { return fd_; }

 private:
  bool read_some(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, std::min(ms, 200)) != 1) return true;
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      eof_ = true;  // a pty master reads EIO once the client has gone
      return false;
    }
    got_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string got_;
  size_t mark_ = 0;
  bool eof_ = false;
};

// The Debian telnet client on a pty of its own, in the client host.
class TelnetClient : public Screen {
 public:
  TelnetClient(const std::string& ns, const std::string& to) : Screen(start(ns, to)) {}
  ~TelnetClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd());
  }

 private:
  int start(const std::string& ns, const std::string& to) {
    int master = -1;
    pid_ = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("TERM", "dumb", 1);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), "telnet", to.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return master;
  }
  pid_t pid_ = -1;
};

// A plain TCP connection from the client host.
class RawClient : public Screen {
 public:
  RawClient(const std::string& ns, const char* to) : Screen(connect_from_client(ns, to, 23)) {}
  ~RawClient() { close(fd()); }
};

// A server on the server host that greets (when given a greeting) and
// keeps everything it reads; urgent bytes are read at the mark and kept
// apart.
class RecordingServer {
 public:
  RecordingServer(const std::string& ns, int port, std::string greeting)
      : greeting_(std::move(greeting)), server_(ns, port, [this](int s) { serve(s); }) {}
  bool ok() const { return server_.ok(); }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::string urgent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return urgent_;
  }
  // Sends text on the newest connection.
  void say(const std::string& text) { send(current_, text.data(), text.size(), MSG_NOSIGNAL); }

 private:
  void serve(int s) {
    current_ = s;
    if (!greeting_.empty()) send(s, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (int rounds = 0; rounds < 100000; ++rounds) {
      pollfd p = {s, POLLIN | POLLPRI, 0};
      if (poll(&p, 1, 30000) != 1) break;
      if (p.revents & POLLPRI) {
        // Ordinary data up to the mark first, then the urgent byte.
        int at_mark = 0;
        while (ioctl(s, SIOCATMARK, &at_mark) == 0 && !at_mark) {
          ssize_t n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) break;
          std::lock_guard<std::mutex> lock(mutex_);
          data_.append(buffer, static_cast<size_t>(n));
        }
        char c;
        if (at_mark && recv(s, &c, 1, MSG_OOB) == 1) {
          std::lock_guard<std::mutex> lock(mutex_);
          urgent_ += c;
        }
        continue;
      }
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      data_.append(buffer, static_cast<size_t>(n));
    }
    close(s);
  }
  std::string greeting_;
  std::mutex mutex_;
  std::string data_, urgent_;
  std::atomic<int> current_{-1};
  TcpServer server_;
};

class Telnet : public ProxyLab {
 protected:
  // The resolver configuration names only the loopback, for this process
  // and everything it starts (a mount namespace of the test's own, made
  // before any thread or network namespace).
  static void SetUpTestSuite() {
    static bool private_resolver = false;
    if (!private_resolver) {
      ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
      ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      char tmpl[] = "/tmp/ostrel-telnet-etc-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      std::string etc = tmpl;
      std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
      std::ofstream(etc + "/hosts") << "127.0.0.1 localhost\n";
      for (const char* f : {"resolv.conf", "hosts"}) {
        ASSERT_EQ(mount((etc + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr), 0);
      }
      // The mounts keep the files; the directory is no longer needed.
      std::filesystem::remove_all(etc);
      private_resolver = true;
    }
    ProxyLab::SetUpTestSuite();
  }

  void SetUp() override {
    ProxyLab::SetUp();
    // Against the emulation build, the kernel service serves the test's root.
    ASSERT_TRUE(kernel_.start(root_));
    std::filesystem::create_directories(root_ + "/Velmor/Ostrel/bin");
    std::filesystem::create_symlink(bin("ttywardd"), root_ + "/Velmor/Ostrel/bin/ttywardd.exe");
    // The proxies' descriptor 2 is the client: sanitizer reports go to files.
    const char* asan = getenv("ASAN_OPTIONS");
    saved_asan_ = asan ? asan : "";
    setenv("ASAN_OPTIONS", (saved_asan_ + (asan ? ":" : "") + "log_path=" + root_ + "/sanitizer").c_str(), 1);
    setenv("UBSAN_OPTIONS", ("print_stacktrace=1:log_path=" + root_ + "/sanitizer").c_str(), 1);
  }
  void TearDown() override {
    stop();
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      if (entry.path().filename().string().rfind("sanitizer", 0) == 0) ADD_FAILURE() << testing::read_file(entry.path());
    }
    if (saved_asan_.empty())
      unsetenv("ASAN_OPTIONS");
    else
      setenv("ASAN_OPTIONS", saved_asan_.c_str(), 1);
    unsetenv("UBSAN_OPTIONS");
    unsetenv("OSTREL_TTYWARDD_TEST_TIMEOUTS");
    kernel_.stop();
    ProxyLab::TearDown();
  }

  // farlinkd (and the real control daemon when asked) under one controller;
  // returns once port 23 takes connections.
  void start_telnet(bool with_wardhub) {
    std::vector<std::string> argv = {bin("ostrelctl"), "run", "-n", "-k", "3000", bin("farlinkd")};
    if (with_wardhub) argv.insert(argv.end(), {"--", bin("wardhub")});
    ctl_ = testing::spawn_in_root(root_, argv, root_ + "/ctl.out", root_ + "/ctl.out");
    ASSERT_GT(ctl_, 0);
    if (with_wardhub) {
      ASSERT_TRUE(eventually([&] { return !wardhub_ask("Vprobe 192.0.2.99 x 198.51.100.99 y 70000001 1").empty(); },
                             20))
          << log();
    }
    // The probe comes from the loopback; its session ends at once.
    int probe = -1;
    ASSERT_TRUE(eventually([&] { return (probe = testing::connect_loopback(23)) >= 0; }, 20)) << log();
    close(probe);
  }

  // telnetd on the server host's port 23, one process per connection.
  std::unique_ptr<Background> start_telnetd() {
    auto telnetd = std::make_unique<Background>(
        NetLab::in(server(), {"socat", std::string("TCP-LISTEN:23,bind=") + SERVER_ADDR + ",reuseaddr,fork",
                              "EXEC:/usr/sbin/telnetd -h -E " + bin("telnet_login_standin") + ",nofork"}),
        root_ + "/socat.out");
    EXPECT_TRUE(eventually(
        [&] {
          int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a = address(SERVER_ADDR, 23);
          bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          close(s);
          return up;
        },
        10));
    return telnetd;
  }

  // The statistics lines of the client host's sessions.
  std::vector<std::string> stats_lines() {
    std::vector<std::string> out;
    for (const std::string& line : lines_with("121 Statistics: "))
      if (line.find("src=192.0.2.10/") != std::string::npos) out.push_back(line);
    return out;
  }
  std::string next_stats_line(size_t seen) {
    EXPECT_TRUE(eventually([&] { return stats_lines().size() > seen; }, 15)) << log();
    std::vector<std::string> lines = stats_lines();
    return lines.size() > seen ? lines[seen] : "";
  }

  void gateway_users() {
    write("gateway.cf", "192.0.2.0&8 allow 0 (telnet group=[staff] auth=[gwpasswd])\n");
    write("gwpasswd", "alice:dmoaFxAF.P/Ms:100:10:Alice (password secret)\n");
    write("gwgroup", "staff:Staff:10:alice\n");
  }

  std::string saved_asan_;
  testing::EmulationKernel kernel_;
};

const char IAC = static_cast<char>(255);

TEST_F(Telnet, DebianClientReachesTelnetdThroughTheHostDialog) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  auto telnetd = start_telnetd();
  write("gateway_motd", "Test firewall\nAuthorised use only\n");
  start_telnet(false);

  TelnetClient c(client(), FW_CLIENT_ADDR);
  ASSERT_TRUE(c.wait_for("Test firewall\r\nAuthorised use only\r\n")) << c.all();
  ASSERT_TRUE(c.wait_for("\r\nHostname: ")) << c.all();
  c.type("198.51.100.10\r");
  ASSERT_TRUE(c.wait_for("standin ready")) << c.all() << log();
  c.type("hello there\r");
  ASSERT_TRUE(c.wait_for("got hello there")) << c.all();
  c.type("exit\r");
  EXPECT_TRUE(c.ended()) << c.all();

  std::string line = next_stats_line(0);
  EXPECT_NE(line.find("proto=telnet"), std::string::npos) << line;
  EXPECT_NE(line.find(" sent="), std::string::npos) << line;
  EXPECT_NE(line.find(" rcvd="), std::string::npos) << line;
  EXPECT_NE(line.find("dst=198.51.100.10/23 "), std::string::npos) << line;
  // The rule query names the destination and the process as the id.
  std::vector<unsigned> ids = wardhub.ids("telnet");
  ASSERT_FALSE(ids.empty());
  EXPECT_NE(line.find(" id=" + stats_base62(ids.back()) + " "), std::string::npos) << line;
  bool asked = false;
  for (const std::string& l : wardhub.lines())
    if (l.rfind("Vtelnet 192.0.2.10@192.0.2.1 192.0.2.10 198.51.100.10 ", 0) == 0) asked = true;
  EXPECT_TRUE(asked) << ::testing::PrintToString(wardhub.lines());
}

TEST_F(Telnet, ServiceWordsPickPortAndMode) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  RecordingServer line_server(server(), 2525, "220 line server\r\n");
  ASSERT_TRUE(line_server.ok());
  start_telnet(false);

  {
    // An unknown word asks again; an explicit port gives the proxy's echo
    // back, and the server, which does not speak Telnet, never gets an
    // option.
    TelnetClient c(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(c.wait_for("Hostname: ")) << c.all();
    c.type("198.51.100.10 nosuch\r");
    ASSERT_TRUE(c.wait_for("\r\nService `nosuch' unknown\r\n\r\nHostname: ")) << c.all();
    c.type("198.51.100.10 2525\r");
    ASSERT_TRUE(c.wait_for("220 line server")) << c.all();
    c.type("mail from\r");
    ASSERT_TRUE(eventually([&] { return line_server.data().find("mail from") != std::string::npos; }, 10))
        << line_server.data();
    EXPECT_EQ(line_server.data().find(IAC), std::string::npos) << line_server.data();
    EXPECT_EQ(line_server.data().rfind("mail from", 0), 0u) << "no empty line first: " << line_server.data();
  }
  EXPECT_FALSE(wardhub.ids("telnet.2525").empty()) << ::testing::PrintToString(wardhub.lines());
  EXPECT_TRUE(eventually([&] { return stats_lines().size() == 1; }, 10));

  {
    // "-" asks for plain Telnet: the options go on to the server.
    TelnetClient c(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(c.wait_for("Hostname: ")) << c.all();
    size_t before = line_server.data().size();
    c.type("198.51.100.10 -2525\r");
    ASSERT_TRUE(c.wait_for("220 line server")) << c.all();
    ASSERT_TRUE(eventually([&] { return line_server.data().find(IAC, before) != std::string::npos; }, 10))
        << line_server.data();
  }
}

TEST_F(Telnet, LineEndsNeverGiveTheServerAnEmptyLine) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  RecordingServer line_server(server(), 2525, "220 line server\r\n");
  ASSERT_TRUE(line_server.ok());
  start_telnet(false);
  const struct {
    const char* id;
    std::string first;   // the host line's end ...
    std::string second;  // ... and what follows once the server greeted
  } cases[] = {
      {"cr-lf", "\r\n", "one\r\n"},
      {"cr-nul", std::string("\r\0", 2), "two\r\n"},
      {"cr-then-lf-later", "\r", "\nthree\r\n"},
      {"cr-then-nul-later", "\r", std::string("\0four\r\n", 7)},
      {"all-at-once", std::string("\r\0five\r\n", 8), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    size_t before = line_server.data().size();
    RawClient r(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(r.wait_for("Hostname: ")) << r.all();
    r.type("198.51.100.10 2525" + c.first);
    ASSERT_TRUE(r.wait_for("220 line server")) << r.all();
    if (!c.second.empty()) r.type(c.second);
    std::string word = c.second.empty() ? "five" : c.second.substr(c.second.find_first_not_of(std::string("\n\0", 2)));
    word = word.substr(0, word.find('\r'));
    ASSERT_TRUE(eventually([&] { return line_server.data().find(word + "\r\n", before) != std::string::npos; }, 10))
        << line_server.data();
    EXPECT_EQ(line_server.data().substr(before), word + "\r\n");
  }
}

TEST_F(Telnet, RefusedHostAndClosedPort) {
  FakeWardhub wardhub(std::map<std::string, std::string>{{"telnet", "NO"}});
  ASSERT_TRUE(wardhub.ok());
  start_telnet(false);
  {
    RawClient r(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(r.wait_for("Hostname: "));
    r.type("198.51.100.10\r\n");
    EXPECT_TRUE(r.wait_for("\r\nAccess Denied\r\n")) << r.all();
    EXPECT_TRUE(r.ended());
    std::string line = next_stats_line(0);
    EXPECT_NE(line.find("result=\"Access Denied\""), std::string::npos) << line;
  }
  {
    RawClient r(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(r.wait_for("Hostname: "));
    r.type("198.51.100.10 2526\r\n");
    EXPECT_TRUE(r.wait_for("Can't connect to host - Connection refused\r\n\r\n")) << r.all();
    EXPECT_TRUE(r.ended());
    std::string line = next_stats_line(1);
    EXPECT_NE(line.find("result=\"Unable to connect\""), std::string::npos) << line;
    EXPECT_EQ(lines_with("228 telnet.2526: can't connect to 198.51.100.10 port 2526 (Connection refused)").size(), 1u)
        << log();
  }
}

TEST_F(Telnet, MappedConnectionNeverSeesTheHostPrompt) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  auto telnetd = start_telnetd();
  // A second address of the firewall, mapped on to the server.
  ASSERT_EQ(run({"ip", "addr", "add", "192.0.2.2/24", "dev", "lab-c"}), 0);
  write("addrmap.cf", std::string("192.0.2.2/23 ") + SERVER_ADDR + "\n");
  start_telnet(false);
  {
    TelnetClient c(client(), "192.0.2.2");
    EXPECT_TRUE(c.wait_for("standin ready")) << c.all() << log();
    c.type("exit\r");
    EXPECT_TRUE(c.ended());
    EXPECT_EQ(c.all().find("Hostname"), std::string::npos) << c.all();
  }
  run({"ip", "addr", "del", "192.0.2.2/24", "dev", "lab-c"});
  std::string line = next_stats_line(0);
  EXPECT_NE(line.find("dst=198.51.100.10/23 "), std::string::npos) << line;
}

TEST_F(Telnet, IdleSessionAndSilentPromptTimeOut) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  RecordingServer line_server(server(), 2525, "220 line server\r\n");
  write("config.cf", "reverse_lookup = false\nttywardd.timeout = 3\n");
  setenv("OSTREL_TTYWARDD_TEST_TIMEOUTS", "4,1", 1);
  start_telnet(false);
  {
    RawClient r(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(r.wait_for("Hostname: "));
    r.type("198.51.100.10 2525\r\n");
    ASSERT_TRUE(r.wait_for("220 line server"));
    auto started = Clock::now();
    EXPECT_TRUE(r.wait_for("\r\nConnection idle time out.\r\n", 10000)) << r.all();
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_TRUE(r.ended());
  }
  {
    RawClient r(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(r.wait_for("Hostname: "));
    EXPECT_TRUE(r.wait_for("\r\nConnection timed out.\r\n", 10000)) << r.all();
    EXPECT_TRUE(r.ended());
  }
}

TEST_F(Telnet, SendSynchReachesTheServerAsUrgentData) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  RecordingServer server_side(server(), 2424, "ready\r\n");
  start_telnet(false);
  TelnetClient c(client(), FW_CLIENT_ADDR);
  ASSERT_TRUE(c.wait_for("Hostname: ")) << c.all();
  c.type("198.51.100.10 -2424\r");
  ASSERT_TRUE(c.wait_for("ready")) << c.all();
  c.type("a");
  ASSERT_TRUE(eventually([&] { return server_side.data().find('a') != std::string::npos; }, 10));
  c.type("\x1d");
  ASSERT_TRUE(c.wait_for("telnet> ")) << c.all();
  c.type("send synch\r");
  ASSERT_TRUE(eventually([&] { return !server_side.urgent().empty(); }, 10)) << server_side.data();
  // The client marks the IAC in front of the data mark as urgent; the data
  // mark follows in band.
  EXPECT_EQ(server_side.urgent(), std::string(1, IAC));
  c.type("b");
  ASSERT_TRUE(eventually([&] { return server_side.data().find('b') != std::string::npos; }, 10));
  std::string data = server_side.data();
  EXPECT_NE(data.find(std::string("a") + static_cast<char>(242) + "b"), std::string::npos)
      << ::testing::PrintToString(data);
  server_side.say("still here\r\n");
  EXPECT_TRUE(c.wait_for("still here")) << c.all();
}

TEST_F(Telnet, GatewayPasswordLogin) {
  gateway_users();
  auto telnetd = start_telnetd();
  start_telnet(true);
  {
    TelnetClient c(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(c.wait_for("Hostname: ")) << c.all();
    c.type("198.51.100.10\r");
    ASSERT_TRUE(c.wait_for("\r\nEnter Gateway Username: ")) << c.all() << log();
    c.type("alice\r");
    ASSERT_TRUE(c.wait_for("Enter Gateway Password: ")) << c.all();
    c.type("secret\r");
    ASSERT_TRUE(c.wait_for("standin ready")) << c.all() << log();
    c.type("exit\r");
    EXPECT_TRUE(c.ended());
    EXPECT_EQ(c.all().find("secret"), std::string::npos) << c.all();
    std::string line = next_stats_line(0);
    EXPECT_NE(line.find("user=alice "), std::string::npos) << line;
  }
  {
    TelnetClient c(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(c.wait_for("Hostname: ")) << c.all();
    c.type("198.51.100.10\r");
    ASSERT_TRUE(c.wait_for("Enter Gateway Username: ")) << c.all();
    c.type("alice\r");
    ASSERT_TRUE(c.wait_for("Enter Gateway Password: ")) << c.all();
    c.type("wrong\bng-guess\r");
    EXPECT_TRUE(c.wait_for("\r\nAccess Denied\r\n")) << c.all();
    EXPECT_TRUE(c.ended());
    EXPECT_EQ(c.all().find("ng-guess"), std::string::npos) << c.all();
    std::string line = next_stats_line(1);
    EXPECT_NE(line.find("result=\"Authentication Failed\""), std::string::npos) << line;
    EXPECT_EQ(lines_with("313 Warning: user alice from host 192.0.2.10 gave bad authentication information").size(),
              1u)
        << log();
  }
  {
    TelnetClient c(client(), FW_CLIENT_ADDR);
    ASSERT_TRUE(c.wait_for("Hostname: ")) << c.all();
    c.type("198.51.100.10\r");
    ASSERT_TRUE(c.wait_for("Enter Gateway Username: ")) << c.all();
    c.type("\x04");
    EXPECT_TRUE(c.wait_for("\r\nAccess Denied")) << c.all();
    EXPECT_TRUE(c.ended());
    std::string line = next_stats_line(2);
    EXPECT_NE(line.find("Access Denied"), std::string::npos) << line;
  }
  EXPECT_EQ(log().find("secret"), std::string::npos) << log();
  EXPECT_EQ(log().find("ng-guess"), std::string::npos) << log();
}

TEST_F(Telnet, OperatorEndsALiveSession) {
  gateway_users();
  auto telnetd = start_telnetd();
  start_telnet(true);
  TelnetClient c(client(), FW_CLIENT_ADDR);
  ASSERT_TRUE(c.wait_for("Hostname: ")) << c.all();
  c.type("198.51.100.10\r");
  ASSERT_TRUE(c.wait_for("Enter Gateway Username: ")) << c.all();
  c.type("alice\r");
  ASSERT_TRUE(c.wait_for("Enter Gateway Password: ")) << c.all();
  c.type("secret\r");
  ASSERT_TRUE(c.wait_for("standin ready")) << c.all() << log();

  std::string id;
  for (const std::string& line : wardhub_request("D")) {
    std::istringstream in(line.substr(1));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() >= 4 && f[0] == "telnet") id = f[3];
  }
  ASSERT_FALSE(id.empty()) << log();
  EXPECT_EQ(wardhub_ask("S " + id), "SOK");
  EXPECT_TRUE(c.ended(5000)) << c.all();
  std::string line = next_stats_line(0);
  EXPECT_EQ(line.substr(line.size() - std::string("(Killed by operator)").size()), "(Killed by operator)") << line;
}

}  // namespace
}  // namespace ostrel::proxytest
