// The remote-management lab: this test process is the unit (host name
// unit.test, 192.0.2.1, through scripts/in-hostns and testdata/hosts), and a
// console network namespace joined to it by a veth pair holds 192.0.2.2
// (listed in the unit's skerrowkeys, named console2.test) and 192.0.2.3
// (not listed, no name). Daemons run under ostrelctl in a drive root of the
// test's own; consoles speak through rmclient or a raw session built here
// from the stream library.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "remote/record.h"
#include "tests/netlab/netlab.h"
#include "tests/support/drive_root.h"
#include "tests/support/emulation.h"
#include "tests/support/files.h"
#include "tests/support/keys.h"
#include "tests/support/process.h"

extern char** environ;

namespace ostrel::rmlab {

constexpr const char* UNIT = "192.0.2.1";
constexpr const char* LISTED = "192.0.2.2";
constexpr const char* UNLISTED = "192.0.2.3";
constexpr const char* PHRASE = "console pass phrase";

using testing::read_file;
using testing::test_bin;

// The console namespace; removed at the end.
class ConsoleNet {
 public:
  ConsoleNet() {
    ns_ = "ostrel-rm-" + std::to_string(getpid());
    ok_ = netlab::run({"ip", "netns", "add", ns_}) == 0;
    ok_ = ok_ && netlab::run({"ip", "link", "add", "rmu0", "type", "veth", "peer", "name", "rmc0"}) == 0 &&
          netlab::run({"ip", "link", "set", "rmc0", "netns", ns_}) == 0 &&
          netlab::run({"ip", "-n", ns_, "link", "set", "lo", "up"}) == 0 &&
          netlab::run({"ip", "-n", ns_, "addr", "add", "192.0.2.2/24", "dev", "rmc0"}) == 0 &&
          netlab::run({"ip", "-n", ns_, "addr", "add", "192.0.2.3/24", "dev", "rmc0"}) == 0 &&
          netlab::run({"ip", "-n", ns_, "link", "set", "rmc0", "up"}) == 0 &&
          netlab::run({"ip", "addr", "add", "192.0.2.1/24", "dev", "rmu0"}) == 0 &&
          netlab::run({"ip", "link", "set", "rmu0", "up"}) == 0;
  }
  ~ConsoleNet() { netlab::run({"ip", "netns", "delete", ns_}); }
  bool ok() const { return ok_; }
  const std::string& ns() const { return ns_; }

 private:
  std::string ns_;
  bool ok_ = false;
};

// A console connection from the given address that speaks records directly.
class Raw {
 public:
  ~Raw() { end(); }
  // Connects and reads the greeting (keyed with phrase); false when the
  // connection failed.
  bool open(const std::string& ns, const char* source, int port, const char* phrase = PHRASE) {
    enc_reset();
    s_ = netlab::NetLab::socket_in(ns, SOCK_STREAM);
    if (s_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, UNIT, &a.sin_addr);
    if (connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    rm_session_clear(&keys_);
    keys_.sock = s_;
    char buf[65] = {0};
    strncpy(buf, phrase, 64);
    rm_session_keys(&keys_, buf, sizeof buf);
    return true;
  }
  // The next record ("" at end of stream or after 10 s).
  std::string record() {
    unsigned char buf[8192];
    int n = enc_read(s_, buf, sizeof buf, &keys_.read_schedule, &keys_.read_iv, 10000);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : "";
  }
  // Reads the greeting and adopts its challenge; the greeting.
  std::string greet() {
    std::string g = record();
    if (g.size() >= 20) memcpy(keys_.challenge, g.data() + 16, 4);
    return g;
  }
  void send_record(const std::string& record) {
    enc_write(s_, record.data(), static_cast<int>(record.size()), &keys_.write_schedule, &keys_.write_iv, 10000);
  }
  std::string request(char letter, const std::string& payload) {
    std::vector<unsigned char> rec(RM_REQUEST_MIN + payload.size());
    rm_build_request(rec.data(), rec.size(), keys_.challenge, letter, payload.data(), payload.size());
    return std::string(reinterpret_cast<char*>(rec.data()), rec.size());
  }
  // One request and its reply's "result/wire-code" ("closed" when the
  // session ended instead).
  std::string ask(char letter, const std::string& payload = "") {
    send_record(request(letter, payload));
    last_ = record();
    if (last_.size() < RM_REPLY_HEAD) return "closed";
    return std::to_string(number(20)) + "/" + std::to_string(number(32));
  }
  int number(size_t at) const { return rm_get_number(reinterpret_cast<const unsigned char*>(last_.data()) + at); }
  const std::string& last() const { return last_; }
  std::string data() const { return last_.size() > RM_REPLY_HEAD ? last_.substr(RM_REPLY_HEAD) : ""; }
  // True when the server closed without sending anything more.
  bool closed() {
    char c;
    timeval tv{10, 0};
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return recv(s_, &c, 1, 0) == 0;
  }
  void end() {
    if (s_ >= 0) close(s_);
    s_ = -1;
    enc_reset();
  }
  int sock() const { return s_; }

 private:
  int s_ = -1;
  RM_SESSION keys_;
  std::string last_;
};

inline std::string num(int v) {
  unsigned char f[RM_NUMBER];
  rm_put_number(f, v);
  return std::string(reinterpret_cast<char*>(f), RM_NUMBER);
}

// The unit: a drive root with skerrowkeys naming the listed console, the
// console's own root, and programs started there.
class Unit {
 public:
  bool make(const std::string& prefix) {
    if (!root_.make(prefix)) return false;
    programs_.set_root(root_.path());
    console_root_ = root_.path() + "/console";
    std::filesystem::create_directories(console_root_ + "/Velmor/Ostrel/sg");
    file("/Velmor/Ostrel/sg/skerrowkeys",
         std::string(LISTED) + ":" + testing::encode_key(PHRASE, "unit.test", UNIT) + ":\n");
    std::ofstream(root_.path() + "/phrase") << PHRASE << "\n";
    std::ofstream(root_.path() + "/wrong-phrase") << "not the phrase" << "\n";
    return true;
  }
  void file(const std::string& system_path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_.path() + system_path).parent_path());
    std::ofstream(root_.path() + system_path, std::ios::binary) << text;
  }
  std::string path(const std::string& system_path) const { return root_.path() + system_path; }
  std::string log() const { return read_file(path("/Velmor/Ostrel/sg/logfile")); }
  std::string console_log() const { return read_file(console_root_ + "/Velmor/Ostrel/sg/logfile"); }
  bool log_has(const std::string& piece) const { return log().find(piece) != std::string::npos; }
  bool wait_log(const std::string& piece) const {
    return testing::eventually([&] { return log_has(piece); }, 20000);
  }

  // Starts programs under ostrelctl (argv lists separated by "--").
  pid_t start_controlled(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    argv.insert(argv.begin(), {test_bin("ostrelctl"), "run", "-n", "-k", "3000"});
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    pid_t pid = programs_.start("ctl", argv);
    for (const std::string& e : env) unsetenv(e.substr(0, e.find('=')).c_str());
    return pid;
  }
  pid_t start(const std::string& name, std::vector<std::string> argv) { return programs_.start(name, argv); }
  std::optional<int> wait_exit(pid_t pid, int ms) { return programs_.wait_exit(pid, ms); }
  void stop() { programs_.stop_all(5000); }

  // Runs rmclient in the console namespace with the script on its input;
  // its output.
  std::string client(const std::string& ns, int port, const std::string& script, const char* phrase_file = "phrase") {
    std::string in = root_.path() + "/script", out = root_.path() + "/client.out";
    std::ofstream(in) << script;
    std::vector<std::string> argv{"ip", "netns", "exec", ns, test_bin("rmclient"), UNIT, std::to_string(port),
                                  root_.path() + "/" + phrase_file};
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "OSTREL_ROOT=", 12) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("OSTREL_ROOT=" + console_root_);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return "(spawn failed)";
    int status = 0;
    waitpid(pid, &status, 0);
    return read_file(out);
  }

  const std::string& root() const { return root_.path(); }
  // Against the emulation build, the kernel service serves the unit's root.
  ::testing::AssertionResult start_kernel() { return kernel_.start(root_.path()); }

 private:
  testing::DriveRoot root_;
  std::string console_root_;
  // Ended after the programs.
  testing::EmulationKernel kernel_;
  testing::Programs programs_;
};

// A test on the unit: the console namespace lives for the whole suite,
// each test gets a fresh unit drive root (named after the daemon under
// test) holding the configuration file every daemon reads, and the programs
// it started are stopped at its end.
class UnitTest : public ::testing::Test {
 protected:
  explicit UnitTest(const char* prefix) : prefix_(prefix) {}
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    net_ = new ConsoleNet;
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    ASSERT_STREQ(host, "unit.test") << "run through scripts/in-hostns";
    ASSERT_TRUE(net_->ok());
    ASSERT_TRUE(unit_.make(prefix_));
    ASSERT_TRUE(unit_.start_kernel());
    unit_.file("/Velmor/Ostrel/sg/config.cf", "# test unit\n");
  }
  void TearDown() override { unit_.stop(); }

  static inline ConsoleNet* net_ = nullptr;
  Unit unit_;

 private:
  const char* prefix_;
};

}  // namespace ostrel::rmlab
