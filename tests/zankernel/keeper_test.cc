// The kernel service zankeeper with real processes in a private drive root:
// console start, its slot and permission group, the clean-up after killed
// and ending zanipc instances, a dead owner of a global critical section,
// the tree pipe, the second watcher, the refused calls, and the service
// under "ostrelctl service" with its start-pending reports and pause.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "emulation/kernel/zan_shm.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_interface.h"
#include "platform/base/error.h"
#include "platform/system/eventlog.h"
#include "platform/security/netapi.h"
#include "platform/system/registry.h"
#include "platform/net/rpc.h"
#include "platform/sync/handles.h"
#include "platform/sync/section.h"
#include "platform/security/security.h"
#include "platform/system/service.h"
#include "platform/process/thread.h"
#include "tests/support/capture.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/silent_callers.h"
#include "tests/support/task_state.h"
#include "tests/support/zankeeper.h"

namespace ostrel::zan {
namespace {

constexpr const char* kSource = "Zantrix Kernel";
constexpr const char* kSem = "SemIdClassGlobalCriticalSection";
constexpr const char* kMsq = "MsqIdClassGlobalCriticalSection";
constexpr const char* kLockNode = "LockNodeGlobalCriticalSection";

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zankeeper", false));
    // Reachable by other users, as "/" is (the non-root caller below).
    ASSERT_EQ(chmod(drive_.path().c_str(), 0711), 0);
    programs_.set_root(drive_.path());
  }
  void TearDown() override {
    if (keeper_ > 0) {
      KernelShutdown();
      programs_.wait_exit(keeper_, 5000);
    }
    programs_.stop_all(2000);
    unsetenv("OSTREL_TEST_HOLD_STARTUP_MS");
    // A service a failed test left running goes with it.
    ServiceRecord r;
    if (service_table_read(kSource, &r) && r.status.dwCurrentState != SERVICE_STOPPED && r.pid > 0)
      kill(r.pid, SIGKILL);
  }
  void set_log_level(DWORD level) { ASSERT_TRUE(testing::set_zankeeper_log_level(level)); }
  // zankeeper as a console program, serving once this returns.
  void start_keeper(DWORD level = 3) {
    set_log_level(level);
    keeper_ = programs_.start("keeper", {testing::test_bin("zankeeper")});
    ASSERT_GT(keeper_, 0);
    ASSERT_TRUE(testing::eventually([&] { return lines("keeper").size() >= 3; }, 20000));
    EXPECT_EQ(lines("keeper"), (std::vector<std::string>{"Running as an exe.", "Waiting for initialization of service...",
                                                         "Starting rpcstart..."}));
    // Listening: a deregistration of this process answers.
    ASSERT_TRUE(testing::eventually([] { return KernelDeregisterProcess(GetCurrentProcessId()) == RPC_S_OK; }, 5000));
  }
  pid_t zanipc(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), testing::test_bin("zanipc"));
    return programs_.start(name, args);
  }
  // zanipc's command line as uid (root as it is, another user by setpriv).
  std::vector<std::string> zanipc_as(uid_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), testing::test_bin("zanipc"));
    if (uid != 0)
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(uid), "--clear-groups"});
    return args;
  }
  std::vector<std::string> run_as(const std::string& name, uid_t uid, std::vector<std::string> args) {
    pid_t pid = programs_.start(name, zanipc_as(uid, std::move(args)));
    EXPECT_EQ(programs_.wait_exit(pid, 20000), std::optional<int>(0)) << name;
    return lines(name);
  }
  std::vector<std::string> lines(const std::string& name) {
    return testing::split_lines(testing::read_file(drive_.path() + "/" + name + ".out"));
  }
  std::vector<std::string> run(const std::string& name, std::vector<std::string> args) {
    pid_t pid = zanipc(name, std::move(args));
    EXPECT_EQ(programs_.wait_exit(pid, 20000), std::optional<int>(0)) << name;
    return lines(name);
  }
  std::vector<std::vector<std::string>> events(unsigned id) { return testing::zankeeper_events(id); }
  bool has_event(unsigned id, std::vector<std::string> strings) {
    for (const auto& e : events(id))
      if (e == strings) return true;
    return false;
  }
  testing::DriveRoot drive_;
  testing::Programs programs_;
  pid_t keeper_ = -1;
};

TEST_F(KeeperTest, ConsoleStartSlotGroupAndShutdown) {
  start_keeper();
  EXPECT_EQ(run("a", {"section"}), (std::vector<std::string>{"ok 2621440 0"}));
  // Its slot (raise value 1), the local group in Accts[1] and Accts[0] clear.
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  int slot = ZanQueryProcessTableEntry(keeper_);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(s->ProcessTable[slot].Raise, 1u);
  EXPECT_STREQ(s->Accts[1].Name, "ZR_S_ISLCK");
  EXPECT_EQ(s->Accts[1].Type, SidTypeAlias);
  EXPECT_GE(s->Accts[1].Rid, 1000u);
  EXPECT_STREQ(s->Accts[0].Name, "");
  EXPECT_EQ(s->Accts[0].Rid, 0xFFFFFFFFu);
  EXPECT_STREQ(s->DCname, "");
  ZanTerminateSharedMemory();

  // Refused: an unrelated pid, a handle never handed in, a shutdown from
  // another user than root (when the test runs as root; as an ordinary
  // user it runs a service of its own, which that user may shut down);
  // each leaves an event.
  EXPECT_EQ(KernelRegisterProcess(1, GetCurrentProcessId(), -1), RPC_S_ACCESS_DENIED);
  EXPECT_EQ(ZanCloseHandleInKernel(0x1234), static_cast<RPC_STATUS>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(has_event(0x80000BBC, {"KernelRegisterProcess", std::to_string(getpid()), "1"}));
  EXPECT_TRUE(has_event(0x80000BBC, {"ZanCloseHandleInKernel", std::to_string(getpid()), std::to_string(0x1234)}));
  if (geteuid() == 0) {
    pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      _exit(KernelShutdown() == RPC_S_ACCESS_DENIED ? 0 : 101);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(has_event(0x80000BBC, {"KernelShutdown", std::to_string(child), "65534"}));
  }

  // The owner's (root's) shutdown ends the console program (a generous bound: on a loaded
  // machine its exit can take seconds).
  EXPECT_EQ(KernelShutdown(), RPC_S_OK);
  EXPECT_EQ(programs_.wait_exit(keeper_, 30000), std::optional<int>(0));
  keeper_ = -1;
  // Without the service: 1722, and zanipc warns and goes on.
  EXPECT_EQ(KernelRegisterProcess(GetCurrentProcessId(), GetCurrentProcessId(), -1), 1722);
  EXPECT_EQ(run("b", {"slot"}).size(), 1u);
  EXPECT_NE(testing::read_file(drive_.path() + "/b.err").find("RPC status 1722"), std::string::npos);
}

// Another user that holds connections to the kernel's endpoint without
// sending a request keeps no root caller waiting; the kernel logs it.
TEST_F(KeeperTest, SilentCallersOfAnotherUserLeaveRootsCallsAnswered) {
  // Run as nobody (the drive root's owner), the callers would be its own.
  if (geteuid() != 0) GTEST_SKIP() << "callers of another user: needs root";
  start_keeper();
  testing::SilentCallers silent;
  ASSERT_EQ(silent.start(rpc_endpoint_path(kKernelServiceName), 65534, 25), 25);
  EXPECT_EQ(KernelDeregisterProcess(GetCurrentProcessId()), RPC_S_OK);
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const auto& e : events(0x80000BBE))
          if (e.size() >= 4 && e[1] == "65534" && e[3] == "too many calls of its user") return true;
        return false;
      },
      20000));
  EXPECT_EQ(silent.closed_within(60000), 25);
  EXPECT_EQ(KernelDeregisterProcess(GetCurrentProcessId()), RPC_S_OK);
}

// On a domain member the group is made at the controller too, and entry 0
// records its account there (a global group of the domain, with its RID).
TEST_F(KeeperTest, DomainMemberMakesTheGroupAtTheController) {
  NetAccountStore store;
  store.member = "CORP";
  store.domains = {{"CORP", "DC1", true, {}}};
  ASSERT_TRUE(netapi_store_write(store));
  start_keeper();
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  EXPECT_STREQ(s->DCname, "\\\\DC1");
  EXPECT_STREQ(s->Accts[1].Name, "ZR_S_ISLCK");
  EXPECT_STREQ(s->Accts[0].Name, "ZR_S_ISLCK");
  account domain_slot = s->Accts[0];
  ZanTerminateSharedMemory();
  ASSERT_TRUE(netapi_store_read(&store));
  int global = 0, local = 0;
  for (const NetGroup& g : store.groups) {
    if (g.name != "ZR_S_ISLCK") continue;
    if (g.domain == "CORP") {
      ++global;
      EXPECT_EQ(domain_slot.Rid, g.rid);
    }
    if (g.domain.empty()) ++local;
  }
  EXPECT_EQ(domain_slot.Type, SidTypeGroup);
  EXPECT_EQ(domain_slot.Location, 0u);
  EXPECT_EQ(global, 1);
  EXPECT_EQ(local, 1);
}

// A second service in the same drive root cannot open the endpoint: it
// ends with status 1 instead of running without serving.
TEST_F(KeeperTest, SecondKeeperWithoutItsInterfaceExits1) {
  start_keeper();
  pid_t second = programs_.start("second", {testing::test_bin("zankeeper")});
  EXPECT_EQ(programs_.wait_exit(second, 20000), std::optional<int>(1));
  EXPECT_EQ(lines("second").back(), "Starting rpcstart...");
  // The first one still serves.
  EXPECT_EQ(run("a", {"slot"}).size(), 1u);
  EXPECT_EQ(testing::read_file(drive_.path() + "/a.err"), "");
}

TEST_F(KeeperTest, KilledProcessIsCleanedUp) {
  start_keeper();
  pid_t a = zanipc("a", {"slot", "fmap", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return lines("a").size() >= 2; }));
  std::string slot = lines("a")[0].substr(3), index = lines("a")[1].substr(3);
  EXPECT_EQ(run("r1", {"refs", index}), (std::vector<std::string>{"ok 1"}));
  kill(a, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return has_event(0x400007D2, {slot, std::to_string(a)}); }, 2000));
  EXPECT_EQ(run("r2", {"refs", index}), (std::vector<std::string>{"ok 0"}));
  std::vector<std::string> ptab = run("p", {"ptab"});
  ASSERT_EQ(ptab.size(), 1u);
  EXPECT_EQ(ptab[0].find(":" + std::to_string(a)), std::string::npos);
}

TEST_F(KeeperTest, NormalExitDeregistersThenEndsWithoutSlot) {
  start_keeper();
  pid_t b = zanipc("b", {"slot"});
  ASSERT_EQ(programs_.wait_exit(b, 20000), std::optional<int>(0));
  ASSERT_TRUE(testing::eventually([&] { return has_event(0x400007D3, {std::to_string(b)}); }, 5000));
  EXPECT_TRUE(has_event(0x400007D6, {std::to_string(b)}));
  EXPECT_FALSE(has_event(0x400007D2, {"1", std::to_string(b)}));
}

TEST_F(KeeperTest, KilledOwnerIsLeftOnItsBehalf) {
  start_keeper();
  pid_t owner = zanipc("owner", {"enter", kSem, "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("owner").empty(); }));
  zanipc("waiter", {"enter", kSem, "owner", kSem});
  ASSERT_TRUE(testing::eventually([&] { return has_event(0x400007D5, {std::to_string(owner)}); }));
  kill(owner, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return lines("waiter").size() >= 2; }, 5000));
  EXPECT_EQ(lines("waiter")[0], "ok");
  EXPECT_TRUE(testing::eventually([&] { return has_event(0x80000BB8, {kSem, std::to_string(owner)}); }, 2000));
}

// A process that holds an earlier family's section while it waits for a
// later one's (as an exit takes them, the IPC tables first) gets it when
// that one's owner is killed: the clean-up gives up what the dead process
// held before it waits for any section.
TEST_F(KeeperTest, KilledOwnerOfALaterSectionIsLeftBeforeTheChecksWait) {
  start_keeper();
  pid_t owner = zanipc("owner", {"enter", kLockNode, "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("owner").empty(); }));
  zanipc("waiter", {"enter", kSem, "enter", kLockNode, "leave", kLockNode, "leave", kSem});
  ASSERT_TRUE(testing::eventually([&] { return !lines("waiter").empty(); }));
  ASSERT_TRUE(testing::eventually([&] { return has_event(0x400007D5, {std::to_string(owner)}); }));
  kill(owner, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return lines("waiter").size() >= 4; }, 10000));
  EXPECT_EQ(lines("waiter"), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
  EXPECT_TRUE(has_event(0x80000BB8, {kLockNode, std::to_string(owner)}));
}

// A deregistration is answered before its check, which still runs: a
// child of the caller that deregisters while it owns a section (as a
// process cut short in an operation would) has it left on its behalf.
TEST_F(KeeperTest, ADeregistrationAnsweredAtOnceIsStillChecked) {
  start_keeper();
  pid_t owner = zanipc("owner", {"enter", kSem, "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return has_event(0x400007D5, {std::to_string(owner)}); }));
  ASSERT_TRUE(testing::eventually([&] { return !lines("owner").empty(); }));
  EXPECT_EQ(KernelDeregisterProcess(static_cast<DWORD>(owner)), RPC_S_OK);
  EXPECT_TRUE(testing::eventually([&] { return has_event(0x80000BB8, {kSem, std::to_string(owner)}); }, 5000));
  EXPECT_TRUE(testing::eventually([&] { return has_event(0x400007D6, {std::to_string(owner)}); }, 5000));
  EXPECT_EQ(run("o", {"owner", kSem}), (std::vector<std::string>{"ok 0"}));
}

// An owner of a section that does not go on (stopped inside it) holds up
// the clean-up of a process that ended meanwhile, and nothing else: a
// program (whose own exit takes no message-queue section) registers, runs
// and deregisters while that clean-up waits; once the owner goes on and
// leaves the section, the dead process's slot is freed.
TEST_F(KeeperTest, AStuckOwnerHoldsUpOnlyTheCleanUp) {
  start_keeper();
  pid_t owner = zanipc("owner", {"enter", kMsq, "sleep", "3", "leave", kMsq, "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("owner").empty(); }));
  ASSERT_EQ(kill(owner, SIGSTOP), 0);
  pid_t victim = zanipc("victim", {"slot", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("victim").empty(); }));
  std::string slot = lines("victim")[0].substr(3), dead = std::to_string(victim);
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return has_event(0x400007D2, {slot, dead}); }, 5000));
  pid_t b = zanipc("b", {"slot"});
  EXPECT_EQ(programs_.wait_exit(b, 15000), std::optional<int>(0));
  EXPECT_TRUE(testing::eventually([&] { return has_event(0x400007D6, {std::to_string(b)}); }, 5000));
  auto holds_slot = [&] {
    std::vector<std::string> ptab = run("p", {"ptab"});
    return ptab.size() == 1 && ptab[0].find(":" + dead) != std::string::npos;
  };
  EXPECT_TRUE(holds_slot());
  ASSERT_EQ(kill(owner, SIGCONT), 0);
  EXPECT_TRUE(testing::eventually([&] { return !holds_slot(); }, 15000));
  kill(owner, SIGKILL);
}

TEST_F(KeeperTest, TreePipeIsWatchedFirstThenTheProcess) {
  start_keeper();
  // The child closes its pipe after 300 ms and would end a minute later;
  // the test ends it once the broken pipe has been seen to change nothing.
  std::vector<std::string> out = run("parent", {"child", "300", "60000"});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].substr(0, 3), "ok ");
  std::string child = out[0].substr(3);
  ASSERT_TRUE(has_event(0x400007D5, {child}));
  // The pipe broke and the child still runs: no event for it yet.
  usleep(800000);
  ASSERT_EQ(kill(std::stoi(child), 0), 0);
  EXPECT_TRUE(events(0x400007D3).empty() || !has_event(0x400007D3, {child}));
  // Its end is seen through the process handle.
  ASSERT_EQ(kill(std::stoi(child), SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] { return has_event(0x400007D3, {child}); }, 5000));
}

TEST_F(KeeperTest, SixtyThirdProcessStartsASecondWatcher) {
  start_keeper();
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 63; ++i) {
    pid_t c = fork();
    if (c == 0) {
      close(gate[1]);
      char byte;
      ssize_t ignored = read(gate[0], &byte, 1);
      (void)ignored;
      _exit(0);
    }
    ASSERT_GT(c, 0);
    children.push_back(c);
    ASSERT_EQ(KernelRegisterProcess(static_cast<DWORD>(c), GetCurrentProcessId(), -1), RPC_S_OK);
  }
  close(gate[0]);
  close(gate[1]);  // every child ends
  for (pid_t c : children) waitpid(c, nullptr, 0);
  ASSERT_TRUE(testing::eventually([&] { return events(0x400007D3).size() >= 63; }, 10000));
  // Watcher 1 stopped with its last process; watcher 0 runs on.
  EXPECT_TRUE(testing::eventually([&] { return has_event(0x400007D4, {"1"}); }, 5000));
  EXPECT_FALSE(has_event(0x400007D4, {"0"}));
  // Watcher 0 still watches: a new process is cleaned up after.
  pid_t b = zanipc("b", {"slot"});
  ASSERT_EQ(programs_.wait_exit(b, 20000), std::optional<int>(0));
  EXPECT_TRUE(testing::eventually([&] { return has_event(0x400007D3, {std::to_string(b)}); }, 5000));
}

TEST_F(KeeperTest, ServiceStartPauseContinueStop) {
  set_log_level(4);
  setenv("OSTREL_TEST_HOLD_STARTUP_MS", "4000", 1);
  std::string ctl = testing::test_bin("ostrelctl");
  pid_t starter = fork();
  if (starter == 0) {
    auto r = testing::run_capture({ctl, "service", "start", kSource, testing::test_bin("zankeeper")});
    _exit(r.status == 0 && r.out == "Zantrix Kernel RUNNING checkpoint=0 wait=0 exit=0\n" ? 0 : 1);
  }
  // Start-pending with checkpoints rising while start-up is held.
  std::vector<DWORD> seen;
  ASSERT_TRUE(testing::eventually([&] {
    ServiceRecord r;
    if (service_table_read(kSource, &r) && r.status.dwCurrentState == SERVICE_START_PENDING &&
        (seen.empty() || seen.back() != r.status.dwCheckPoint))
      seen.push_back(r.status.dwCheckPoint);
    return seen.size() >= 3 && seen.back() >= 4;
  }, 15000));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  int status = 0;
  waitpid(starter, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(events(1000).size(), 1u);

  auto control = [&](const char* command) { return testing::run_capture({ctl, "service", command, kSource}).out; };
  EXPECT_EQ(control("pause"), "Zantrix Kernel PAUSED checkpoint=0 wait=0 exit=0\n");
  // Registration waits while paused.
  pid_t waiting = zanipc("w", {"slot"});
  EXPECT_FALSE(programs_.wait_exit(waiting, 500).has_value());
  EXPECT_EQ(control("pause"), "Zantrix Kernel PAUSED checkpoint=0 wait=0 exit=0\n");
  EXPECT_EQ(control("interrogate"), "Zantrix Kernel PAUSED checkpoint=0 wait=0 exit=0\n");
  EXPECT_EQ(control("continue"), "Zantrix Kernel RUNNING checkpoint=0 wait=0 exit=0\n");
  EXPECT_EQ(programs_.wait_exit(waiting, 10000), std::optional<int>(0));
  EXPECT_EQ(testing::read_file(drive_.path() + "/w.err"), "");  // it was registered
  EXPECT_EQ(control("stop"), "Zantrix Kernel STOPPED checkpoint=0 wait=0 exit=0\n");
}

// Message queues between zanipc processes under the service, which keeps
// the text heap so that queued texts outlive their senders.
TEST_F(KeeperTest, MessageQueuesAcrossProcesses) {
  start_keeper();
  std::vector<std::string> made = run("make", {"msgget", "4660", "0x3b6"});
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made[0].substr(0, 3), "ok ");
  std::string id = made[0].substr(3);
  pid_t sender = zanipc("send", {"msgget", "4660", "0", "msgsnd", id, "7", "seven", "0", "msgsnd", id, "3", "three1",
                                 "0", "msgsnd", id, "5", "five", "0", "msgsnd", id, "3", "three2", "0", "msgsnd", id,
                                 "9", "abcdef", "0"});
  ASSERT_EQ(programs_.wait_exit(sender, 20000), std::optional<int>(0));
  EXPECT_EQ(lines("send"), (std::vector<std::string>{"ok " + id, "ok", "ok", "ok", "ok", "ok"}));
  pid_t receiver = zanipc("receive", {"msgrcv", id, "-5", "100", "0", "msgrcv", id, "7", "100", "0", "msgrcv", id,
                                      "0", "100", "0", "msgrcv", id, "9", "3", "0", "msgstat", id, "msgrcv", id, "9",
                                      "3", "0x1000", "msgrcv", id, "9", "3", "0x800", "msgrcv", id, "0", "100", "0",
                                      "msgstat", id});
  ASSERT_EQ(programs_.wait_exit(receiver, 20000), std::optional<int>(0));
  std::string lspid = " lspid=" + std::to_string(sender);
  EXPECT_EQ(lines("receive"),
            (std::vector<std::string>{"ok 3 three1", "ok 7 seven", "ok 5 five", "err 7",
                                      "ok qnum=2 cbytes=12" " qbytes=8192" + lspid + " lrpid=" +
                                          std::to_string(receiver) + " mode=666",
                                      "ok 9 abc", "err 75", "ok 3 three2",
                                      "ok qnum=0 cbytes=0 qbytes=8192" + lspid + " lrpid=" + std::to_string(receiver) +
                                          " mode=666"}));

  // A blocked receiver is woken by another process's send.
  pid_t waiting = zanipc("wait", {"msgrcv", id, "4", "100", "0"});
  ASSERT_TRUE(testing::eventually([&] { return has_event(0x400007D5, {std::to_string(waiting)}); }));
  // It is asleep in its receive, with nothing received.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_state(waiting) == 'S'; }));
  EXPECT_TRUE(lines("wait").empty());
  run("wake", {"msgsnd", id, "4", "hello", "0"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("wait").empty(); }, 20000));
  EXPECT_EQ(lines("wait"), (std::vector<std::string>{"ok 4 hello"}));

  // Limits: a lowered byte limit, raising it as owner non-root, removal.
  std::vector<std::string> l = run("limits", {"as", "100", "10", "msgget", "4661", "0x380"});
  ASSERT_EQ(l.size(), 2u);
  std::string id2 = l[1].substr(3);
  EXPECT_EQ(run("limits2", {"as", "100", "10", "msgqbytes", id2, "10", "msgsnd", id2, "1", "twelve bytes", "0x800",
                            "msgqbytes", id2, "20", "msgsnd", id2, "1", std::string(8193, 'x'), "0", "as", "200", "20",
                            "msgrm", id2, "as", "0", "0", "msgrm", id2, "msgstat", id2}),
            (std::vector<std::string>{"ok", "ok", "err 11", "err 1", "err 22", "ok", "err 1", "ok", "ok", "err 22"}));
}

// A sender and a receiver killed before their commit are rolled back by the
// service; the queue then goes on as before.
TEST_F(KeeperTest, KilledQueueOperationIsRolledBack) {
  start_keeper();
  std::vector<std::string> made = run("make", {"msgget", "4662", "0x3b6"});
  ASSERT_EQ(made.size(), 1u);
  std::string id = made[0].substr(3);
  run("fill", {"msgsnd", id, "1", "first", "0", "msgsnd", id, "2", "second", "0"});
  std::vector<std::string> before = run("before", {"msgstat", id, "msgdump", id});
  for (std::vector<std::string> op : {std::vector<std::string>{"msgsnd", id, "3", "third", "0"},
                                      std::vector<std::string>{"msgrcv", id, "0", "100", "0"}}) {
    op.insert(op.begin(), "stall");
    std::string name = "stall" + op[1];
    pid_t p = zanipc(name, op);
    ASSERT_TRUE(testing::eventually([&] { return lines(name).size() >= 2; }));
    EXPECT_EQ(lines(name)[1], "stalled");
    kill(p, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return has_event(0x80000BB9, {std::to_string(p)}); }, 5000)) << name;
    EXPECT_TRUE(has_event(0x80000BB8, {"MsqIdClassGlobalCriticalSection", std::to_string(p)}));
    // The queue, its messages, the Msg free map and the heap, field by field.
    EXPECT_EQ(run("after" + op[1], {"msgstat", id, "msgdump", id}), before) << name;
  }
  EXPECT_EQ(run("drain", {"msgrcv", id, "0", "100", "0", "msgrcv", id, "0", "100", "0", "msgrcv", id, "0", "100",
                          "0x800", "msgsnd", id, "4", "again", "0x800", "msgrcv", id, "0", "100", "0"}),
            (std::vector<std::string>{"ok 1 first", "ok 2 second", "err 75", "ok", "ok 4 again"}));
}

// The limits across processes: an oversized text is refused without the
// section, a sender blocked on the byte limit or on the system's last
// message record goes on once another process's receive makes room.
TEST_F(KeeperTest, QueueLimitsAcrossProcesses) {
  start_keeper();
  std::vector<std::string> made = run("make", {"msgget", "4670", "0x3b6", "msgget", "4671", "0x3b6"});
  ASSERT_EQ(made.size(), 2u);
  std::string x = made[0].substr(3), y = made[1].substr(3);

  // msgmax + 1 bytes while another process holds the queues' section.
  pid_t holder = zanipc("holder", {"enter", "MsqIdClassGlobalCriticalSection", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("holder").empty(); }));
  // (It stays a while: its deregistration at the end waits for the
  // service's check, which needs the section, 20 s when still held.)
  pid_t big = zanipc("big", {"msgsnd", x, "1", std::string(8193, 'x'), "0", "sleep", "2"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("big").empty(); }, 5000));
  EXPECT_EQ(lines("big")[0], "err 22");
  kill(holder, SIGKILL);
  programs_.wait_exit(holder, 5000);  // reaped: a zombie still counts as running
  EXPECT_EQ(programs_.wait_exit(big, 30000), std::optional<int>(0));
  ASSERT_TRUE(testing::eventually(
      [&] { return has_event(0x80000BB8, {"MsqIdClassGlobalCriticalSection", std::to_string(holder)}); }, 5000));

  auto dump_has = [&](const std::string& q, const std::string& field) {
    std::vector<std::string> d = run("dump", {"msgdump", q});
    return d.size() == 1 && d[0].find(" " + field + " ") != std::string::npos;
  };
  // A byte limit of 10 with 9 bytes queued: the next 9 bytes wait.
  EXPECT_EQ(run("fill", {"msgqbytes", y, "10", "msgsnd", y, "1", "123456789", "0", "msgsnd", y, "2", "abc", "0x800"}),
            (std::vector<std::string>{"ok", "ok", "err 11"}));
  pid_t blocked = zanipc("blocked", {"msgsnd", y, "2", "987654321", "0"});
  ASSERT_TRUE(testing::eventually([&] { return dump_has(y, "wcnt=1"); }));
  EXPECT_TRUE(lines("blocked").empty());
  EXPECT_EQ(run("room", {"msgrcv", y, "1", "100", "0"}), (std::vector<std::string>{"ok 1 123456789"}));
  EXPECT_EQ(programs_.wait_exit(blocked, 5000), std::optional<int>(0));
  EXPECT_EQ(lines("blocked"), (std::vector<std::string>{"ok"}));

  // The system's 50 message records all in queue x: a send to y waits, or
  // gives 11, although y has byte room; a receive from x wakes it.
  std::vector<std::string> fifty = {"msgrcv", y, "0", "100", "0", "msgqbytes", y, "8192"};
  for (int i = 0; i < 50; ++i) fifty.insert(fifty.end(), {"msgsnd", x, "1", "m", "0x800"});
  std::vector<std::string> filled = run("fifty", fifty);
  ASSERT_EQ(filled.size(), 52u);
  EXPECT_EQ(filled.back(), "ok");
  EXPECT_EQ(run("nowait", {"msgsnd", y, "3", "late", "0x800"}), (std::vector<std::string>{"err 11"}));
  pid_t waits = zanipc("waits", {"msgsnd", y, "3", "late", "0"});
  ASSERT_TRUE(testing::eventually([&] { return dump_has(y, "wcnt=1"); }));
  EXPECT_TRUE(lines("waits").empty());
  EXPECT_EQ(run("free", {"msgrcv", x, "0", "100", "0"}), (std::vector<std::string>{"ok 1 m"}));
  EXPECT_EQ(programs_.wait_exit(waits, 5000), std::optional<int>(0));
  EXPECT_EQ(run("late", {"msgrcv", y, "3", "100", "0x800"}), (std::vector<std::string>{"ok 3 late"}));
}

// Semaphore sets between zanipc processes: all-or-nothing operations, a
// sleeper woken by another process, killed sleepers' counts, removal, and
// the permission of SETALL.
TEST_F(KeeperTest, SemaphoresAcrossProcesses) {
  start_keeper();
  std::vector<std::string> made = run("make", {"semget", "4680", "2", "0x3b6"});
  ASSERT_EQ(made.size(), 1u);
  std::string id = made[0].substr(3);
  auto value = [&](const char* num, const char* what) {
    std::vector<std::string> l = run("value", {"semctl", id, num, what});
    return l.empty() ? std::string() : l[0];
  };
  EXPECT_EQ(run("nowait", {"semop", id, "0:+1:0,1:-1:0x800", "semctl", id, "0", "GETVAL"}),
            (std::vector<std::string>{"err 11", "ok 0"}));
  pid_t sleeper = zanipc("sleeper", {"semop", id, "0:+1:0,1:-1:0", "semctl", id, "0", "GETVAL"});
  ASSERT_TRUE(testing::eventually([&] { return value("1", "GETNCNT") == "ok 1"; }));
  EXPECT_EQ(value("0", "GETVAL"), "ok 0");
  run("raise", {"semop", id, "1:+1:0"});
  EXPECT_EQ(programs_.wait_exit(sleeper, 5000), std::optional<int>(0));
  EXPECT_EQ(lines("sleeper"), (std::vector<std::string>{"ok", "ok 1"}));
  EXPECT_EQ(value("1", "GETVAL"), "ok 0");

  // Killed sleepers' counts go; removal wakes the others with 77.
  pid_t a = zanipc("a", {"semop", id, "1:-1:0"});
  pid_t b = zanipc("b", {"semop", id, "1:-1:0"});
  pid_t c = zanipc("c", {"semop", id, "1:-1:0"});
  ASSERT_TRUE(testing::eventually([&] { return value("1", "GETNCNT") == "ok 3"; }));
  kill(a, SIGKILL);
  kill(b, SIGKILL);
  programs_.wait_exit(a, 5000);
  programs_.wait_exit(b, 5000);
  EXPECT_TRUE(testing::eventually([&] { return value("1", "GETNCNT") == "ok 1"; }, 5000));
  EXPECT_EQ(run("rm", {"semctl", id, "0", "IPC_RMID"}), (std::vector<std::string>{"ok 0"}));
  EXPECT_EQ(programs_.wait_exit(c, 5000), std::optional<int>(0));
  EXPECT_EQ(lines("c"), (std::vector<std::string>{"err 77"}));

  // Read but no write permission: SETALL gives 13, nothing changed.
  std::vector<std::string> owned = run("owned", {"as", "100", "10", "semget", "4681", "2", "0x3a4"});
  ASSERT_EQ(owned.size(), 2u);
  std::string id2 = owned[1].substr(3);
  EXPECT_EQ(run("setall", {"as", "200", "20", "semctl", id2, "0", "SETALL", "1,2", "semctl", id2, "0", "GETALL", "as",
                           "100", "10", "semctl", id2, "0", "SETALL", "1,2", "semctl", id2, "0", "GETALL"}),
            (std::vector<std::string>{"ok", "err 13", "ok 0,0", "ok", "ok 0", "ok 1,2"}));
}

// Undo lists: applied by the service for a killed process, entry by entry;
// removed by SETVAL from every process's list.
TEST_F(KeeperTest, SemaphoreUndoAfterKill) {
  start_keeper();
  std::vector<std::string> made = run("make", {"semget", "4682", "2", "0x3b6", "semget", "4683", "1", "0x3b6"});
  ASSERT_EQ(made.size(), 2u);
  std::string id = made[0].substr(3), gate = made[1].substr(3);
  auto value = [&](const char* num) {
    std::vector<std::string> l = run("value", {"semctl", id, num, "GETVAL"});
    return l.empty() ? std::string() : l[0];
  };
  pid_t a = zanipc("a", {"semop", id, "0:+5:0x1000", "semundo", "semop", gate, "0:-1:0"});
  ASSERT_TRUE(testing::eventually([&] { return lines("a").size() >= 2; }));
  EXPECT_EQ(lines("a")[1], "ok " + id + ":0:5");
  run("up", {"semop", id, "0:+2:0"});
  kill(a, SIGKILL);
  programs_.wait_exit(a, 5000);
  EXPECT_TRUE(testing::eventually([&] { return value("0") == "ok 2"; }, 20000));

  // At 3 the +5 cannot be taken back: logged, and the list's second entry
  // is still applied.
  pid_t b = zanipc("b", {"semop", id, "0:+5:0x1000,1:+1:0x1000", "semop", gate, "0:-1:0"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("b").empty(); }));
  run("down", {"semop", id, "0:-4:0"});
  kill(b, SIGKILL);
  programs_.wait_exit(b, 5000);
  EXPECT_TRUE(testing::eventually([&] { return value("1") == "ok 0"; }, 5000));
  EXPECT_EQ(value("0"), "ok 3");
  EXPECT_EQ(events(0xC0000FAC).size(), 1u);
  EXPECT_TRUE(has_event(0xC0000FAB, {std::to_string(b)}));

  // SETVAL removes another process's entry: its exit then changes nothing.
  pid_t c = zanipc("c", {"semop", id, "1:+2:0x1000", "semundo", "semop", gate, "0:-1:0", "semundo"});
  ASSERT_TRUE(testing::eventually([&] { return lines("c").size() >= 2; }));
  EXPECT_EQ(lines("c")[1], "ok " + id + ":1:2");
  run("set", {"semctl", id, "1", "SETVAL", "5", "semop", gate, "0:+1:0"});
  EXPECT_EQ(programs_.wait_exit(c, 5000), std::optional<int>(0));
  EXPECT_EQ(lines("c"), (std::vector<std::string>{"ok", "ok " + id + ":1:2", "ok", "ok "}));
  EXPECT_EQ(value("1"), "ok 5");
}

// A semop killed before its commit leaves every value and the undo lists
// as they were.
TEST_F(KeeperTest, KilledSemopIsRolledBack) {
  start_keeper();
  std::vector<std::string> made = run("make", {"semget", "4684", "3", "0x3b6"});
  ASSERT_EQ(made.size(), 1u);
  std::string id = made[0].substr(3);
  run("fill", {"semop", id, "0:+4:0,2:+1:0"});
  std::vector<std::string> before = run("before", {"semctl", id, "0", "GETALL", "semundo"});
  pid_t p = zanipc("stalled", {"stall", "semop", id, "0:-1:0x1000,1:+3:0x1000,2:-1:0"});
  ASSERT_TRUE(testing::eventually([&] { return lines("stalled").size() >= 2; }));
  EXPECT_EQ(lines("stalled")[1], "stalled");
  kill(p, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return has_event(0x80000BB9, {std::to_string(p)}); }, 5000));
  EXPECT_TRUE(has_event(0x80000BB8, {kSem, std::to_string(p)}));
  EXPECT_EQ(run("after", {"semctl", id, "0", "GETALL", "semundo"}), before);
  EXPECT_EQ(before, (std::vector<std::string>{"ok 4,0,1", "ok "}));
  EXPECT_EQ(run("next", {"semop", id, "2:-1:0", "semctl", id, "0", "GETALL"}),
            (std::vector<std::string>{"ok", "ok 4,0,0"}));
}

// Shared-memory identifiers: 0 then 225 in slot 0; a removed segment's last
// attachment, held by a process that is killed, frees its record and the
// service's handle, so the section disappears.
TEST_F(KeeperTest, SharedMemoryIdentifiersAndDeadAttachment) {
  start_keeper();
  EXPECT_EQ(run("make", {"shmmake", "7", "4096"}), (std::vector<std::string>{"ok 0"}));
  // The maker ended: the service's hold keeps the segment.
  EXPECT_EQ(run("exists", {"shmexists", "7", "shmstat", "0"}),
            (std::vector<std::string>{"ok 1", "ok nattch=0 mode=0x3b6"}));
  pid_t user = zanipc("user", {"shmattach", "0", "shmrm", "0", "shmstat", "0", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return lines("user").size() >= 3; }));
  EXPECT_EQ(lines("user"), (std::vector<std::string>{"ok", "ok", "ok nattch=1 mode=0x7b6"}));
  kill(user, SIGKILL);
  programs_.wait_exit(user, 5000);
  EXPECT_TRUE(testing::eventually([&] { return run("gone", {"shmexists", "7"})[0] == "ok 0"; }, 5000));
  EXPECT_EQ(run("stat", {"shmstat", "0", "shmmake", "8", "4096"}), (std::vector<std::string>{"err 22", "ok 225"}));
}

// A segment's section that a process handed to the service is closed
// through the kernel interface once the segment was removed and has no
// attachment, not before.
TEST_F(KeeperTest, HandedSegmentClosedOnceRemoved) {
  start_keeper();
  EXPECT_EQ(run("make", {"shmmake", "9", "4096"}), (std::vector<std::string>{"ok 0"}));
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  uint32_t token = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(s) + s->ShmIdPoolOffset)[72 / 4];
  ZanTerminateSharedMemory();
  ASSERT_NE(token, 0u);
  EXPECT_EQ(run("early", {"closehandle", std::to_string(token), "shmexists", "9"}),
            (std::vector<std::string>{"err 6", "ok 1"}));
  EXPECT_EQ(run("removed", {"shmrm", "0", "closehandle", std::to_string(token)}),
            (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(run("gone", {"shmexists", "9", "closehandle", std::to_string(token)}),
            (std::vector<std::string>{"ok 0", "err 6"}));
}

// The service ends a segment's section for another user only on its own
// record of the removal, told by the user whose process handed the section
// in or by root; what another user writes into the shared table (the
// removed flag, a count of 0) ends nothing. A segment whose removal it knows
// goes with its last attachment. Each row: who makes the segment and holds
// it attached, what a process of actor_uid does, and whether the segment is
// still there for root once its holder is gone.
TEST_F(KeeperTest, SegmentEndsOnlyOnARemovalTheServiceWasTold) {
  if (geteuid() != 0) GTEST_SKIP() << "a program of another user: needs root";
  struct Case {
    const char* name;
    uid_t maker;  // makes the segment and, when held, holds it attached
    bool held;
    uid_t actor;
    std::vector<std::string> act;  // ID and TOKEN stand for the segment's
    std::vector<std::string> said;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"forged-removed", 0, false, 65534, {"shmset", "ID", "0x7b6", "0", "0", "closehandle", "TOKEN"}, {"ok", "err 5"}, true},
      {"forged-count", 0, true, 65534, {"shmset", "ID", "0x7b6", "0", "0", "closehandle", "TOKEN"}, {"ok", "err 5"}, true},
      {"other-user-rmid", 0, true, 65534, {"shmrm", "ID", "closehandle", "TOKEN"}, {"err 5", "err 6"}, true},
      {"owner-rmid", 0, true, 0, {"shmrm", "ID"}, {"ok"}, false},
      {"root-rmid", 65534, true, 0, {"shmrm", "ID"}, {"ok"}, false},
  };
  start_keeper();
  int key = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = c.name;
    std::vector<std::string> made = run_as(n + "-make", c.maker, {"shmmake", std::to_string(key++), "4096"});
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0].substr(0, 3), "ok ") << made[0];
    std::string id = made[0].substr(3);
    int created = 0;
    ASSERT_EQ(ZanInitSharedMemory(&created), 1);
    _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
    auto* pool = reinterpret_cast<ShmIdRecord*>(reinterpret_cast<uint8_t*>(s) + s->ShmIdPoolOffset);
    std::string token = std::to_string(pool[std::stoul(id) % kShmIdModulus].shm_handle);
    ZanTerminateSharedMemory();
    pid_t holder = -1;
    if (c.held) {
      holder = programs_.start(n + "-hold", zanipc_as(c.maker, {"shmattach", id, "sleep", "60"}));
      ASSERT_TRUE(testing::eventually([&] { return lines(n + "-hold") == std::vector<std::string>{"ok"}; }, 20000));
    }
    std::vector<std::string> act;
    for (const std::string& a : c.act) act.push_back(a == "ID" ? id : a == "TOKEN" ? token : a);
    EXPECT_EQ(run_as(n + "-act", c.actor, act), c.said);
    if (holder > 0) {
      kill(holder, SIGKILL);
      programs_.wait_exit(holder, 5000);
    }
    // Kept: root attaches it again, its section taken back from the
    // service. Ended: its record is freed once the holder is gone.
    if (c.kept)
      EXPECT_EQ(run_as(n + "-after", 0, {"shmattach", id}), std::vector<std::string>{"ok"});
    else
      EXPECT_TRUE(testing::eventually([&] { return run_as(n + "-after", 0, {"shmstat", id})[0] == "err 22"; }, 5000));
  }
}

// A segment record that another user points at an object the service
// holds for itself (here the kernel's shared section, whose token the
// broker gives every process that maps it) and marks removed ends no hold
// of the service: neither by that user's close call nor by the clean-up
// after a dead attacher of it. Otherwise the section would go with its
// other holders, and root's queued message with it.
TEST_F(KeeperTest, ForgedSegmentRecordEndsNoHoldOfTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "a program of another user: needs root";
  start_keeper();
  std::vector<std::string> made = run("make", {"msgget", "4710", "0x3b6"});
  ASSERT_EQ(made.size(), 1u);
  std::string queue = made[0].substr(3);
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, kSharedMemoryName);
  ASSERT_NE(section, nullptr);
  uint32_t token = 0;
  ASSERT_TRUE(sync_grant_token(section, static_cast<int>(getpid()), &token));
  HANDLE granted = sync_open_token(token, 0);  // the hold just granted, ended below
  ASSERT_NE(granted, nullptr);
  CloseHandle(granted);
  CloseHandle(section);
  const std::string t = std::to_string(token);
  ASSERT_EQ(run("send", {"msgsnd", queue, "3", "from root", "0"}), std::vector<std::string>{"ok"});
  struct Case {
    const char* name;
    bool dies;  // the forged records' attacher is killed instead of asking
  };
  // Three records forged, as each forged close ends one hold.
  int key = 40;
  for (const Case& c : {Case{"close-call", false}, Case{"dead-attacher", true}}) {
    SCOPED_TRACE(c.name);
    std::string n = c.name;
    std::vector<std::string> make;
    for (int k = 0; k < 3; ++k) make.insert(make.end(), {"shmmake", std::to_string(key++), "4096"});
    std::vector<std::string> own = run_as(n + "-make", 65534, make);
    ASSERT_EQ(own.size(), 3u);
    std::vector<std::string> act, said;
    for (const std::string& made_line : own) {
      ASSERT_EQ(made_line.substr(0, 3), "ok ") << made_line;
      std::string id = made_line.substr(3);
      if (c.dies) act.insert(act.end(), {"shmattach", id, "shmset", id, "0x7b6", "1", t});
      else act.insert(act.end(), {"shmset", id, "0x7b6", "0", t, "closehandle", t});
      said.insert(said.end(), {"ok", c.dies ? "ok" : "err 6"});
    }
    if (c.dies) {
      act.insert(act.end(), {"sleep", "60"});
      pid_t holder = programs_.start(n + "-hold", zanipc_as(65534, act));
      ASSERT_TRUE(testing::eventually([&] { return lines(n + "-hold").size() == said.size(); }, 20000));
      EXPECT_EQ(lines(n + "-hold"), said);
      kill(holder, SIGKILL);
      programs_.wait_exit(holder, 5000);
      // Cleaned up: its slot is free again.
      std::string entry = ":" + std::to_string(holder) + " ";
      EXPECT_TRUE(testing::eventually(
          [&] { return (run(n + "-ptab", {"ptab"}).at(0) + " ").find(entry) == std::string::npos; }, 10000));
    } else {
      EXPECT_EQ(run_as(n + "-act", 65534, act), said);
    }
    // The next programs, another user's and root's, find the section as it
    // was, message and all.
    EXPECT_EQ(run_as(n + "-guest", 65534, {"section"}), std::vector<std::string>{"ok 2621440 0"});
    EXPECT_EQ(run(n + "-after", {"section", "msgrcv", queue, "3", "100", "0", "msgsnd", queue, "3", "from root", "0"}),
              (std::vector<std::string>{"ok 2621440 0", "ok 3 from root", "ok"}));
  }
}

// Sections that root shares by their creation security reach another
// user's process only through the service's broker and only within what
// they grant that user and its groups; a refusal is logged at the default
// level. What the other user can do to what it got (shrink or grow the
// memory, lock it, hold it) neither takes memory from root's views nor
// stalls root, and root's object folder stays closed to it.
TEST_F(KeeperTest, BrokerHandsSharedSectionsWithinTheirSecurity) {
  if (geteuid() != 0) GTEST_SKIP() << "a client of another user: needs root";
  start_keeper(1);
  constexpr gid_t kGroup = 4242;
  alignas(8) BYTE group_sid[64], group_acl[256], read_acl[256];
  DWORD size = sizeof group_sid;
  ASSERT_TRUE(host_group_sid(kGroup, group_sid, &size));
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &everyone));
  auto* by_group = reinterpret_cast<ACL*>(group_acl);
  auto* read_only = reinterpret_cast<ACL*>(read_acl);
  ASSERT_TRUE(InitializeAcl(by_group, sizeof group_acl, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(by_group, ACL_REVISION, FILE_MAP_READ | FILE_MAP_WRITE, group_sid));
  ASSERT_TRUE(InitializeAcl(read_only, sizeof read_acl, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(read_only, ACL_REVISION, FILE_MAP_READ, everyone));
  FreeSid(everyone);
  SECURITY_DESCRIPTOR open_sd, group_sd, read_sd;
  for (auto [sd, acl] : {std::pair{&open_sd, static_cast<ACL*>(nullptr)}, {&group_sd, by_group}, {&read_sd, read_only}}) {
    ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE));
  }
  constexpr DWORD kSize = 65536;
  std::vector<HANDLE> handles;
  auto make = [&](const char* name, SECURITY_DESCRIPTOR* sd, const char* text) -> char* {
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, sd ? &sa : nullptr, PAGE_READWRITE, 0, kSize, name);
    EXPECT_NE(h, nullptr) << name;
    if (!h) return nullptr;
    handles.push_back(h);
    auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    EXPECT_NE(v, nullptr) << name;
    if (v) strcpy(v, text);
    return v;
  };
  char* open_view = make("OstrelBrokerOpen", &open_sd, "from root");
  ASSERT_NE(open_view, nullptr);
  ASSERT_NE(make("OstrelBrokerGroup", &group_sd, "group"), nullptr);
  char* read_view = make("OstrelBrokerRead", &read_sd, "readable");
  ASSERT_NE(read_view, nullptr);
  ASSERT_NE(make("OstrelBrokerPrivate", nullptr, "private"), nullptr);

  auto client = [&](const std::string& tag, const std::string& groups, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", groups,
                                     testing::test_bin("zansharedsection")};
    argv.insert(argv.end(), args.begin(), args.end());
    return programs_.start(tag, argv);
  };
  struct Case {
    const char* id;
    std::string groups;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {"group-member", "--groups=4242", {"OstrelBrokerGroup", "w"},
       {"ok group", "truncate EPERM", "grow EPERM", "lock done", "table EACCES"}},
      {"not-in-group", "--clear-groups", {"OstrelBrokerGroup", "r"}, {"err 5"}},
      {"read-granted", "--clear-groups", {"OstrelBrokerRead", "r"},
       {"ok readable", "truncate EINVAL", "grow EINVAL", "lock done", "table EACCES"}},
      // The read-only descriptor's memory file cannot be opened again for
      // writing through /proc.
      {"read-reopened", "--clear-groups", {"OstrelBrokerRead", "r", "reopen", "from nobody"},
       {"ok readable", "reopen EACCES", "truncate EINVAL", "grow EINVAL", "lock done", "table EACCES"}},
      {"write-not-granted", "--clear-groups", {"OstrelBrokerRead", "w"}, {"err 5"}},
      {"private", "--clear-groups", {"OstrelBrokerPrivate", "r"}, {"err 5"}},
      {"no-such-name", "--clear-groups", {"OstrelBrokerNone", "r"}, {"err 2"}},
  };
  for (const Case& c : cases) {
    pid_t pid = client(c.id, c.groups, c.args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(programs_.wait_exit(pid, 20000), std::optional<int>(0)) << c.id;
    EXPECT_EQ(lines(c.id), c.lines) << c.id;
    if (c.lines[0] == "err 5") {
      EXPECT_TRUE(testing::eventually(
          [&] { return has_event(0x80000BBC, {"ZanOpenObjectInKernel", std::to_string(pid), "65534"}); }, 10000))
          << c.id;
    }
  }
  EXPECT_STREQ(read_view, "readable");

  // A client that writes, shrinks, grows and locks what it got, and holds
  // it: root sees the write, keeps all its memory and goes on with its
  // objects.
  pid_t holder = client("holder", "--clear-groups", {"OstrelBrokerOpen", "w", "write", "from nobody", "hold"});
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(testing::eventually([&] { return lines("holder").size() >= 6; }, 20000));
  EXPECT_EQ(lines("holder"), (std::vector<std::string>{"ok from root", "truncate EPERM", "grow EPERM", "lock done",
                                                        "table EACCES", "held"}));
  EXPECT_STREQ(open_view, "from nobody");
  open_view[kSize - 1] = 'x';
  HANDLE again = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "OstrelBrokerOpen");
  ASSERT_NE(again, nullptr);
  auto* whole = static_cast<char*>(MapViewOfFile(again, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole[kSize - 1], 'x');
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "OstrelBrokerAfter");
  EXPECT_NE(event, nullptr);
  EXPECT_TRUE(SetEvent(event));
  CloseHandle(event);
  UnmapViewOfFile(whole);
  CloseHandle(again);
  programs_.stop_all(2000);
  for (HANDLE h : handles) CloseHandle(h);
}

// A DACL of allowing entries, in buf.
ACL* allowing(std::vector<BYTE>* buf, const std::vector<std::pair<DWORD, PSID>>& entries) {
  buf->assign(512, 0);
  auto* acl = reinterpret_cast<ACL*>(buf->data());
  bool ok = InitializeAcl(acl, static_cast<DWORD>(buf->size()), ACL_REVISION);
  for (const auto& [mask, sid] : entries) ok = ok && AddAccessAllowedAce(acl, ACL_REVISION, mask, sid);
  return ok ? acl : nullptr;
}

// Events, mutexes and semaphores that root shares by their creation
// security reach another user's process through the service's broker,
// within what they grant its user and groups, and every call on them is
// checked against what was granted; refusals are logged. A mutex the
// other process takes is its thread's: it waits while root owns it, holds
// it recursively, and its end without a release abandons it to root.
TEST_F(KeeperTest, BrokerHandsEventsMutexesAndSemaphoresWithinTheirSecurity) {
  if (geteuid() != 0) GTEST_SKIP() << "a client of another user: needs root";
  start_keeper(1);
  constexpr DWORD kSync = SYNCHRONIZE;
  alignas(8) BYTE group_sid[64];
  DWORD size = sizeof group_sid;
  ASSERT_TRUE(host_group_sid(4242, group_sid, &size));
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &everyone));
  std::vector<BYTE> group_buf, sync_buf;
  ACL* by_group = allowing(&group_buf, {{kSync | EVENT_MODIFY_STATE, group_sid}});
  ACL* sync_only = allowing(&sync_buf, {{kSync, everyone}});
  FreeSid(everyone);
  ASSERT_NE(by_group, nullptr);
  ASSERT_NE(sync_only, nullptr);
  SECURITY_DESCRIPTOR open_sd, group_sd, sync_sd;
  for (auto [sd, acl] : {std::pair{&open_sd, static_cast<ACL*>(nullptr)}, {&group_sd, by_group}, {&sync_sd, sync_only}}) {
    ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE));
  }
  SECURITY_ATTRIBUTES open_sa = {sizeof open_sa, &open_sd, FALSE}, group_sa = {sizeof group_sa, &group_sd, FALSE},
                      sync_sa = {sizeof sync_sa, &sync_sd, FALSE};
  HANDLE mutex = CreateMutexA(&open_sa, TRUE, "OstrelBrokerMutex");
  HANDLE event = CreateEventA(&group_sa, TRUE, FALSE, "OstrelBrokerEvent");
  HANDLE semaphore = CreateSemaphoreA(&sync_sa, 0, 5, "OstrelBrokerSemaphore");
  HANDLE own = CreateEventA(nullptr, TRUE, FALSE, "OstrelBrokerPrivateEvent");
  ASSERT_TRUE(mutex && event && semaphore && own);

  auto client = [&](const std::string& tag, const std::string& groups, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", groups,
                                     testing::test_bin("zanbrokered")};
    argv.insert(argv.end(), args.begin(), args.end());
    return programs_.start(tag, argv);
  };
  const std::string sync = std::to_string(kSync), modify = std::to_string(kSync | EVENT_MODIFY_STATE);
  struct Case {
    const char* id;
    std::string groups;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    const char* refused_by;  // the procedure whose refusal is logged
  } cases[] = {
      {"group-member-sets", "--groups=4242", {"open", "event", "OstrelBrokerEvent", modify, "set", "reset", "set"},
       {"ok", "ok", "ok", "ok"}, nullptr},
      {"not-in-group", "--clear-groups", {"open", "event", "OstrelBrokerEvent", sync}, {"err 5"},
       "ZanOpenObjectInKernel"},
      {"more-than-granted", "--clear-groups", {"open", "semaphore", "OstrelBrokerSemaphore", "2031619"}, {"err 5"},
       "ZanOpenObjectInKernel"},
      {"call-not-granted", "--clear-groups", {"open", "semaphore", "OstrelBrokerSemaphore", sync, "post", "1"},
       {"ok", "err 5"}, "ZanObjectCallInKernel"},
      {"private", "--clear-groups", {"open", "event", "OstrelBrokerPrivateEvent", sync}, {"err 5"},
       "ZanOpenObjectInKernel"},
      {"other-type", "--clear-groups", {"open", "mutex", "OstrelBrokerEvent", sync}, {"err 6"}, nullptr},
      {"no-such-name", "--clear-groups", {"open", "event", "OstrelBrokerNone", sync}, {"err 2"}, nullptr},
      {"wrong-call", "--clear-groups", {"open", "mutex", "OstrelBrokerMutex", sync, "set"}, {"ok", "err 6"}, nullptr},
  };
  for (const Case& c : cases) {
    pid_t pid = client(c.id, c.groups, c.args);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(programs_.wait_exit(pid, 20000), std::optional<int>(0)) << c.id;
    EXPECT_EQ(lines(c.id), c.lines) << c.id;
    if (c.refused_by) {
      EXPECT_TRUE(testing::eventually(
          [&] { return has_event(0x80000BBC, {c.refused_by, std::to_string(pid), "65534"}); }, 10000))
          << c.id;
    }
  }
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  // A semaphore wait goes on once root posts.
  pid_t sem_waiter = client("sem", "--clear-groups", {"open", "semaphore", "OstrelBrokerSemaphore", sync, "wait", "-1"});
  ASSERT_TRUE(testing::eventually([&] { return lines("sem").size() == 1; }, 20000));
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
  EXPECT_EQ(programs_.wait_exit(sem_waiter, 20000), std::optional<int>(0));
  EXPECT_EQ(lines("sem"), (std::vector<std::string>{"ok", "wait 0"}));
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 0);

  // The mutex root owns: the client waits for it, owns it (twice), lets it
  // go, takes it again and ends holding it.
  pid_t taker = client("mutex", "--clear-groups",
                       {"open", "mutex", "OstrelBrokerMutex", sync, "wait", "-1", "wait", "0", "release", "release",
                        "release", "wait", "-1", "exit"});
  ASSERT_TRUE(testing::eventually([&] { return lines("mutex").size() == 1; }, 20000));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(programs_.wait_exit(taker, 20000), std::optional<int>(0));
  EXPECT_EQ(lines("mutex"), (std::vector<std::string>{"ok", "wait 0", "wait 0", "ok", "ok", "err 288", "wait 0"}));
  EXPECT_EQ(WaitForSingleObject(mutex, 20000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  for (HANDLE h : {mutex, event, semaphore, own}) CloseHandle(h);
}

// What another user's process holds through the broker it holds until it
// closes the handle, not only until it ends: the name goes once root's
// handles and the client's are closed, while the client still runs.
TEST_F(KeeperTest, BrokeredHoldEndsWithItsHandle) {
  if (geteuid() != 0) GTEST_SKIP() << "a client of another user: needs root";
  start_keeper(1);
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
  HANDLE held = CreateEventA(&sa, TRUE, FALSE, "OstrelBrokerHeld");
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, "OstrelBrokerHeldSection");
  HANDLE go = CreateEventA(&sa, TRUE, FALSE, "OstrelBrokerGo");
  ASSERT_TRUE(held && section && go);
  const std::string sync = std::to_string(SYNCHRONIZE), read = std::to_string(FILE_MAP_READ);
  pid_t client = programs_.start(
      "client", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 testing::test_bin("zanbrokered"), "open", "event", "OstrelBrokerHeld", sync, "open", "section",
                 "OstrelBrokerHeldSection", read, "open", "event", "OstrelBrokerGo", sync, "wait", "-1", "close", "0",
                 "close", "1", "hold"});
  ASSERT_TRUE(testing::eventually([&] { return lines("client").size() == 3; }, 20000));
  EXPECT_EQ(lines("client"), (std::vector<std::string>{"ok", "ok", "ok"}));
  CloseHandle(held);
  CloseHandle(section);
  // The client's holds keep both.
  for (int round = 0; round < 2; ++round) {
    HANDLE event_again = OpenEventA(SYNCHRONIZE, FALSE, "OstrelBrokerHeld");
    HANDLE section_again = OpenFileMappingA(FILE_MAP_READ, FALSE, "OstrelBrokerHeldSection");
    if (round == 0) {
      EXPECT_NE(event_again, nullptr);
      EXPECT_NE(section_again, nullptr);
      if (event_again) CloseHandle(event_again);
      if (section_again) CloseHandle(section_again);
      ASSERT_TRUE(SetEvent(go));
      ASSERT_TRUE(testing::eventually([&] { return lines("client").size() == 7; }, 20000));
      EXPECT_EQ(lines("client"), (std::vector<std::string>{"ok", "ok", "ok", "wait 0", "ok", "ok", "held"}));
    } else {
      EXPECT_EQ(event_again, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(section_again, nullptr);
    }
  }
  EXPECT_EQ(kill(client, 0), 0);  // still running
  programs_.stop_all(2000);
  CloseHandle(go);
}

// An emulated program of another user under root's service meets the
// writer mutex, the shared section and the global critical sections through
// the broker: it takes a process-table slot, waits for a critical section
// that root's program holds until that one is killed, and queues a message
// (in the text heap that root's side made) that root's program receives.
TEST_F(KeeperTest, ProgramOfAnotherUserSharesTheKernelMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "a program of another user: needs root";
  start_keeper();
  std::vector<std::string> made = run("make", {"msgget", "4680", "0x3b6"});
  ASSERT_EQ(made.size(), 1u);
  std::string id = made[0].substr(3);
  EXPECT_EQ(run("first", {"msgsnd", id, "3", "from root", "0"}), (std::vector<std::string>{"ok"}));
  pid_t holder = zanipc("holder", {"enter", "MsqIdClassGlobalCriticalSection", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("holder").empty(); }));
  pid_t guest = programs_.start(
      "guest", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testing::test_bin("zanipc"),
                "slot", "msgsnd", id, "7", "from nobody", "0", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("guest").empty(); }, 20000));
  std::vector<std::string> slot = lines("guest");
  ASSERT_EQ(slot[0].substr(0, 3), "ok ") << slot[0];
  // The send waits for the queues' section.
  EXPECT_EQ(lines("guest").size(), 1u);
  kill(holder, SIGKILL);
  programs_.wait_exit(holder, 5000);
  ASSERT_TRUE(testing::eventually([&] { return lines("guest").size() == 2; }, 30000));
  EXPECT_EQ(lines("guest")[1], "ok");
  // Its slot, as root's program sees the table.
  std::string entry = " " + slot[0].substr(3) + ":" + std::to_string(guest) + " ";
  std::vector<std::string> table = run("ptab", {"ptab"});
  ASSERT_EQ(table.size(), 1u);
  EXPECT_NE((table[0] + " ").find(entry), std::string::npos) << table[0];
  EXPECT_EQ(run("receive", {"msgrcv", id, "7", "100", "0", "msgrcv", id, "3", "100", "0"}),
            (std::vector<std::string>{"ok 7 from nobody", "ok 3 from root"}));
}

// Record locks between zanipc processes: deadlock refusal, a killed
// holder's sleeper getting the lock, the sleeper limit, a killed sleeper's
// record freed, an interrupted wait, and a mandatory lock refusing another
// process's read.
TEST_F(KeeperTest, RecordLocksAcrossProcesses) {
  start_keeper();
  auto sleepers = [&](int n) {
    std::vector<std::string> l = run("locks", {"locks"});
    return l.size() == 1 && l[0].find(" sleepers=" + std::to_string(n)) != std::string::npos;
  };
  std::vector<std::string> made = run("gate", {"semget", "4690", "1", "0x3b6"});
  ASSERT_EQ(made.size(), 1u);
  std::string gate = made[0].substr(3);
  // b holds [20, 30), then (once a sleeps for it) asks for a's [0, 10).
  pid_t b = zanipc("b", {"lock", "/f1", "20", "10", "w", "0", "semop", gate, "0:-1:0", "lock", "/f1", "0", "10", "w",
                         "1", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("b").empty(); }));
  pid_t a = zanipc("a", {"lock", "/f1", "0", "10", "w", "0", "lock", "/f1", "20", "10", "w", "1", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("a").empty() && sleepers(1); }));
  run("open", {"semop", gate, "0:+1:0"});
  ASSERT_TRUE(testing::eventually([&] { return lines("b").size() >= 3; }));
  EXPECT_EQ(lines("b"), (std::vector<std::string>{"ok", "ok", "err 78"}));
  EXPECT_EQ(run("getlk", {"getlk", "/f1", "25", "1", "r", "getlk", "/f1", "40", "1", "r"}),
            (std::vector<std::string>{"ok w 20 10 " + std::to_string(b), "ok none"}));

  // Killing the holder wakes its sleeper, which gets the lock.
  kill(b, SIGKILL);
  programs_.wait_exit(b, 5000);
  ASSERT_TRUE(testing::eventually([&] { return lines("a").size() >= 2; }, 20000));
  EXPECT_EQ(lines("a"), (std::vector<std::string>{"ok", "ok"}));
  EXPECT_TRUE(sleepers(0));

  // Ten sleepers on a's lock; the eleventh gets 79. A killed one's record
  // is freed; an interrupted one leaves none.
  std::vector<pid_t> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(zanipc("w" + std::to_string(i), {"lock", "/f1", "0", "5", "r", "1"}));
  ASSERT_TRUE(testing::eventually([&] { return sleepers(10); }));
  EXPECT_EQ(run("eleventh", {"lock", "/f1", "0", "5", "r", "1"}), (std::vector<std::string>{"err 79"}));
  kill(waiting[0], SIGKILL);
  programs_.wait_exit(waiting[0], 5000);
  EXPECT_TRUE(testing::eventually([&] { return sleepers(9); }, 5000));
  EXPECT_EQ(run("interrupt", {"interrupt", std::to_string(waiting[1])}), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(programs_.wait_exit(waiting[1], 5000), std::optional<int>(0));
  EXPECT_EQ(lines("w1"), (std::vector<std::string>{"err 4"}));
  EXPECT_TRUE(sleepers(8));
  kill(a, SIGKILL);
  programs_.wait_exit(a, 5000);
  for (int i = 2; i < 10; ++i) {
    EXPECT_EQ(programs_.wait_exit(waiting[i], 5000), std::optional<int>(0));
    EXPECT_EQ(lines("w" + std::to_string(i)), (std::vector<std::string>{"ok"}));
  }
  // Each ended normally and released its lock on its way out.
  EXPECT_TRUE(testing::eventually([&] { return run("empty", {"locks"})[0] == "ok -1- sleepers=0"; }, 5000));

  // A mandatory write lock refuses another process's read of its bytes,
  // until its holder is gone.
  std::ofstream(drive_.path() + "/f4") << std::string(64, 'd');
  pid_t m = zanipc("m", {"mlock", "/f4", "0", "10", "w", "0", "sleep", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !lines("m").empty(); }));
  EXPECT_EQ(lines("m")[0], "ok");
  EXPECT_EQ(run("reader", {"readfile", "/f4", "5", "2", "readfile", "/f4", "20", "2"}),
            (std::vector<std::string>{"err 33", "ok 2"}));
  kill(m, SIGKILL);
  programs_.wait_exit(m, 5000);
  EXPECT_EQ(run("reader2", {"readfile", "/f4", "5", "2"}), (std::vector<std::string>{"ok 2"}));
}

}  // namespace
}  // namespace ostrel::zan
