// The watchdog in rulekeeper, end to end: rulekeeper runs under ostrelctl
// in this test's own pid, network, mount and UTS namespaces (the test is
// the namespace's first process), so every service, process, switch and
// device it sees belongs to the test.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/procstat.h"
#include "platform/system/registry.h"
#include "platform/system/service.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace ostrel {
namespace {

constexpr const char* SG = "/Velmor/Ostrel/sg/";
constexpr const char* SOURCE_ROUTE = "/proc/sys/net/ipv4/conf/all/accept_source_route";
constexpr const char* SCAN = "has stopped service svc-pause";  // logged by every scan
// The log-off program: records its real uid and arguments, then exits 0,
// exits -1 (its status 255) or hangs, as the file "mode" beside it says.
constexpr const char* VELMOFF =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "echo \"$(id -ru) $*\" >> \"$dir/record\"\n"
    "case \"$(cat \"$dir/mode\" 2>/dev/null)\" in\n"
    "  fail) exit 255 ;;\n"
    "  hang) echo $$ > \"$dir/hung\"; exec sleep 1000 ;;\n"
    "esac\n"
    "exit 0\n";

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

char state_of(int pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pid_namespace_private()) GTEST_SKIP() << "needs a pid namespace of its own";
    ASSERT_TRUE(root_.make("scavel-e2e"));
    programs_.set_root(root_.path());
    chmod(root_.path().c_str(), 0755);  // the log-off program runs as the user
    file(std::string(SG) + "config.cf", "# watchdog test\n");
    std::filesystem::create_directories(path("/WINNT/system32"));
    chmod(path("/WINNT/system32").c_str(), 0777);
    file("/WINNT/system32/velmoff.exe", VELMOFF);
    chmod(path("/WINNT/system32/velmoff.exe").c_str(), 0755);
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    nobody_uid_ = std::to_string(pw->pw_uid);
    nobody_gid_ = std::to_string(pw->pw_gid);
  }
  void TearDown() override {
    programs_.stop_all(5000);
    for (int pid : paused_) {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
    }
  }

  std::string path(const std::string& system_path) { return root_.path() + system_path; }
  void file(const std::string& system_path, const std::string& body) {
    std::ofstream(path(system_path), std::ios::binary) << body;
  }
  // scavel.runtime with a modification time of its own, so that a rewrite
  // within the same second is seen.
  void runtime(const std::string& text) {
    file(std::string(SG) + "scavel.runtime", text);
    utimbuf t{time(nullptr), time(nullptr) + 100 * ++runtime_writes_};
    utime(path(std::string(SG) + "scavel.runtime").c_str(), &t);
  }
  // The packet driver's service key: the unit has the driver, so a silent
  // device is a fault.
  void install_driver() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Vpn", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  std::string log() { return testing::read_file(path(std::string(SG) + "logfile")); }
  size_t log_count(const std::string& piece) { return count(log(), piece); }
  bool wait_log(const std::string& piece, size_t n = 1, int ms = 30000) {
    return testing::eventually([&] { return log_count(piece) >= n; }, ms, 50);
  }
  // Waits for n more scans.
  bool scans(size_t n) { return wait_log(SCAN, log_count(SCAN) + n); }
  std::string record() { return testing::read_file(path("/WINNT/system32/record")); }

  int ctl(std::vector<std::string> args) {
    std::vector<const char*> argv{"/usr/bin/env", nullptr};
    std::string root = "OSTREL_ROOT=" + root_.path();
    argv[1] = root.c_str();
    std::string bin = testing::test_bin("ostrelctl");
    argv.push_back(bin.c_str());
    for (const std::string& a : args) argv.push_back(a.c_str());
    return testing::run(argv);
  }
  // A program that never connects to the dispatcher (signals stand in for
  // its handler).
  int plain_service(const std::string& name, DWORD flags) {
    ServiceRecord r;
    service_start(name, {"/bin/sleep", "1000"}, 0, &r, flags);
    EXPECT_GT(r.pid, 0);
    paused_.push_back(r.pid);
    return r.pid;
  }
  pid_t as_user(const std::string& name, const std::string& uid, const std::string& gid) {
    return programs_.start(name, {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                                  "/bin/sleep", "1000"});
  }
  pid_t start_rulekeeper() {
    return programs_.start("ctl", {"/usr/bin/env", "SystemRoot=/WINNT", "OSTREL_SCAVEL_LOGOFF_MS=1500",
                                   testing::test_bin("ostrelctl"), "run", "-n", "-k", "3000",
                                   testing::test_bin("rulekeeper")});
  }

  testing::DriveRoot root_;
  testing::Programs programs_;
  std::vector<int> paused_;
  std::string nobody_uid_, nobody_gid_;
  int runtime_writes_ = 0;
};

TEST_F(Watchdog, LocksTheHostDown) {
  install_driver();
  file(std::string(SG) + "machine.cf", "Host = unit\nServiceName = OstrelSvc\n");
  ASSERT_EQ(ctl({"service", "start", "-can-uninstall", "OstrelSvc", testing::test_bin("svcprobe")}), 0);
  ASSERT_EQ(ctl({"service", "start", "-can-uninstall", "svc-kept", testing::test_bin("svcprobe")}), 0);
  ASSERT_EQ(ctl({"service", "start", "svc-fixed", testing::test_bin("svcprobe")}), 0);
  int gone = plain_service("svc-gone", 0x10);
  int paused = plain_service("svc-pause", 0x20);
  runtime("2\nsvc-kept\n");
  {
    std::ofstream(SOURCE_ROUTE) << "1\n";
  }
  ASSERT_EQ(testing::read_file(SOURCE_ROUTE), "1\n");
  as_user("nobody1", nobody_uid_, nobody_gid_);
  as_user("nobody2", nobody_uid_, nobody_gid_);
  as_user("daemon", "1", "1");
  start_rulekeeper();

  // Host check: the installed driver does not answer; source routing is
  // switched off once.
  ASSERT_TRUE(wait_log("610 Internal error: Ostrel driver is not responding")) << log();
  ASSERT_TRUE(wait_log("301 Internal warning: source routing was on, now off")) << log();
  EXPECT_EQ(testing::read_file(SOURCE_ROUTE), "0\n");
  // Services: uninstalled, paused, neither; the permitted ones untouched.
  ASSERT_TRUE(wait_log("301 Internal warning: scavel has stopped service svc-gone (status = 0)")) << log();
  ASSERT_TRUE(wait_log("301 Internal warning: scavel has stopped service svc-pause (status = 0)")) << log();
  ASSERT_TRUE(wait_log("301 Internal warning: scavel could not stop service svc-fixed (status = 2191)")) << log();
  EXPECT_EQ(process_start_time(gone), 0u);
  EXPECT_EQ(state_of(paused), 'T');
  // Users: nobody is logged off, once per scan for its two processes.
  ASSERT_TRUE(wait_log("506 Unauthorized user logged off (nobody)")) << log();
  ASSERT_TRUE(scans(2)) << log();
  EXPECT_EQ(log_count("source routing was on"), 1u);
  EXPECT_EQ(log_count("OstrelSvc"), 0u);
  EXPECT_EQ(log_count("svc-kept"), 0u);

  // Removed from scavel.runtime, the service is stopped at the next scan.
  runtime("2\n");
  ASSERT_TRUE(wait_log("301 Internal warning: scavel has stopped service svc-kept (status = 0)")) << log();

  // With the driver: nothing logged; with its short answer: the length.
  pid_t device = programs_.start("vpndev", {testing::test_bin("vpndev"), "/dev/null"});
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(path("/vpndev.out")) == "ready\n"; }));
  ASSERT_TRUE(scans(1)) << log();
  size_t silent = log_count("610 Internal error");
  ASSERT_TRUE(scans(2)) << log();
  EXPECT_EQ(log_count("610 Internal error"), silent);
  EXPECT_EQ(log_count("invalid length"), 0u);
  kill(device, SIGTERM);
  ASSERT_TRUE(programs_.wait_exit(device, 10000));
  programs_.start("vpndev-short", {testing::test_bin("vpndev"), "-short-count", "/dev/null"});
  ASSERT_TRUE(wait_log("301 Internal warning: check for VPN driver returned an invalid length")) << log();

  // A permitted user is left alone. The first scan after the write may have
  // begun with the list read before it; the second reads the new list. The
  // scans come every 2 seconds: three more take at least two periods.
  runtime("2\nnobody\n");
  ASSERT_TRUE(scans(2)) << log();
  size_t logged_off = log_count("506 Unauthorized");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(scans(3)) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(log_count("506 Unauthorized"), logged_off);

  // The program fails, then hangs and is ended after the limit.
  file("/WINNT/system32/mode", "fail\n");
  runtime("2\n");
  ASSERT_TRUE(wait_log("301 Internal warning: user (nobody) not logged off")) << log();
  file("/WINNT/system32/mode", "hang\n");
  std::filesystem::remove(path("/WINNT/system32/hung"));
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(path("/WINNT/system32/hung")).empty(); }));
  int hung = atoi(testing::read_file(path("/WINNT/system32/hung")).c_str());
  ASSERT_GT(hung, 0);
  size_t failed = log_count("not logged off");
  ASSERT_TRUE(wait_log("301 Internal warning: user (nobody) not logged off", failed + 1)) << log();
  EXPECT_EQ(process_start_time(hung), 0u);
  file("/WINNT/system32/mode", "");

  // "-1" stops the scans. The unknown name beside it shows when the file
  // was read, the stop with it. The control daemon reads the file again
  // only when its wait for the next scan ends: each later name read is a
  // period that ended without a scan.
  runtime("-1\nstop-0\n");
  ASSERT_TRUE(wait_log("301 Internal warning: unknown entry `stop-0' in scavel.runtime")) << log();
  size_t stopped = log_count(SCAN);
  for (const char* name : {"stop-1", "stop-2"}) {
    runtime(std::string("-1\n") + name + "\n");
    ASSERT_TRUE(wait_log(std::string("301 Internal warning: unknown entry `") + name + "' in scavel.runtime")) << log();
  }
  EXPECT_EQ(log_count(SCAN), stopped) << log();
  // Each scan ran the program once, as nobody, whatever it answered; root's
  // and daemon's processes were left alone.
  std::string runs = record();
  size_t ran = count(runs, "\n");
  EXPECT_EQ(count(runs, nobody_uid_ + " logoff\n"), ran);
  EXPECT_EQ(ran, log_count("506 Unauthorized user logged off (nobody)") + log_count("(nobody) not logged off"));
  EXPECT_EQ(log_count("(root)"), 0u);
  EXPECT_EQ(log_count("(daemon)"), 0u);
  EXPECT_EQ(log_count("Internal error"), log_count("610 Internal error"));
}

TEST_F(Watchdog, MachineCfWithoutBlanksDisablesTheServiceScanOnce) {
  install_driver();
  file(std::string(SG) + "machine.cf", "ServiceName=OstrelSvc\n");
  int gone = plain_service("svc-gone", 0x10);
  runtime("1\n");
  start_rulekeeper();
  const char* host_check = "610 Internal error: Ostrel driver is not responding";
  ASSERT_TRUE(wait_log(host_check, 4)) << log();
  EXPECT_EQ(log_count("401 Internal error: bad machine.cf file detected"), 1u);
  EXPECT_EQ(log_count("401 Internal error: scavel service scanning is disabled"), 1u);
  EXPECT_NE(process_start_time(gone), 0u);
  // Once machine.cf names the service, the scan goes on.
  file(std::string(SG) + "machine.cf", "ServiceName = OstrelSvc\n");
  ASSERT_TRUE(wait_log("301 Internal warning: scavel has stopped service svc-gone (status = 0)")) << log();
  EXPECT_EQ(log_count("bad machine.cf"), 1u);
}

// A unit set up without the driver and without machine.cf: each is said
// once at start, at the informational level, and the scans stay quiet.
TEST_F(Watchdog, AUnitWithoutDriverOrMachineCfSaysSoOnce) {
  int gone = plain_service("svc-gone", 0x10);
  plain_service("svc-pause", 0x20);
  runtime("1\n");
  start_rulekeeper();
  const char* driver = "110 No packet driver installed: the host check does not ask it";
  const char* machine = "110 No machine.cf: the watchdog scans no services until it names the unit's service";
  ASSERT_TRUE(wait_log(driver)) << log();
  ASSERT_TRUE(wait_log(machine)) << log();
  // Later scans: once machine.cf names the service, svc-gone is stopped.
  file(std::string(SG) + "machine.cf", "ServiceName = OstrelSvc\n");
  ASSERT_TRUE(wait_log("301 Internal warning: scavel has stopped service svc-gone (status = 0)")) << log();
  EXPECT_EQ(process_start_time(gone), 0u);
  ASSERT_TRUE(scans(2)) << log();
  EXPECT_EQ(log_count(driver), 1u);
  EXPECT_EQ(log_count(machine), 1u);
  EXPECT_EQ(log_count("Internal error"), 0u) << log();
}

}  // namespace
}  // namespace ostrel
