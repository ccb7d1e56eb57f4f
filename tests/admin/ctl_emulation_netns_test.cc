// "ostrelctl run" with a daemon of bin/zan/ (built over the runtime): the
// controller starts the kernel service zankeeper before it and stops it
// after, or uses one that serves already and leaves it running; a kernel
// service that cannot start starts nothing. A daemon killed with SIGKILL
// leaves the runtime's process table (the service cleans up after it) and
// comes back through the controller's restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/rpc.h"
#include "platform/system/registry.h"
#include "platform/system/service.h"
#include "tests/support/emulation.h"
#include "tests/support/process.h"
#include "tests/support/wh_testutil.h"
#include "tests/support/zankeeper.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using whtest::eventually;
using whtest::read_file;

constexpr const char* kKernel = "Zantrix Kernel";
// The service's event for a process that ended without deregistering:
// its slot and pid.
constexpr unsigned kEventCleanedUp = 0x400007D2;

std::string host_bin(const std::string& name) {
  const char* dir = getenv("OSTREL_BIN");
  return std::string(dir ? dir : ".") + "/" + name;
}

class CtlEmulation : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<whtest::Root>();
    programs_.set_root(root_->path());
    root_->file("gateway.cf", "<> allow (telnet noauth)\n");
    root_->file("config.cf", "farlinkd = off\n");
    root_->program("vpn.exe", "exit 0\n");
    // The stand-in's first line is resolved on the runtime's drive.
    fs::create_directories(root_->path() + "/bin");
    fs::create_symlink("/bin/sh", root_->path() + "/bin/sh");
    ASSERT_TRUE(testing::set_zankeeper_log_level(3));
  }
  void TearDown() override {
    programs_.stop_all(5000);
    kernel_.stop();
    // A service a failed test left running goes with it.
    ServiceRecord r;
    if (service_table_read(kKernel, &r) && r.status.dwCurrentState != SERVICE_STOPPED && r.pid > 0)
      kill(r.pid, SIGKILL);
  }
  std::string out(const std::string& name) { return read_file(root_->path() + "/" + name); }
  pid_t run_controller(std::vector<std::string> programs, const std::string& ctl = host_bin("ostrelctl")) {
    std::vector<std::string> argv = {ctl, "run", "-n", "-k", "3000"};
    argv.insert(argv.end(), programs.begin(), programs.end());
    return programs_.start("ctl", argv);
  }
  static bool answers() { return query("Gnobody\n") == "GOK *ALL*"; }
  static std::string query(const std::string& request) {
    int s = whtest::connect_query_port();
    if (s < 0) return "";
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char c;
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got.size() < 4096 && recv(s, &c, 1, 0) == 1 && c != '\n') got += c;
    close(s);
    return got;
  }
  // The pids of the runtime's process table, as "zanipc ptab" lists them.
  std::vector<pid_t> ptab() {
    pid_t p = programs_.start("ptab", {host_bin("zanipc"), "ptab"});
    if (programs_.wait_exit(p, 20000) != std::optional<int>(0)) return {};
    std::istringstream words(out("ptab.out"));
    std::string word;
    std::vector<pid_t> pids;
    words >> word;  // "ok"
    while (words >> word) pids.push_back(std::stoi(word.substr(word.find(':') + 1)));
    return pids;
  }
  static bool listed(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  }
  // wardhub's pid in the controller's status file while it runs, else 0.
  pid_t wardhub_pid() {
    std::istringstream lines(out("ostrelctl.status"));
    std::string name, state;
    long pid = 0;
    long long started = 0;
    int restarts = 0;
    while (lines >> name >> pid >> started >> restarts >> state) {
      if (name == "wardhub" && state == "running") return static_cast<pid_t>(pid);
      std::getline(lines, name);
    }
    return 0;
  }
  bool serves() {
    RPC_BINDING_HANDLE b = nullptr;
    if (RpcBindingFromStringBindingA("ncalrpc:[Zantrix Kernel]", &b) != RPC_S_OK) return false;
    bool ok = RpcMgmtIsServerListening(b) == RPC_S_OK;
    RpcBindingFree(&b);
    return ok;
  }
  void stop_controller(pid_t ctl) {
    pid_t stop = programs_.start("stop", {host_bin("ostrelctl"), "stop"});
    EXPECT_EQ(programs_.wait_exit(stop, 10000), std::optional<int>(0)) << out("stop.err");
    EXPECT_TRUE(programs_.wait_exit(ctl, 20000).has_value()) << out("ctl.err");
  }

  std::unique_ptr<whtest::Root> root_;
  testing::Programs programs_;
  testing::EmulationKernel kernel_;
};

TEST_F(CtlEmulation, StartsTheKernelServiceRestartsAKilledDaemonAndStopsTheService) {
  pid_t ctl = run_controller({host_bin("zan/wardhub")});
  ASSERT_GT(ctl, 0);
  ASSERT_TRUE(eventually([&] { return answers(); }, 30000)) << out("ctl.err");
  ServiceRecord r;
  ASSERT_TRUE(service_table_read(kKernel, &r));
  EXPECT_EQ(r.status.dwCurrentState, SERVICE_RUNNING);
  pid_t keeper = r.pid;
  EXPECT_NE(out("ctl.err").find("started zankeeper, the kernel service (pid " + std::to_string(keeper) + ")"),
            std::string::npos)
      << out("ctl.err");
  // The controller installed the service first: its key holds the limits,
  // so the start logged no missing key.
  HKEY key = nullptr;
  DWORD semmni = 0, bytes = sizeof semmni;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Pellfax\\Zantrix\\Zantrix Kernel", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key, "Semaphore Identifiers", nullptr, nullptr, reinterpret_cast<BYTE*>(&semmni), &bytes),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(semmni, 10u);
  EXPECT_TRUE(testing::zankeeper_events(0xC0000FCD).empty());

  // Its select threads found their semaphores in place at its start.
  EXPECT_TRUE(testing::source_events("Zantrix DLL", 0xC0000FD8).empty());

  // The table lists the service and the daemon.
  pid_t first = wardhub_pid();
  ASSERT_GT(first, 0);
  // Detached: a session of its own, no terminal, no console server.
  EXPECT_EQ(getsid(first), first);
  std::vector<pid_t> pids = ptab();
  EXPECT_TRUE(listed(pids, keeper)) << out("ptab.out");
  EXPECT_TRUE(listed(pids, first)) << out("ptab.out");

  // Killed, it is cleaned up after and started again.
  kill(first, SIGKILL);
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : testing::zankeeper_events(kEventCleanedUp))
      if (e.size() == 2 && e[1] == std::to_string(first)) return true;
    return false;
  }, 10000));
  pid_t second = 0;
  ASSERT_TRUE(eventually([&] { return (second = wardhub_pid()) > 0 && second != first; }, 10000)) << out("ctl.err");
  ASSERT_TRUE(eventually([&] { return answers(); }, 30000)) << out("ctl.err");
  pids = ptab();
  EXPECT_FALSE(listed(pids, first)) << out("ptab.out");
  EXPECT_TRUE(listed(pids, second)) << out("ptab.out");

  // The stop ends the daemon, then the service.
  stop_controller(ctl);
  EXPECT_NE(out("ctl.err").find("zankeeper (pid " + std::to_string(keeper) + ") stopped"), std::string::npos)
      << out("ctl.err");
  ASSERT_TRUE(service_table_read(kKernel, &r));
  EXPECT_EQ(r.status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(serves());
}

TEST_F(CtlEmulation, AServingKernelServiceIsUsedAndLeftRunning) {
  ASSERT_TRUE(kernel_.start(root_->path()));
  pid_t ctl = run_controller({host_bin("zan/wardhub")});
  ASSERT_GT(ctl, 0);
  ASSERT_TRUE(eventually([&] { return answers(); }, 30000)) << out("ctl.err");
  stop_controller(ctl);
  EXPECT_NE(out("ctl.err").find("a kernel service serves " + root_->path() + " already"), std::string::npos)
      << out("ctl.err");
  EXPECT_EQ(out("ctl.err").find("zankeeper"), std::string::npos) << out("ctl.err");
  EXPECT_TRUE(serves());
  ServiceRecord r;
  EXPECT_FALSE(service_table_read(kKernel, &r));
}

TEST_F(CtlEmulation, AKernelServiceThatDoesNotStartStartsNothing) {
  // A copy of the controller whose folder has a kernel service that ends at
  // once.
  std::string dir = root_->path() + "/ctl";
  fs::create_directories(dir);
  fs::copy_file(host_bin("ostrelctl"), dir + "/ostrelctl");
  whtest::write_file(dir + "/zankeeper", "#!/bin/sh\nexit 3\n", 0755);
  pid_t ctl = run_controller({host_bin("zan/wardhub")}, dir + "/ostrelctl");
  ASSERT_GT(ctl, 0);
  EXPECT_EQ(programs_.wait_exit(ctl, 20000), std::optional<int>(1)) << out("ctl.err");
  std::string said = out("ctl.err");
  EXPECT_NE(said.find("ostrelctl: the kernel service zankeeper did not start under " + root_->path()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("ostrelctl: nothing started: the emulation programs need a kernel service"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("started wardhub"), std::string::npos) << said;
  EXPECT_LT(whtest::connect_query_port(), 0);
}

}  // namespace
}  // namespace ostrel
