// The shared section within one process: its size from the limits, the
// creator's initialisation, slots, open-file entries and the pool-family
// seams. Across processes: tests/zankernel.
#include "emulation/kernel/zan_shmem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <string>
#include <thread>

#include "emulation/kernel/zan_account.h"
#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_limits.h"
#include "platform/files/pipe.h"
#include "platform/system/registry.h"
#include "platform/sync/handles.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/task_state.h"

namespace ostrel::zan {
namespace {

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("zan-shmem", false)); }
  void TearDown() override {
    ZanTerminateSharedMemory();
    for (int f = 0; f < kPoolFamilies; ++f) ZanSetPoolFamily(static_cast<ZanPoolFamily>(f), nullptr, nullptr);
    ShutdownEventSource();
  }
  void set_limit(const char* name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKernelKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  _SHARED_MEMORY* attach() {
    int created = 0;
    EXPECT_EQ(ZanInitSharedMemory(&created), 1);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(ZanInitSharedResources(created), 1);
    return ZanRequestSharedMemoryAddress();
  }
  testing::DriveRoot drive_;
};

uint32_t read_all_limits() {
  ZanInitSemLimitsFromRegistry();
  ZanInitMsqLimitsFromRegistry();
  ZanInitFlockLimitsFromRegistry();
  ZanInitShmLimitsFromRegistry();
  return ZanComputeSharedMemorySize(4096);
}

TEST_F(SharedMemoryTest, SizeFromTheThirteenLimits) {
  EXPECT_EQ(read_all_limits(), 2621440u);  // 2,558,936 + 58,640 rounded up
  // One value at a time; a refused value keeps its default.
  struct Case {
    const char* name;
    DWORD value;
    uint32_t size;
  } cases[] = {
      {"Message Queue Identifiers", 100, 2629632},
      {"Message Queue Identifiers", 222, 2646016},
      {"Message Queue Identifiers", 223, 2621440},
      {"Semaphore Identifiers", 300, 2621440},
      {"Shared Memory Identifiers", 225, 2629632},
      {"Shared Memory Identifiers", 226, 2621440},
      {"Undo entries per process", 0x7FFFFFFF, 2621440},  // its pool would overflow 32 bits
      {"Messages in the system", 0x7FFFFFFF, 2621440},
  };
  for (const auto& c : cases) {
    set_limit(c.name, c.value);
    EXPECT_EQ(read_all_limits(), c.size) << c.name << " " << c.value;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKernelKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    RegDeleteValueA(k, c.name);
    RegCloseKey(k);
  }
  set_limit("Message Queue Identifiers", 100);
  set_limit("Shared Memory Identifiers", 225);
  read_all_limits();
  EXPECT_EQ(ZanTmpMsgInfo().msgmni, 100);
  EXPECT_EQ(ZanTmpSemInfo().semmni, 10);
  uint32_t ids = 0, pool = 0;
  ZanGetShmResourceSizes(&ids, &pool);
  EXPECT_EQ(ids, 225u);
  // A size that is already whole pages gets one page more.
  EXPECT_EQ(ZanComputeSharedMemorySize(8), 2635080u);  // 2,635,076 rounded up
}

TEST_F(SharedMemoryTest, CreatorLaysOutPoolsAndClearsTables) {
  _SHARED_MEMORY* s = attach();
  ASSERT_NE(s, nullptr);
  long page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(ZanSharedMemorySize(), (2617576u / page + 1) * page);
  EXPECT_EQ(s->SemIdPoolOffset, kFixedPartSize);
  EXPECT_EQ(s->SemaphorePoolOffset, kFixedPartSize + 1040);
  EXPECT_EQ(s->SemUndoPoolIndexBackupOffset, s->SemUndoPoolIndexOffset + 120);
  EXPECT_EQ(s->MsqIdPoolOffset, s->UndoPoolOffset + 10800);
  EXPECT_EQ(s->MsgPoolIndexOffset, s->MsgPoolOffset + 2200);
  EXPECT_EQ(s->ShmIdPoolOffset + s->ShmIdPoolSize, 2617576u);
  EXPECT_EQ(s->MaxLockNodes, 255u);
  EXPECT_EQ(s->MaxWaitNodes, 10u);
  EXPECT_EQ(s->MaxSharedMemoryId, 100u);
  EXPECT_EQ(s->ZanFm[2047].handle, 0xFFFFFFFFu);
  EXPECT_EQ(s->ZanFm[0].fl_values, -1);
  EXPECT_EQ(s->ZanFm[5].async_handle, 0xFFFFFFFFu);
  EXPECT_EQ(s->Accts[1].Rid, 0xFFFFFFFFu);
  EXPECT_EQ(s->Accts[1].Type, 8);
  EXPECT_EQ(s->DCname[0], '\0');
}

TEST_F(SharedMemoryTest, SlotsTakeoverFullTableAndRelease) {
  _SHARED_MEMORY* s = attach();
  int me = static_cast<int>(GetCurrentProcessId());
  int taken = -1;
  int mine = ZanAllocateProcessTableEntry(me, 7, &taken, 1);
  EXPECT_EQ(mine, 0);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(s->ProcessTable[0].ppid, 1);
  EXPECT_EQ(s->ProcessTable[0].pgroup, me);
  EXPECT_EQ(s->ProcessTable[0].ConsoleId, 7);
  // A parent reserves slot 3 for a child (and counts it); the child takes
  // it over even with lower slots free, and is not counted again.
  ZanRequestSharedMemoryAccess();
  ++s->AttachedProcesses;
  s->ProcessTable[3].pid = 900001;
  s->ProcessTable[3].Raise = 1;
  s->ProcessTable[3].ParentOffset = mine;
  s->ProcessTable[3].ppid = me;
  s->MaxProcessesUsed = 4;
  ZanReleaseSharedMemoryAccess();
  EXPECT_EQ(ZanAllocateProcessTableEntry(900001, 0, &taken, 0x12345678u), 3);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(s->AttachedProcesses, 2u);
  EXPECT_EQ(s->ProcessTable[3].ppid, me);  // what the parent prepared stays
  EXPECT_EQ(ZanGetProcessRaiseAddress(900001), 0x12345678u);
  EXPECT_EQ(ZanGetProcessRaiseAddress(me), 0u);  // 1: no routine
  // Freeing the parent: its children report ppid 1.
  ZanReleaseProcessTableEntry(mine, me + 1);  // another pid: nothing
  EXPECT_EQ(ZanQueryProcessTableEntry(me), 0);
  ZanReleaseProcessTableEntry(mine, me);
  EXPECT_EQ(s->ProcessTable[3].ppid, 1);
  EXPECT_EQ(s->ProcessTable[3].ParentOffset, -1);
  // A freed slot keeps its pid, but the pid is not found.
  EXPECT_EQ(s->ProcessTable[0].pid, me);
  EXPECT_EQ(ZanQueryProcessTableEntry(me), -1);
  EXPECT_EQ(ZanGetProcessRaiseAddress(me), 0u);
  // A slot left by a dead process whose pid comes back is freed when the
  // new process takes a slot, so lookups find the new one.
  int stale = ZanAllocateProcessTableEntry(900002, 0, &taken, 0x1111u);
  uint32_t attached = s->AttachedProcesses;
  int fresh = ZanAllocateProcessTableEntry(900002, 0, &taken, 0x2222u);
  EXPECT_EQ(fresh, stale);  // the freed slot is the first free one again
  EXPECT_EQ(s->AttachedProcesses, attached);
  EXPECT_EQ(ZanGetProcessRaiseAddress(900002), 0x2222u);
  ZanReleaseProcessTableEntry(fresh, 900002);
  // Fill the table; the 557th is refused and not counted.
  for (int i = 0; i < kProcessSlots - 1; ++i) ASSERT_GE(ZanAllocateProcessTableEntry(800000 + i, 0, &taken, 1), 0) << i;
  EXPECT_EQ(s->AttachedProcesses, 556u);
  EXPECT_EQ(ZanAllocateProcessTableEntry(1234567, 0, &taken, 1), -1);
  EXPECT_EQ(s->AttachedProcesses, 556u);
  EXPECT_EQ(s->MaxProcessesUsed, 556u);
}

// A slot that names this pid and a tree-pipe value, as any program may
// write one: the take-over closes the value only when it names an
// anonymous pipe's write end of this process, never another handle.
TEST_F(SharedMemoryTest, TakeOverClosesOnlyATreePipeWriteEnd) {
  _SHARED_MEMORY* s = attach();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  struct Case {
    const char* id;
    HANDLE named;
    bool closed;
  } cases[] = {{"event", event, false}, {"read-end", read_end, false}, {"write-end", write_end, true}};
  int taken = 0;
  int pid = 910000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ++pid;
    ZanRequestSharedMemoryAccess();
    ++s->AttachedProcesses;
    s->ProcessTable[5].pid = pid;
    s->ProcessTable[5].Raise = 1;
    s->ProcessTable[5].ProcessTreePipe = handle_value(c.named);
    if (s->MaxProcessesUsed < 6) s->MaxProcessesUsed = 6;
    ZanReleaseSharedMemoryAccess();
    ASSERT_EQ(ZanAllocateProcessTableEntry(pid, 0, &taken, 0x1234u), 5);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(s->ProcessTable[5].ProcessTreePipe, 0u);
    EXPECT_EQ(handle_kind(c.named) == HandleKind::kFree, c.closed);
    ZanReleaseProcessTableEntry(5, pid);
  }
  CloseHandle(event);
  CloseHandle(read_end);
}

TEST_F(SharedMemoryTest, ForceFreeDropsReferencesOfADeadProcess) {
  _SHARED_MEMORY* s = attach();
  int taken = 0;
  int dead = ZanAllocateProcessTableEntry(900002, 0, &taken, 1);
  int other = ZanAllocateProcessTableEntry(900003, 0, &taken, 1);
  ZanRequestSharedMemoryAccess();
  for (auto* e : {&s->ProcessTable[dead], &s->ProcessTable[other]})
    for (int16_t& d : e->ZanFmOffsets) d = -1;
  s->ZanFm[10].type = 2;
  s->ZanFm[10].handle = 40;
  s->ZanFm[10].ref_count = 2;
  s->ZanFm[11].type = 2;
  s->ZanFm[11].ref_count = 1;
  s->ProcessTable[dead].ZanFmOffsets[0] = 10;
  s->ProcessTable[dead].ZanFmOffsets[4] = 11;
  s->ProcessTable[dead].MaxFmapUsed = 5;
  s->ProcessTable[other].ZanFmOffsets[3] = 10;
  ZanReleaseSharedMemoryAccess();
  EXPECT_EQ(ZanForceFreeFmapEntry(dead, 1000), 0);
  EXPECT_EQ(ZanForceFreeFmapEntry(dead, -1), 0);
  // The kernel service frees the dead process's slot: one reference of
  // each entry goes; the entry whose count falls to 0 is cleared.
  ZanReleaseProcessTableEntry(dead, 900002);
  EXPECT_EQ(s->ZanFm[10].ref_count, 1);
  EXPECT_EQ(s->ZanFm[10].handle, 40u);
  EXPECT_EQ(s->ZanFm[11].type, 0u);
  EXPECT_EQ(s->ZanFm[11].handle, 0xFFFFFFFFu);
  EXPECT_EQ(s->ProcessTable[dead].ZanFmOffsets[0], -1);
  EXPECT_EQ(s->ProcessTable[other].ZanFmOffsets[3], 10);
}

TEST(SecurityCriticalSection, GuardsUntilTheLibraryExits) {
  ASSERT_EQ(ZanInitializeSecurityCriticalSection(), 1);
  ASSERT_EQ(ZanEnterSecurityCriticalSection(), 1);
  std::atomic<bool> entered{false};
  std::atomic<DWORD> other_thread{0};
  std::thread other([&] {
    other_thread = GetCurrentThreadId();
    ZanEnterSecurityCriticalSection();
    entered = true;
    ZanLeaveSecurityCriticalSection();
  });
  // The other thread is blocked on the section.
  EXPECT_TRUE(testing::eventually(
      [&] { return other_thread != 0 && testing::thread_state(static_cast<pid_t>(other_thread.load())) == 'S'; }));
  EXPECT_FALSE(entered);
  ZanLeaveSecurityCriticalSection();
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_NE(GetCsDebugMemBase(), nullptr);
  // Once exiting, enter and leave do nothing (another thread is not kept out).
  ZanDllExiting();
  EXPECT_EQ(ZanIsDllExiting(), 1);
  ZanEnterSecurityCriticalSection();
  std::thread free_runner([] {
    ZanEnterSecurityCriticalSection();
    ZanLeaveSecurityCriticalSection();
  });
  free_runner.join();
  ZanLeaveSecurityCriticalSection();
}

TEST(HandleInheritance, FlagsAndThePseudoHandleOfThisProcess) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(ZanInheritHandle(&event));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
  ASSERT_TRUE(ZanUninheritHandle(&event));
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags, 0u);
  CloseHandle(event);
  HANDLE self = GetCurrentProcess();
  ASSERT_TRUE(ZanInheritHandle(&self));
  EXPECT_NE(self, GetCurrentProcess());  // a real handle, written back
  ASSERT_TRUE(GetHandleInformation(self, &flags));
  EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
  CloseHandle(self);
  HANDLE thread = GetCurrentThread();
  EXPECT_FALSE(ZanInheritHandle(&thread));
}

TEST_F(SharedMemoryTest, AccountSlotsOfTheHeader) {
  _SHARED_MEMORY* s = attach();
  EXPECT_EQ(ZanAddAcctAt("root", 1), 1);
  EXPECT_STREQ(s->Accts[1].Name, "root");
  EXPECT_EQ(s->Accts[1].Location, 1u);
  EXPECT_EQ(ZanAddAcctAt("no-such-group-here", 0), 0);
  EXPECT_STREQ(s->Accts[0].Name, "Already Looked");
  EXPECT_EQ(s->Accts[0].Rid, 0xFFFFFFFFu);
  EXPECT_EQ(ZanAddAcctAt("root", 2), 0);
}

TEST(GlobalSections, IdsAndEnumeration) {
  EXPECT_EQ(GetGlobalCriticalSectionId("SemIdClassGlobalCriticalSection"), 0);
  EXPECT_EQ(GetGlobalCriticalSectionId("ShmIdGlobalCriticalSection"), 4);
  EXPECT_EQ(GetGlobalCriticalSectionId("ShmId"), -1);
  GLOBAL_SHARED_CRITICAL_SECTION g{};
  memcpy(g.Name, "LockNode", 8);
  g.LockCount = 2;
  g.OwningProcess = 41;
  g.OwningThread = 42;
  g.RecursionCount = 1;
  g.PreviousOwner = 40;
  g.PreviousCount = -1;
  ::testing::internal::CaptureStdout();
  EnumerateGlobalCriticalSection(&g);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Critical Section Name: LockNode\nWaitor count = 2\nOwning Process = 41\nOwning Thread = 42\n"
            "Recursion Count = 1\nPrevious Owning Process = 40\n"
            "Waitor Count last seen by Previous Owning Process = -1\n");
}

// Attaches and detaches inside a scope take "GlobalCsMutex" once between
// them, and other threads' (other processes') attaches still wait for it.
TEST_F(SharedMemoryTest, AnAttachScopeKeepsOthersAttachesOutUntilItEnds) {
  _SHARED_MEMORY* s = attach();
  ASSERT_NE(s, nullptr);
  _GLOBAL_LOCAL_CRITICAL_SECTION sem{}, msq{}, lock{};
  std::atomic<int> attached{-1};
  std::atomic<DWORD> other_thread{0};
  std::thread other;
  {
    GlobalCsAttachScope scope;
    ASSERT_EQ(AttachToGlobalCriticalSection(&sem, ZanGlobalPortionOf(s, 0), "SemIdClassGlobalCriticalSection"), 1);
    other = std::thread([&] {
      other_thread = GetCurrentThreadId();
      attached = AttachToGlobalCriticalSection(&lock, ZanGlobalPortionOf(s, 2), "LockNodeGlobalCriticalSection");
    });
    EXPECT_TRUE(testing::eventually(
        [&] { return other_thread != 0 && testing::thread_state(static_cast<pid_t>(other_thread.load())) == 'S'; }));
    // The scope's own attaches go on meanwhile.
    ASSERT_EQ(AttachToGlobalCriticalSection(&msq, ZanGlobalPortionOf(s, 1), "MsqIdClassGlobalCriticalSection"), 1);
    EXPECT_EQ(attached, -1);
  }
  other.join();
  EXPECT_EQ(attached, 1);
  // Each section works on; the detaches give every handle back.
  EnterGlobalCriticalSection(&msq);
  EXPECT_EQ(WhoOwnsCriticalSection(ZanGlobalPortionOf(s, 1)), GetCurrentProcessId());
  LeaveGlobalCriticalSection(&msq);
  {
    GlobalCsAttachScope scope;
    for (auto* local : {&sem, &msq, &lock}) EXPECT_EQ(DetachFromGlobalCriticalSection(local), 1);
  }
  EXPECT_EQ(sem.LockSemaphore, nullptr);
  EXPECT_EQ(lock.AdminEvent, nullptr);
}

// Takes of the writer mutex nested in one thread's hold, through the calls
// or by a direct wait on the mutex, keep it until the outermost release: a
// try from another thread fails until then, and succeeds after.
TEST_F(SharedMemoryTest, NestedWriterTakesHoldTheMutexUntilTheOutermostRelease) {
  ASSERT_NE(attach(), nullptr);
  HANDLE writers = ZanGetSharedMemoryMutex();
  auto free_elsewhere = [writers] {
    DWORD rc = WAIT_FAILED;
    std::thread([&] {
      rc = WaitForSingleObject(writers, 0);
      if (rc == WAIT_OBJECT_0) ReleaseMutex(writers);
    }).join();
    return rc == WAIT_OBJECT_0;
  };
  auto by_calls = [] { ZanRequestSharedMemoryAccess(); };
  auto release_calls = [] { ZanReleaseSharedMemoryAccess(); };
  auto by_wait = [writers] { ASSERT_EQ(WaitForSingleObject(writers, INFINITE), WAIT_OBJECT_0); };
  auto release_wait = [writers] { ReleaseMutex(writers); };
  struct Nesting {
    const char* name;
    std::function<void()> outer, inner, inner_release, outer_release;
  };
  const Nesting cases[] = {
      {"calls in calls", by_calls, by_calls, release_calls, release_calls},
      {"a wait in calls", by_calls, by_wait, release_wait, release_calls},
      {"calls in a wait", by_wait, by_calls, release_calls, release_wait},
  };
  for (const Nesting& c : cases) {
    SCOPED_TRACE(c.name);
    c.outer();
    c.inner();
    ZanRequestSharedMemoryAccess();
    ZanReleaseSharedMemoryAccess();
    c.inner_release();
    EXPECT_FALSE(free_elsewhere());
    c.outer_release();
    EXPECT_TRUE(free_elsewhere());
  }
  // Another thread's take gets the mutex through the calls once it is free.
  std::atomic<int> got{0};
  ZanRequestSharedMemoryAccess();
  std::thread other([&] {
    ZanRequestSharedMemoryAccess();
    got = 1;
    ZanReleaseSharedMemoryAccess();
  });
  EXPECT_EQ(got, 0);
  ZanReleaseSharedMemoryAccess();
  other.join();
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(free_elsewhere());
}

int g_calls[kPoolFamilies];
int attach_ok_sem(int) { return ++g_calls[kSemFamily]; }
int attach_fails_msq(int) {
  ++g_calls[kMsqFamily];
  return 0;
}
int attach_ok_flock(int) { return ++g_calls[kFlockFamily]; }

TEST_F(SharedMemoryTest, PoolFamiliesAttachInOrderAndStopAtAFailure) {
  ZanSetPoolFamily(kSemFamily, attach_ok_sem, nullptr);
  ZanSetPoolFamily(kMsqFamily, attach_fails_msq, nullptr);
  ZanSetPoolFamily(kFlockFamily, attach_ok_flock, nullptr);
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  EXPECT_EQ(ZanInitSharedResources(created), 0);
  EXPECT_EQ(g_calls[kSemFamily], 1);
  EXPECT_EQ(g_calls[kMsqFamily], 1);
  EXPECT_EQ(g_calls[kFlockFamily], 0);
}

}  // namespace
}  // namespace ostrel::zan
