// The shared section, the process table and the global critical sections
// across real processes: zanipc instances started by the test, the test
// process attached itself (it plays the kernel service's clean-up), and
// forked children for the stress of enter, timed enter and leave.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <chrono>
#include <map>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_childwatch.h"
#include "emulation/kernel/zk_interface.h"
#include "platform/base/procstat.h"
#include "platform/files/pipe.h"
#include "platform/process/exitcode.h"
#include "platform/system/eventlog.h"
#include "platform/system/registry.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace ostrel::zan {
namespace {

constexpr const char* kMsq = "MsqIdClassGlobalCriticalSection";
constexpr const char* kSem = "SemIdClassGlobalCriticalSection";

uint32_t default_size() {
  long page = sysconf(_SC_PAGESIZE);
  return static_cast<uint32_t>((2617576 / page + 1) * page);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class ZanProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zan-processes", false));
    programs_.set_root(drive_.path());
  }
  void TearDown() override {
    programs_.stop_all(2000);
    if (attached_) {
      DetachFromGlobalCriticalSection(&local_);
      ZanTerminateSharedMemory();
    }
    ShutdownEventSource();
    OurProcessTableEntry = -1;
  }

  pid_t start(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), testing::test_bin("zanipc"));
    return programs_.start(name, args);
  }
  std::vector<std::string> lines(const std::string& name) {
    return split_lines(testing::read_file(drive_.path() + "/" + name + ".out"));
  }
  bool lines_reach(const std::string& name, size_t n) {
    return testing::eventually([&] { return lines(name).size() >= n; }, 20000);
  }
  // Runs zanipc to its end; its lines.
  std::vector<std::string> run(const std::string& name, std::vector<std::string> args) {
    pid_t pid = start(name, std::move(args));
    EXPECT_EQ(programs_.wait_exit(pid, 20000), std::optional<int>(0)) << name;
    return lines(name);
  }
  void set_limit(const char* name, const char* value) {
    std::string cmd = testing::test_bin("ostrelreg");
    ASSERT_EQ(testing::run({cmd.c_str(), "set", "HKLM\\Software\\Pellfax\\Zantrix\\Zantrix Kernel", name, "REG_DWORD",
                            value}),
              0);
  }
  // Attaches the test process: section, a slot of its own and the message
  // queues' section; events of the source "ZanTest" at LogLevel level.
  void attach(DWORD level = 2) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pellfax\\Zantrix\\ZanTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, "LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&level), sizeof level);
    RegCloseKey(k);
    ASSERT_EQ(InitializeEventSource("ZanTest"), 1);
    int created = 0, taken = 0;
    ASSERT_EQ(ZanInitSharedMemory(&created), 1);
    my_slot_ = ZanAllocateProcessTableEntry(static_cast<int>(GetCurrentProcessId()), 0, &taken, 1);
    ASSERT_GE(my_slot_, 0);
    OurProcessTableEntry = my_slot_;
    ASSERT_EQ(ZanInitSharedResources(created), 1);
    shared_ = ZanRequestSharedMemoryAddress();
    ASSERT_EQ(AttachToGlobalCriticalSection(&local_, &shared_->MsqIdCsGlobalPortion, kMsq), 1);
    attached_ = true;
  }
  // Ends the watchers that InitializeChildWatch started, lets the sections
  // go and frees the records, so that another test
  // of this process starts them afresh.
  void stop_child_watch() {
    ASSERT_TRUE(StopChildWatch(5000));
    for (auto& section : ZanKernelSections) DetachFromGlobalCriticalSection(&section);
    ZanDestroyLinkedList(ChildList);
    ChildList = nullptr;
  }
  int32_t lock_count() { return std::atomic_ref<int32_t>(shared_->MsqIdCsGlobalPortion.LockCount).load(); }
  int32_t wait_count(int slot) { return std::atomic_ref<int32_t>(shared_->ProcessTable[slot].WaitCount[1]).load(); }
  bool has_event(unsigned id) {
    std::vector<EventRecord> records;
    eventlog_read("ZanTest", 0, &records);
    for (const auto& r : records)
      if (r.event_id == id) return true;
    return false;
  }

  testing::DriveRoot drive_;
  testing::Programs programs_;
  bool attached_ = false;
  int my_slot_ = -1;
  _SHARED_MEMORY* shared_ = nullptr;
  _GLOBAL_LOCAL_CRITICAL_SECTION local_{};
};

// Limits from the registry. A root whose kernel service was never installed
// has no key: the section's creator logs that and takes the defaults. The
// installation writes the 13 values at their defaults and keeps a value
// set before it; a start then logs nothing. A value set changes the size;
// a refused value keeps its default and is logged by its name.
TEST_F(ZanProcessesTest, SectionSizeFromTheRegistryLimits) {
  auto limit_events = [] {
    std::vector<EventRecord> records;
    EXPECT_TRUE(eventlog_read("", 0, &records));
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records)
      if (r.event_id == 0xC0000FCDu) out.push_back(r.strings);
    return out;
  };
  std::string size = std::to_string(default_size());
  EXPECT_EQ(run("no-key", {"section"}), std::vector<std::string>{"ok " + size + " 1"});
  EXPECT_EQ(limit_events().size(), 1u);
  set_limit("Message Queue Identifiers", "100");
  std::string keeper = testing::test_bin("zankeeper");
  ASSERT_EQ(testing::run({keeper.c_str(), "install"}), 0);
  struct Row {
    const char* name;
    DWORD value;
  };
  const Row installed[] = {
      {"Message Queue Identifiers", 100},  {"Bytes per Queue", 8192},
      {"Max message size", 8192},          {"Messages in the system", 50},
      {"Semaphore Identifiers", 10},       {"Semaphores in the system", 255},
      {"SemUndo entries", 30},             {"Semaphores per Identifier", 255},
      {"Operations per semop call", 100},  {"Undo entries per process", 10},
      {"Shared Memory Identifiers", 100},  {"File locks in the system", 255},
      {"Processes that can sleep for locks", 10},
  };
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Pellfax\\Zantrix\\Zantrix Kernel", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  for (const Row& row : installed) {
    DWORD v = 0, type = 0, bytes = sizeof v;
    EXPECT_EQ(RegQueryValueExA(key, row.name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &bytes), ERROR_SUCCESS)
        << row.name;
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << row.name;
    EXPECT_EQ(v, row.value) << row.name;
  }
  RegCloseKey(key);
  EXPECT_EQ(run("installed", {"section"}), std::vector<std::string>{"ok 2629632 1"});
  EXPECT_EQ(limit_events().size(), 1u);
  set_limit("Message Queue Identifiers", "50");
  set_limit("Semaphore Identifiers", "223");
  EXPECT_EQ(run("refused", {"section"}), std::vector<std::string>{"ok " + size + " 1"});
  bool logged = false;
  for (const auto& strings : limit_events()) logged |= !strings.empty() && strings[0] == "Semaphore Identifiers";
  EXPECT_TRUE(logged);
}

TEST_F(ZanProcessesTest, CreationRaceHasOneCreatorAndOneSize) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 10; ++i) pids.push_back(start("race" + std::to_string(i), {"section", "sleep", "2"}));
  int creators = 0;
  std::set<std::string> sizes;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(programs_.wait_exit(pids[i], 30000), std::optional<int>(0));
    std::vector<std::string> out = lines("race" + std::to_string(i));
    ASSERT_EQ(out.size(), 2u);
    std::string first = out[0];
    ASSERT_EQ(first.rfind("ok ", 0), 0u) << first;
    size_t space = first.rfind(' ');
    sizes.insert(first.substr(3, space - 3));
    creators += first.substr(space + 1) == "1";
  }
  EXPECT_EQ(sizes, std::set<std::string>{std::to_string(default_size())});
  EXPECT_EQ(creators, 1);
}

// A creator killed half-way (section made, not yet ready) leaves an
// abandoned writer mutex; the next process makes the section afresh.
TEST_F(ZanProcessesTest, CreatorKilledHalfWayIsReplaced) {
  int up[2];
  ASSERT_EQ(pipe(up), 0);
  pid_t creator = fork();
  if (creator == 0) {
    int created = 0;
    ZanInitSharedMemory(&created);
    char c = created ? '1' : '0';
    if (write(up[1], &c, 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  // Keep the half-made section alive past its creator.
  HANDLE keep = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kSharedMemoryName);
  ASSERT_NE(keep, nullptr);
  kill(creator, SIGKILL);
  waitpid(creator, nullptr, 0);
  std::string size = std::to_string(default_size());
  EXPECT_EQ(run("next", {"section"}), std::vector<std::string>{"ok " + size + " 1"});
  EXPECT_EQ(run("after", {"section"}), std::vector<std::string>{"ok " + size + " 0"});
  CloseHandle(keep);
  close(up[0]);
  close(up[1]);
}

// The creator marks a ready section in its header and at its end; a
// process that finds either mark attaches to it as it is (a section marked
// only at its end is one made by an older creator).
TEST_F(ZanProcessesTest, EitherReadyMarkMakesTheSectionReady) {
  attach();
  auto* bytes = reinterpret_cast<volatile uint8_t*>(shared_);
  uint32_t size = ZanSharedMemorySize();
  uint8_t header_mark = shared_->ReadyMark, end_mark = bytes[size - 1];
  ASSERT_NE(header_mark, 0);
  ASSERT_EQ(end_mark, header_mark);
  const struct {
    const char* name;
    bool header, end;
  } cases[] = {{"header-only", true, false}, {"end-only", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZanRequestSharedMemoryAccess();
    shared_->ReadyMark = c.header ? header_mark : 0;
    bytes[size - 1] = c.end ? end_mark : 0;
    ZanReleaseSharedMemoryAccess();
    EXPECT_EQ(run(c.name, {"section"}), std::vector<std::string>{"ok " + std::to_string(size) + " 0"});
    // Not made afresh: this process's slot is still there.
    EXPECT_EQ(ZanQueryProcessTableEntry(static_cast<int>(GetCurrentProcessId())), my_slot_);
  }
}

// The slot search takes the lowest free slot among those in use, going past
// them only when none is free, and frees on its way every slot a dead
// process left under the pid being given a slot.
TEST_F(ZanProcessesTest, TheLowestFreeSlotIsTakenAndStaleSlotsOfThePidFreed) {
  attach();
  int taken = 0;
  auto take = [&](int pid) { return ZanAllocateProcessTableEntry(pid, 0, &taken, 1); };
  int a = take(700001), b = take(700002), c = take(700003);
  ASSERT_GE(a, 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_EQ(shared_->MaxProcessesUsed, static_cast<uint32_t>(c + 1));
  ZanReleaseProcessTableEntry(b, 700002);
  EXPECT_EQ(take(700004), b);
  EXPECT_EQ(shared_->MaxProcessesUsed, static_cast<uint32_t>(c + 1));
  int d = take(700005);
  EXPECT_EQ(d, c + 1);
  EXPECT_EQ(shared_->MaxProcessesUsed, static_cast<uint32_t>(d + 1));
  // 700005 died holding its slot with a signal routine, and its pid is
  // given again while a slot below is free: the new process takes the free
  // slot and the dead one's is freed, not found again.
  ZanReleaseProcessTableEntry(b, 700004);
  ZanRequestSharedMemoryAccess();
  shared_->ProcessTable[d].Raise = 0x1234;
  uint32_t attached = shared_->AttachedProcesses;
  ZanReleaseSharedMemoryAccess();
  EXPECT_EQ(take(700005), b);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(shared_->ProcessTable[d].Raise, 0u);
  EXPECT_EQ(shared_->AttachedProcesses, attached);
  EXPECT_EQ(ZanQueryProcessTableEntry(700005), b);
  for (auto [slot, pid] : {std::pair{a, 700001}, {b, 700005}, {c, 700003}}) ZanReleaseProcessTableEntry(slot, pid);
}

TEST_F(ZanProcessesTest, SlotsOfRealProcesses) {
  attach();
  int me = static_cast<int>(GetCurrentProcessId());
  // A child whose slot this process reserves before the child attaches.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::string out_path = drive_.path() + "/child.out";
  std::string bin = testing::test_bin("zanipc");
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(3);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    execl(bin.c_str(), bin.c_str(), "slot", "ptab", "sleep", "30", nullptr);
    _exit(4);
  }
  close(go[0]);
  constexpr int kReserved = 7;
  ZanRequestSharedMemoryAccess();
  shared_->ProcessTable[kReserved].pid = child;
  shared_->ProcessTable[kReserved].Raise = 1;
  shared_->ProcessTable[kReserved].ParentOffset = my_slot_;
  shared_->ProcessTable[kReserved].ppid = me;
  ++shared_->AttachedProcesses;
  if (shared_->MaxProcessesUsed < kReserved + 1) shared_->MaxProcessesUsed = kReserved + 1;
  ZanReleaseSharedMemoryAccess();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  ASSERT_TRUE(lines_reach("child", 2));
  std::vector<std::string> out = lines("child");
  EXPECT_EQ(out[0], "ok 7");  // the reserved slot, though slot 1 is free
  EXPECT_EQ(out[1], "ok " + std::to_string(my_slot_) + ":" + std::to_string(me) + " 7:" + std::to_string(child));
  EXPECT_EQ(shared_->AttachedProcesses, 2u);  // taken over, counted once
  // The parent's slot is freed: the child reports ppid 1.
  ZanReleaseProcessTableEntry(my_slot_, me);
  EXPECT_EQ(shared_->ProcessTable[kReserved].ppid, 1);
  EXPECT_EQ(shared_->ProcessTable[kReserved].ParentOffset, -1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The kernel service frees the killed child's slot; its pid stays in the
  // slot but is not found any more.
  EXPECT_EQ(ZanQueryProcessTableEntry(child), kReserved);
  ZanReleaseProcessTableEntry(kReserved, child);
  EXPECT_EQ(shared_->ProcessTable[kReserved].pid, child);
  EXPECT_EQ(ZanQueryProcessTableEntry(child), -1);
  // A full table refuses the 557th process.
  int taken = 0;
  my_slot_ = ZanAllocateProcessTableEntry(me, 0, &taken, 1);
  OurProcessTableEntry = my_slot_;
  for (int i = 1; i < kProcessSlots; ++i) ASSERT_GE(ZanAllocateProcessTableEntry(700000 + i, 0, &taken, 1), 0);
  EXPECT_EQ(run("full", {"slot", "section"}),
            (std::vector<std::string>{"err 1816", "ok " + std::to_string(ZanSharedMemorySize()) + " 0"}));
}

// The mark that a slot's process wrote no record of its full exit code:
// on for a slot taken over with it, off once a record is on its way (the
// process's own, or a terminator's that finds the slot by pid), and never
// read as the child's once its slot names another process.
TEST_F(ZanProcessesTest, NoExitRecordMarkBelongsToTheSlotsProcess) {
  attach();
  constexpr int kChild = 700001, kNext = 700002;
  enum Step { kNothing, kOwnRecord, kTerminatorsRecord, kReused, kHostImage, kNotTakenOver };
  struct Case {
    const char* name;
    Step step;
    bool child_unrecorded;
  };
  const Case cases[] = {{"taken-over", kNothing, true},
                        {"own-record", kOwnRecord, false},
                        {"terminators-record", kTerminatorsRecord, false},
                        {"slot-reused", kReused, false},
                        {"host-image", kHostImage, false},
                        {"not-taken-over", kNotTakenOver, false}};
  // A slot prepared for pid by its parent, then taken over by pid's runtime.
  auto take_over = [&](int pid) {
    int taken = 0;
    int slot = ZanAllocateProcessTableEntry(-pid, 0, &taken, 1);
    EXPECT_GE(slot, 0);
    ZanRequestSharedMemoryAccess();
    shared_->ProcessTable[slot].pid = pid;
    ZanReleaseSharedMemoryAccess();
    EXPECT_EQ(ZanAllocateProcessTableEntry(pid, 0, &taken, 1, kFlagNoExitRecord), slot);
    EXPECT_EQ(taken, 1);
    return slot;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int slot = -1;
    if (c.step == kNotTakenOver) {
      int taken = 0;
      slot = ZanAllocateProcessTableEntry(kChild, 0, &taken, 1, kFlagNoExitRecord);
      EXPECT_EQ(taken, 0);
    } else {
      slot = take_over(kChild);
    }
    ASSERT_GE(slot, 0);
    int next_slot = -1;
    if (c.step == kOwnRecord) ZanClearNoExitRecordMark(kChild, slot);
    if (c.step == kTerminatorsRecord) ZanClearNoExitRecordMark(kChild, my_slot_);
    if (c.step == kHostImage) shared_->ProcessTable[slot].flags |= kFlagHostImage;
    // The child left its slot; the next process to start takes it over.
    ZanReleaseProcessTableEntry(slot, kChild);
    if (c.step == kReused) {
      next_slot = take_over(kNext);
      ASSERT_EQ(next_slot, slot);
      EXPECT_TRUE(ZanEndedWithoutExitRecord(slot, kNext));
    }
    EXPECT_EQ(ZanEndedWithoutExitRecord(slot, kChild), c.child_unrecorded);
    if (next_slot >= 0) ZanReleaseProcessTableEntry(next_slot, kNext);
  }
}

TEST_F(ZanProcessesTest, HolderKeepsOthersOutNestingAndTimedEnter) {
  attach();
  // This process holds the section; a second process waits until it leaves.
  EnterGlobalCriticalSection(&local_);
  pid_t b = start("b", {"enter", kMsq, "owner", kMsq});
  ASSERT_TRUE(testing::eventually([&] {
    int slot = ZanQueryProcessTableEntry(b);
    return lock_count() == 1 && slot >= 0 && wait_count(slot) == 1;
  }));
  EXPECT_TRUE(lines("b").empty());
  LeaveGlobalCriticalSection(&local_);
  ASSERT_EQ(programs_.wait_exit(b, 20000), std::optional<int>(0));
  EXPECT_EQ(lines("b"), (std::vector<std::string>{"ok", "ok " + std::to_string(b)}));
  EXPECT_EQ(lock_count(), -1);
  // Three nested enters: only the third leave frees the section.
  pid_t n = start("nested", {"enter", kMsq, "enter", kMsq, "enter", kMsq, "leave", kMsq, "owner", kMsq, "leave", kMsq,
                             "owner", kMsq, "leave", kMsq, "owner", kMsq, "leave", kMsq});
  ASSERT_EQ(programs_.wait_exit(n, 20000), std::optional<int>(0));
  std::string p = std::to_string(n);
  EXPECT_EQ(lines("nested"), (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok " + p, "ok", "ok " + p, "ok", "ok 0",
                                                       "err 288"}));
  EXPECT_EQ(lock_count(), -1);
  // Unknown names are refused.
  EXPECT_EQ(run("bogus", {"enter", "BogusGlobalCriticalSection", "owner", "Bogus"}),
            (std::vector<std::string>{"err 123", "err 123"}));
  // A timed enter on a section that a live process holds gives up and
  // leaves the count as it was.
  pid_t a = start("a", {"enter", kMsq, "sleep", "60"});
  ASSERT_TRUE(lines_reach("a", 1));
  EXPECT_EQ(WhoOwnsCriticalSection(&shared_->MsqIdCsGlobalPortion), static_cast<uint32_t>(a));
  EXPECT_EQ(lock_count(), 0);
  EXPECT_EQ(EnterGlobalCriticalSectionEx(&local_, 300), 0);
  EXPECT_EQ(lock_count(), 0);
  EXPECT_EQ(WhoOwnsCriticalSection(&shared_->MsqIdCsGlobalPortion), static_cast<uint32_t>(a));
}

TEST_F(ZanProcessesTest, KilledWaiterAndKilledOwnerAreRepaired) {
  attach();
  pid_t a = start("a", {"enter", kMsq, "sleep", "60"});
  ASSERT_TRUE(lines_reach("a", 1));
  pid_t b = start("b", {"enter", kMsq});
  int b_slot = -1;
  ASSERT_TRUE(testing::eventually([&] {
    b_slot = ZanQueryProcessTableEntry(b);
    return lock_count() == 1 && b_slot >= 0 && wait_count(b_slot) == 1;
  }));
  kill(b, SIGKILL);
  ASSERT_EQ(programs_.wait_exit(b, 20000), std::optional<int>(128 + SIGKILL));
  // The kernel service acts for the dead waiter's slot.
  OurProcessTableEntry = b_slot;
  EXPECT_EQ(CleanupGlobalCriticalSection(&local_), 1);
  OurProcessTableEntry = my_slot_;
  ZanReleaseProcessTableEntry(b_slot, b);
  EXPECT_EQ(lock_count(), 0);
  EXPECT_TRUE(has_event(0x80000BC1u));
  EXPECT_FALSE(has_event(0x400007D7u));  // information: below LogLevel 2
  // The owner dies with a waiter: found, and the section handed on.
  pid_t c = start("c", {"enter", kMsq, "owner", kMsq});
  ASSERT_TRUE(testing::eventually([&] { return lock_count() == 1; }));
  kill(a, SIGKILL);
  ASSERT_EQ(programs_.wait_exit(a, 20000), std::optional<int>(128 + SIGKILL));
  EXPECT_EQ(WhoOwnsCriticalSection(&shared_->MsqIdCsGlobalPortion), static_cast<uint32_t>(a));
  AdjustGlobalCriticalSection(&local_);
  ASSERT_EQ(programs_.wait_exit(c, 20000), std::optional<int>(0));
  EXPECT_EQ(lines("c"), (std::vector<std::string>{"ok", "ok " + std::to_string(c)}));
  EXPECT_EQ(lock_count(), -1);
  // The owner dies alone: the section is freed.
  pid_t d = start("d", {"enter", kMsq, "sleep", "60"});
  ASSERT_TRUE(lines_reach("d", 1));
  kill(d, SIGKILL);
  ASSERT_EQ(programs_.wait_exit(d, 20000), std::optional<int>(128 + SIGKILL));
  EXPECT_EQ(WhoOwnsCriticalSection(&shared_->MsqIdCsGlobalPortion), static_cast<uint32_t>(d));
  AdjustGlobalCriticalSection(&local_);
  EXPECT_EQ(lock_count(), -1);
  EXPECT_EQ(WhoOwnsCriticalSection(&shared_->MsqIdCsGlobalPortion), 0u);
  EnterGlobalCriticalSection(&local_);
  EXPECT_EQ(WhoOwnsCriticalSection(&shared_->MsqIdCsGlobalPortion), GetCurrentProcessId());
  LeaveGlobalCriticalSection(&local_);
}

// The kernel service's check after a deregistration, which runs once the
// process has its answer and goes on: it leaves a section on behalf of the
// process that deregistered while that process still runs or after it has
// ended, and never on behalf of a later process given the same pid (here:
// the start time it knows differs from the owner's).
TEST_F(ZanProcessesTest, ADeregistrationCheckActsOnlyForTheProcessThatDeregistered) {
  attach();
  ASSERT_EQ(InitializeChildWatch(), 1);
  GLOBAL_SHARED_CRITICAL_SECTION* sem = ZanKernelSections[GetGlobalCriticalSectionId(kSem)].GlobalPortion;
  ASSERT_NE(sem, nullptr);
  auto owner = [&](const std::string& name) {
    pid_t pid = start(name, {"enter", kSem, "sleep", "60"});
    EXPECT_TRUE(lines_reach(name, 1));
    return pid;
  };
  pid_t later = owner("later");
  uint64_t later_start = process_start_time(later);
  ASSERT_NE(later_start, 0u);
  RemoveProcess(static_cast<uint32_t>(later), later_start - 1);
  EXPECT_EQ(WhoOwnsCriticalSection(sem), static_cast<uint32_t>(later));
  EXPECT_FALSE(has_event(0x80000BB8u));
  // The process itself, still running.
  RemoveProcess(static_cast<uint32_t>(later), later_start);
  EXPECT_EQ(WhoOwnsCriticalSection(sem), 0u);
  EXPECT_TRUE(has_event(0x80000BB8u));
  // A process that has ended meanwhile.
  pid_t ended = owner("ended");
  uint64_t ended_start = process_start_time(ended);
  kill(ended, SIGKILL);
  ASSERT_EQ(programs_.wait_exit(ended, 20000), std::optional<int>(128 + SIGKILL));
  EXPECT_EQ(WhoOwnsCriticalSection(sem), static_cast<uint32_t>(ended));
  RemoveProcess(static_cast<uint32_t>(ended), ended_start);
  EXPECT_EQ(WhoOwnsCriticalSection(sem), 0u);
  // Whether it was registered is what the deregistration read first: once
  // the process has ended its watcher may remove the record before the
  // checks are done, and that is no unknown pid. Looked for only
  // afterwards, it is.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  auto pid = static_cast<uint32_t>(child);
  AddProcess(pid, nullptr);
  bool known = false;
  uint64_t begun = RegisteredStartTime(pid, &known);
  EXPECT_TRUE(known);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(testing::eventually([&] {
    RegisteredStartTime(pid, &known);
    return !known;
  }, 20000));
  auto unknown_pids = [] {
    std::vector<EventRecord> records;
    eventlog_read("ZanTest", 0, &records);
    return std::count_if(records.begin(), records.end(), [](const EventRecord& r) { return r.event_id == 0x80000BBDu; });
  };
  auto before = unknown_pids();
  RemoveProcess(pid, begun, 1);
  EXPECT_EQ(unknown_pids(), before);
  RemoveProcess(pid, begun);
  EXPECT_EQ(unknown_pids(), before + 1);
  // A process does not wait for its deregistration to be served: one that
  // comes after the watcher cleaned up is a deregistration all the same;
  // one of a pid that no watcher saw end is of an unknown process.
  auto deregister = [](uint32_t who) {
    RpcServerCall call;
    call.in.words = {who};
    call.caller_pid = who;
    ZanServe_KernelDeregisterProcess(&call);
    return call.fault;
  };
  EXPECT_TRUE(EndedAndCleanedUp(pid));
  EXPECT_EQ(deregister(pid), RPC_S_OK);
  EXPECT_EQ(unknown_pids(), before + 1);
  auto self = static_cast<uint32_t>(getpid());
  EXPECT_FALSE(EndedAndCleanedUp(self));
  EXPECT_EQ(deregister(self), RPC_S_OK);
  EXPECT_EQ(unknown_pids(), before + 2);
  // The watcher ends, the sections are let go.
  stop_child_watch();
}

// One thread watches the tree pipes of every registered process: while a
// process's pipe is whole its end goes unseen, and a pipe that breaks hands
// its own process (not another's) to the watcher, which cleans up after it
// once it has ended. The pipes break in another order than they came.
TEST_F(ZanProcessesTest, EachTreePipeHandsOnlyItsOwnProcessToTheWatcher) {
  attach();
  ASSERT_EQ(InitializeChildWatch(), 1);
  constexpr int kChildren = 3;
  pid_t children[kChildren];
  HANDLE writers[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    HANDLE reader = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writers[i], nullptr, 0));
    children[i] = fork();
    if (children[i] == 0) {
      // No write end of any pipe stays here: each breaks when the test
      // closes its own.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      pause();
      _exit(0);
    }
    ASSERT_GT(children[i], 0);
    AddProcess(static_cast<uint32_t>(children[i]), reader);
  }
  auto registered = [](pid_t pid) {
    bool known = false;
    RegisteredStartTime(static_cast<uint32_t>(pid), &known);
    return known;
  };
  auto ended = [&](int i) {
    kill(children[i], SIGKILL);
    waitpid(children[i], nullptr, 0);
  };
  // 0 ends with its pipe whole; 1 breaks its pipe and runs on; 2 breaks
  // its pipe and ends.
  ended(0);
  CloseHandle(writers[1]);
  CloseHandle(writers[2]);
  ended(2);
  ASSERT_TRUE(testing::eventually([&] { return !registered(children[2]); }, 20000));
  EXPECT_TRUE(registered(children[0]));
  EXPECT_TRUE(registered(children[1]));
  CloseHandle(writers[0]);
  EXPECT_TRUE(testing::eventually([&] { return !registered(children[0]); }, 20000));
  EXPECT_TRUE(registered(children[1]));
  ended(1);
  EXPECT_TRUE(testing::eventually([&] { return !registered(children[1]); }, 20000));
  stop_child_watch();
}

// How many times the watchers reported the end of each pid (cleaned up
// after a process without a slot), from the events at LogLevel 3.
std::map<pid_t, size_t> ends_reported() {
  std::vector<EventRecord> records;
  eventlog_read("ZanTest", 0, &records);
  std::map<pid_t, size_t> ends;
  for (const auto& r : records)
    if (r.event_id == 0x400007D3u && !r.strings.empty()) ++ends[std::atoi(r.strings[0].c_str())];
  return ends;
}

bool registered(pid_t pid) {
  bool known = false;
  RegisteredStartTime(static_cast<uint32_t>(pid), &known);
  return known;
}

// A child that waits to be killed, holding no descriptor of the test's (a
// tree pipe made by another thread meanwhile breaks without it).
pid_t idle_child() {
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    pause();
    _exit(0);
  }
  return pid;
}

void end_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The socket of a dead process's remote entries is removed by the watcher
// that cleans up after it, unless the process left its slot saying it had
// removed its socket itself; a process that died holding its slot, that
// left it without saying so, or that never took one, may have left its
// socket. A stand-in file at the socket's name shows whether the watcher
// removed it.
TEST_F(ZanProcessesTest, AnEndedProcesssSocketIsRemovedUnlessItsSlotSaysItWas) {
  attach();
  ASSERT_EQ(InitializeChildWatch(), 1);
  std::string dir = private_run_directory("remote");
  ASSERT_FALSE(dir.empty());
  enum Slot { kHeld, kLeftSocketRemoved, kLeft, kNone };
  struct Case {
    const char* name;
    Slot slot;
    bool removed;
  };
  const Case cases[] = {{"died-holding-its-slot", kHeld, true},
                        {"left-its-slot-socket-removed", kLeftSocketRemoved, false},
                        {"left-its-slot", kLeft, true},
                        {"never-took-a-slot", kNone, true}};
  for (const Case& c : cases) {
    pid_t child = idle_child();
    ASSERT_GT(child, 0);
    if (c.slot != kNone) {
      int taken_over = 0;
      int slot = ZanAllocateProcessTableEntry(child, child, &taken_over, 1);
      ASSERT_GE(slot, 0) << c.name;
      if (c.slot != kHeld) ZanReleaseProcessTableEntry(slot, child, c.slot == kLeftSocketRemoved);
    }
    std::string socket = dir + "/" + std::to_string(child) + "-" + std::to_string(process_start_time(child));
    FILE* f = fopen(socket.c_str(), "w");
    ASSERT_NE(f, nullptr) << socket;
    fclose(f);
    AddProcess(static_cast<uint32_t>(child), nullptr);
    end_child(child);
    ASSERT_TRUE(testing::eventually([&] { return !registered(child); }, 20000)) << c.name;
    EXPECT_EQ(access(socket.c_str(), F_OK) != 0, c.removed) << c.name;
    // The mark speaks of that one end: it was taken.
    EXPECT_FALSE(ZanTakeSocketRemovedMark(child)) << c.name;
    unlink(socket.c_str());
  }
  stop_child_watch();
}

// Several threads register processes while earlier ones end, more than one
// watcher holds, some come with a tree pipe, and one per thread is gone
// before its registration: every end is reported once, and a process that
// still runs keeps its record.
TEST_F(ZanProcessesTest, EveryEndIsReportedOnceWhileProcessesComeAndGo) {
  attach(3);
  ASSERT_EQ(InitializeChildWatch(), 1);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 24;
  std::vector<pid_t> ended[kThreads], survivors[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<pid_t> alive;
      for (int j = 0; j < kPerThread; ++j) {
        pid_t pid = idle_child();
        if (pid <= 0) return;
        HANDLE reader = nullptr, writer = nullptr;
        // Every fourth comes with a tree pipe, broken at once.
        if (j % 4 == 1 && CreatePipe(&reader, &writer, nullptr, 0)) CloseHandle(writer);
        AddProcess(static_cast<uint32_t>(pid), reader);
        alive.push_back(pid);
        if (j % 3 == 2) {
          end_child(alive.front());
          ended[t].push_back(alive.front());
          alive.erase(alive.begin());
        }
      }
      pid_t gone = idle_child();
      end_child(gone);
      AddProcess(static_cast<uint32_t>(gone), nullptr);
      ended[t].push_back(gone);
      survivors[t] = alive;
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<pid_t> all_ended, all_alive;
  for (int t = 0; t < kThreads; ++t) {
    all_ended.insert(all_ended.end(), ended[t].begin(), ended[t].end());
    all_alive.insert(all_alive.end(), survivors[t].begin(), survivors[t].end());
  }
  ASSERT_EQ(all_ended.size() + all_alive.size(), static_cast<size_t>(kThreads * (kPerThread + 1)));
  ASSERT_GT(all_alive.size(), static_cast<size_t>(kWatchedPerWatcher));
  EXPECT_TRUE(testing::eventually([&] { return std::none_of(all_ended.begin(), all_ended.end(), registered); },
                                  20000));
  for (pid_t pid : all_alive) EXPECT_TRUE(registered(pid)) << pid;
  auto ends = ends_reported();
  for (pid_t pid : all_ended) EXPECT_EQ(ends[pid], 1u) << pid;
  // The rest end at once; the watchers beyond the first stop when empty.
  for (pid_t pid : all_alive) end_child(pid);
  EXPECT_TRUE(testing::eventually([&] { return std::none_of(all_alive.begin(), all_alive.end(), registered); },
                                  20000));
  ends = ends_reported();
  for (pid_t pid : all_alive) EXPECT_EQ(ends[pid], 1u) << pid;
  EXPECT_TRUE(testing::eventually([] { return NumberOfChildWatchersRunning == 1; }, 20000));
  stop_child_watch();
}

// A copy of the service (fork) shares the epoll sets of the watchers with
// the service: a process that the copy registers must not reach them, where
// its end would be taken for the service's record of the same key.
TEST_F(ZanProcessesTest, ACopyOfTheServiceLeavesItsWatchersAlone) {
  attach(3);
  ASSERT_EQ(InitializeChildWatch(), 1);
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t copy = fork();
  if (copy == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    // A process that has ended, not yet reaped; the copy stays until told
    // to go, so that what it added to a set would still be reported.
    pid_t child = fork();
    if (child == 0) _exit(0);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    AddProcess(static_cast<uint32_t>(child), nullptr);
    if (write(done[1], "x", 1) != 1) _exit(2);
    if (read(go[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  ASSERT_GT(copy, 0);
  // The service's first record after the copy was made.
  pid_t live = idle_child();
  AddProcess(static_cast<uint32_t>(live), nullptr);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  char c;
  ASSERT_EQ(read(done[0], &c, 1), 1);
  // An end that comes after the copy registered its process is reported
  // after whatever the copy's would have been.
  pid_t marker = idle_child();
  AddProcess(static_cast<uint32_t>(marker), nullptr);
  end_child(marker);
  EXPECT_TRUE(testing::eventually([&] { return !registered(marker); }, 20000));
  EXPECT_TRUE(registered(live));
  EXPECT_EQ(ends_reported()[live], 0u);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(copy, &status, 0), copy);
  EXPECT_EQ(status, 0);
  end_child(live);
  EXPECT_TRUE(testing::eventually([&] { return !registered(live); }, 20000));
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  stop_child_watch();
}

// Enter, timed enter with short time-outs and leave from several processes
// at once; inside the section each checks that it is alone.
TEST_F(ZanProcessesTest, StressKeepsMutualExclusion) {
  attach();
  auto* inside = static_cast<std::atomic<int>*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  new (inside) std::atomic<int>(0);
  // Every child starts its rounds once all are ready.
  auto* ready = new (inside + 1) std::atomic<int>(0);
  constexpr int kChildren = 4;
  constexpr int kRounds = 2000;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      int taken = 0;
      int slot = ZanAllocateProcessTableEntry(static_cast<int>(getpid()), 0, &taken, 1);
      if (slot < 0) _exit(2);
      OurProcessTableEntry = slot;
      unsigned seed = static_cast<unsigned>(getpid());
      int violations = 0;
      ready->fetch_add(1);
      while (ready->load() < kChildren) sched_yield();
      for (int r = 0; r < kRounds; ++r) {
        bool entered = true;
        if (rand_r(&seed) % 2) entered = EnterGlobalCriticalSectionEx(&local_, rand_r(&seed) % 3) == 1;
        else EnterGlobalCriticalSection(&local_);
        if (!entered) continue;
        if (inside->fetch_add(1) != 0) ++violations;
        if (rand_r(&seed) % 2) sched_yield();
        inside->fetch_sub(1);
        LeaveGlobalCriticalSection(&local_);
      }
      ZanReleaseProcessTableEntry(slot, static_cast<int>(getpid()));
      _exit(violations ? 1 : 0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Nothing left over: free, and no release waiting for nobody.
  EXPECT_EQ(lock_count(), -1);
  EXPECT_EQ(WaitForSingleObject(local_.LockSemaphore, 0), WAIT_TIMEOUT);
  munmap(inside, 4096);
}

// A waiter killed after the owner left and handed the section to it: the
// clean-up takes that release and passes the section on instead of leaving
// the release over.
TEST_F(ZanProcessesTest, CleanupTakesAReleaseMeantForADeadWaiter) {
  attach();
  EnterGlobalCriticalSection(&local_);
  pid_t b = start("b", {"enter", kMsq, "sleep", "60"});
  int b_slot = -1;
  ASSERT_TRUE(testing::eventually([&] {
    b_slot = ZanQueryProcessTableEntry(b);
    return lock_count() == 1 && b_slot >= 0 && wait_count(b_slot) == 1;
  }));
  // Stop the waiter, leave (the release is now meant for it), then kill it
  // before it ever runs again.
  kill(b, SIGSTOP);
  ASSERT_TRUE(testing::eventually([&] {
    siginfo_t si{};
    return waitid(P_PID, b, &si, WSTOPPED | WNOHANG | WNOWAIT) == 0 && si.si_pid == b;
  }));
  LeaveGlobalCriticalSection(&local_);
  EXPECT_EQ(lock_count(), 0);
  kill(b, SIGKILL);
  ASSERT_EQ(programs_.wait_exit(b, 20000), std::optional<int>(128 + SIGKILL));
  OurProcessTableEntry = b_slot;
  EXPECT_EQ(CleanupGlobalCriticalSection(&local_), 1);
  OurProcessTableEntry = my_slot_;
  EXPECT_EQ(lock_count(), -1);
  EXPECT_EQ(WaitForSingleObject(local_.LockSemaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WhoOwnsCriticalSection(&shared_->MsqIdCsGlobalPortion), 0u);
}

// A timed waiter that gives up just as the owner leaves: the owner has
// counted it and its release is on the way. The waiter must take that
// release (and the section) rather than withdraw, or the release is left
// over and later lets two threads in.
TEST_F(ZanProcessesTest, TimedWaiterMeetingALeavingOwnerTakesTheRelease) {
  attach();
  EnterGlobalCriticalSection(&local_);
  GLOBAL_SHARED_CRITICAL_SECTION* g = &shared_->MsqIdCsGlobalPortion;
  std::atomic<int> result{-1};
  std::atomic<uint32_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = GetCurrentThreadId();
    result = EnterGlobalCriticalSectionEx(&local_, 100);
    if (result == 1) LeaveGlobalCriticalSection(&local_);
  });
  ASSERT_TRUE(testing::eventually([&] { return lock_count() == 1; }));
  // The first half of the owner's leave: it gives up the section and sees
  // the waiter counted; its release comes only after the waiter's time-out.
  g->RecursionCount = 0;
  std::atomic_ref<uint32_t>(g->OwningThread).store(0);
  std::atomic_ref<uint32_t>(g->OwningProcess).store(0);
  ASSERT_EQ(std::atomic_ref<int32_t>(g->LockCount).fetch_sub(1) - 1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(ReleaseSemaphore(local_.LockSemaphore, 1, nullptr));
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(lock_count(), -1);
  EXPECT_EQ(WaitForSingleObject(local_.LockSemaphore, 0), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace ostrel::zan
