// The network management calls of services over the drive root's table:
// what is enumerated, the status word, and the controls a service takes
// by the flags it was registered with.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/security/netapi.h"
#include "platform/base/procstat.h"
#include "platform/system/service.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

struct Entry {
  std::string name;
  DWORD status;
};

class NetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.make("ostrel-netservice", false)); }
  void TearDown() override {
    for (int pid : pids_) {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
    }
  }
  // A sleeping program registered as name (it never reports: it stays
  // start-pending, which counts as running).
  int start(const std::string& name, DWORD flags) {
    ServiceRecord r;
    service_start(name, {"/bin/sleep", "60"}, 0, &r, flags);
    EXPECT_GT(r.pid, 0) << name;
    pids_.push_back(r.pid);
    return r.pid;
  }
  std::vector<Entry> enumerate(DWORD prefmaxlen = MAX_PREFERRED_LENGTH, DWORD* resume = nullptr,
                               NET_API_STATUS* rc = nullptr, DWORD* total = nullptr) {
    BYTE* buffer = nullptr;
    DWORD read = 0, all = 0;
    NET_API_STATUS r = NetServiceEnum(nullptr, 1, &buffer, prefmaxlen, &read, &all, resume);
    if (rc) *rc = r;
    if (total) *total = all;
    std::vector<Entry> out;
    auto* info = reinterpret_cast<SERVICE_INFO_1*>(buffer);
    for (DWORD i = 0; i < read; ++i) out.push_back({netapi_narrow(info[i].svci1_name), info[i].svci1_status});
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
    return out;
  }
  NET_API_STATUS control(const std::string& name, DWORD opcode, DWORD* status = nullptr) {
    std::u16string w = netapi_wide(name);
    BYTE* buffer = nullptr;
    NET_API_STATUS rc = NetServiceControl(nullptr, reinterpret_cast<const WCHAR16*>(w.c_str()), opcode, 0, &buffer);
    if (rc == NERR_Success && status != nullptr) *status = reinterpret_cast<SERVICE_INFO_2*>(buffer)->svci2_status;
    NetApiBufferFree(buffer);
    return rc;
  }
  char state_of(int pid) {
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
  }

  testing::DriveRoot root_;
  std::vector<int> pids_;
};

TEST_F(NetServiceTest, RunningServicesWithTheirFlags) {
  start("Bravo", SERVICE_UNINSTALLABLE);
  start("alpha", SERVICE_PAUSABLE);
  start("charlie", 0);
  ServiceRecord r;
  service_start("ended", {"/bin/true"}, 5000, &r, SERVICE_UNINSTALLABLE);
  ASSERT_TRUE(testing::eventually([&] { return service_table_read("ended", &r) && r.status.dwCurrentState == 1; }));

  std::vector<Entry> all = enumerate();
  ASSERT_EQ(all.size(), 3u);  // the ended one is not enumerated
  EXPECT_EQ(all[0].name, "Bravo");
  EXPECT_EQ(all[0].status, SERVICE_INSTALL_PENDING | SERVICE_UNINSTALLABLE);
  EXPECT_EQ(all[1].name, "alpha");
  EXPECT_EQ(all[1].status, SERVICE_INSTALL_PENDING | SERVICE_PAUSABLE);
  EXPECT_EQ(all[2].name, "charlie");

  // A bounded buffer: one record at a time, resumed.
  DWORD resume = 0, total = 0;
  NET_API_STATUS rc = 0;
  std::vector<Entry> one = enumerate(1, &resume, &rc, &total);
  EXPECT_EQ(rc, static_cast<NET_API_STATUS>(ERROR_MORE_DATA));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(enumerate(1, &resume, &rc, &total)[0].name, "alpha");
  EXPECT_EQ(enumerate(1, &resume, &rc, &total)[0].name, "charlie");
  EXPECT_EQ(rc, NERR_Success);
  EXPECT_EQ(resume, 0u);

  // Interrogation knows every registered service, also one that ended.
  DWORD status = 0xFF;
  EXPECT_EQ(control("ended", SERVICE_CTRL_INTERROGATE, &status), NERR_Success);
  EXPECT_EQ(status & SERVICE_INSTALL_STATE, SERVICE_UNINSTALLED);
  EXPECT_EQ(control("nosuch", SERVICE_CTRL_INTERROGATE), NERR_BadServiceName);
  EXPECT_EQ(control("ended", SERVICE_CTRL_UNINSTALL), NERR_ServiceNotInstalled);
}

TEST_F(NetServiceTest, ControlsByFlag) {
  int pausable = start("pausable", SERVICE_PAUSABLE);
  int removable = start("removable", SERVICE_UNINSTALLABLE);
  start("fixed", 0);
  // Controls the flags do not allow.
  EXPECT_EQ(control("fixed", SERVICE_CTRL_PAUSE), NERR_ServiceCtlNotValid);
  EXPECT_EQ(control("fixed", SERVICE_CTRL_UNINSTALL), NERR_ServiceCtlNotValid);
  EXPECT_EQ(control("pausable", SERVICE_CTRL_UNINSTALL), NERR_ServiceCtlNotValid);
  EXPECT_EQ(control("removable", SERVICE_CTRL_PAUSE), NERR_ServiceCtlNotValid);
  EXPECT_EQ(control("fixed", 7), NERR_ServiceCtlNotValid);

  // Pause stops the process; its pause state reads paused.
  DWORD status = 0;
  EXPECT_EQ(control("pausable", SERVICE_CTRL_PAUSE), NERR_Success);
  EXPECT_EQ(control("pausable", SERVICE_CTRL_INTERROGATE, &status), NERR_Success);
  EXPECT_EQ(status & SERVICE_PAUSE_STATE, LM20_SERVICE_PAUSED);
  EXPECT_TRUE(testing::eventually([&] { return state_of(pausable) == 'T'; }, 5000));
  EXPECT_EQ(control("pausable", SERVICE_CTRL_CONTINUE), NERR_Success);
  EXPECT_EQ(control("pausable", SERVICE_CTRL_INTERROGATE, &status), NERR_Success);
  EXPECT_EQ(status & SERVICE_PAUSE_STATE, LM20_SERVICE_ACTIVE);

  // Uninstall ends the process; the install state reads 0 once it has.
  EXPECT_EQ(control("removable", SERVICE_CTRL_UNINSTALL), NERR_Success);
  EXPECT_TRUE(testing::eventually([&] {
    DWORD s = SERVICE_INSTALLED;
    return control("removable", SERVICE_CTRL_INTERROGATE, &s) == NERR_Success &&
           (s & SERVICE_INSTALL_STATE) == SERVICE_UNINSTALLED;
  }));
  EXPECT_EQ(process_start_time(removable), 0u);
  for (const Entry& e : enumerate()) EXPECT_NE(e.name, "removable");
}

}  // namespace
}  // namespace ostrel
