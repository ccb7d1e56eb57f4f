// Semaphore sets within one process: their edge cases, all-or-nothing
// operations, sleeping, undo lists and the roll-back of an operation cut
// short before its commit. Across processes: tests/zankernel.
#include "emulation/kernel/zan_sem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shmem.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {
namespace {

struct Stalled {};

class SemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zan-sem", false));
    ZanRegisterSemFamily();
    int created = 0;
    ASSERT_EQ(ZanInitSharedMemory(&created), 1);
    ASSERT_EQ(created, 1);
    int taken_over = 0;
    slot_ = ZanAllocateProcessTableEntry(static_cast<int>(GetCurrentProcessId()), 0, &taken_over, 1);
    ASSERT_GE(slot_, 0);
    OurProcessTableEntry = slot_;
    ASSERT_EQ(ZanInitSharedResources(created), 1);
  }
  void TearDown() override {
    ZanSetSemStallHook(nullptr);
    ZanSetSemSleepHook(nullptr);
    ZanReleaseProcessTableEntry(slot_, static_cast<int>(GetCurrentProcessId()));
    OurProcessTableEntry = -1;
    ZanTerminateSharedMemory();
    for (int f = 0; f < kPoolFamilies; ++f) ZanSetPoolFamily(static_cast<ZanPoolFamily>(f), nullptr, nullptr);
    ShutdownEventSource();
  }
  int get(uint32_t key, int nsems, int flags, uint32_t uid = 0, uint32_t gid = 0) {
    int e = 0;
    int id = kernel_semget(key, nsems, flags, uid, gid, &e);
    return id >= 0 ? id : -e;
  }
  // 0 or the error.
  int op(int id, std::vector<sembuf> ops, uint32_t uid = 0) {
    int e = 0;
    return kernel_semop(id, ops.data(), static_cast<int>(ops.size()), uid, 0, 0, &e) == 0 ? 0 : e;
  }
  // The result, or minus the error.
  int ctl(int id, int num, int command, int value = 0, uint32_t uid = 0) {
    int e = 0;
    semun arg{};
    arg.val = value;
    int r = kernel_semctl(id, num, command, arg, uid, 0, 0, &e);
    return r >= 0 ? r : -e;
  }
  std::string undo() { return ZanSemUndoText(static_cast<int>(GetCurrentProcessId())); }
  testing::DriveRoot drive_;
  int slot_ = -1;
};

TEST_F(SemTest, EdgeCases) {
  int id = get(40, 3, kIpcCreat | 0640, 100, 10);
  ASSERT_GE(id, 0);
  int e = 0;
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"private with no semaphores", get(0, 0, kIpcCreat | 0600), -22},
      {"more semaphores than the set has", get(40, 4, 0, 100, 10), -22},
      {"nsems 0 finds the set", get(40, 0, 0, 100, 10), id},
      {"above semmsl", get(41, 256, kIpcCreat | 0600), -22},
      {"exclusive", get(40, 3, kIpcCreat | kIpcExcl | 0600, 100, 10), -17},
      {"absent without create", get(42, 1, 0600), -2},
      {"101 operations", op(id, std::vector<sembuf>(101, sembuf{0, 1, 0})), 7},
      {"number beyond the set", op(id, {{3, 1, 0}}), 27},
      {"negative number", ctl(id, -1, kGetVal), -22},
      {"GETVAL beyond the set", ctl(id, 3, kGetVal), -22},
      {"negative SETVAL", ctl(id, 0, kSetVal, -1), -22},
      {"SETVAL above semvmx", ctl(id, 0, kSetVal, 32768), -34},
      {"other command", ctl(id, 0, 10), -22},
      {"others may not read", ctl(id, 0, kGetVal, 0, 200), -13},
      {"others may not write", op(id, {{0, 1, 0}}, 300), 13},
      {"bad identifier", op(id + 1, {{0, 1, 0}}), 22},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // A value pushed above 32767 takes back the whole call.
  ASSERT_EQ(ctl(id, 1, kSetVal, 32767), 0);
  EXPECT_EQ(op(id, {{0, 5, 0}, {1, 1, 0}}), 34);
  EXPECT_EQ(ctl(id, 0, kGetVal), 0);
  EXPECT_EQ(ctl(id, 1, kGetVal), 32767);

  // SETALL with read but no write permission; GETALL through a bad address.
  uint16_t values[3] = {1, 2, 3};
  semun arg{};
  arg.array = values;
  EXPECT_EQ(kernel_semctl(id, 0, kSetAll, arg, 200, 20, 0, &e), -1);
  EXPECT_EQ(e, 13);
  e = 0;
  EXPECT_EQ(kernel_semctl(id, 0, kSetAll, arg, 0, 0, 0, &e), 0);
  void* read_only = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(read_only, MAP_FAILED);
  arg.array = static_cast<uint16_t*>(read_only);
  EXPECT_EQ(kernel_semctl(id, 0, kGetAll, arg, 0, 0, 0, &e), -1);
  EXPECT_EQ(e, 14);
  EXPECT_EQ(kernel_semctl(id, 0, kSetAll, semun{.array = reinterpret_cast<uint16_t*>(16)}, 0, 0, 0, &e), -1);
  EXPECT_EQ(e, 14);
  munmap(read_only, 4096);
  uint16_t got[3] = {};
  arg.array = got;
  EXPECT_EQ(kernel_semctl(id, 0, kGetAll, arg, 0, 0, 0, &e), 0);
  EXPECT_EQ(std::vector<uint16_t>(got, got + 3), (std::vector<uint16_t>{1, 2, 3}));

  // IPC_STAT with the semaphores; removal by others is refused.
  std::vector<sem_view> sems(3);
  semid_ds_view v{};
  v.sem_base = sems.data();
  EXPECT_EQ(kernel_semctl(id, 0, kIpcStat, semun{.buf = &v}, 0, 0, 0, &e), 0);
  EXPECT_EQ(v.sem_nsems, 3);
  EXPECT_EQ(v.mode, 0640u);
  EXPECT_EQ(sems[2].semval, 3);
  EXPECT_EQ(sems[2].sempid, static_cast<int32_t>(GetCurrentProcessId()));
  EXPECT_EQ(ctl(id, 0, kIpcRmid, 0, 300), -1);
  EXPECT_EQ(ctl(id, 0, kIpcRmid), 0);
  EXPECT_EQ(ctl(id, 0, kGetVal), -22);
  int again = get(43, 1, kIpcCreat | 0600);
  EXPECT_EQ(again, id + 222) << "the slot's generation moved on";
}

// Waits until a semaphore counts this many waiters for an increase.
void waiting(int id, int num, int n) {
  for (int i = 0; i < 4000; ++i) {
    int e = 0;
    if (kernel_semctl(id, num, kGetNcnt, semun{}, 0, 0, 0, &e) == n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "waiters never counted";
}

TEST_F(SemTest, AllOrNothingSleepAndRemoval) {
  int id = get(50, 2, kIpcCreat | 0600);
  EXPECT_EQ(op(id, {{0, 1, 0}, {1, -1, kIpcNoWait}}), 11);
  EXPECT_EQ(ctl(id, 0, kGetVal), 0);
  int slept = -1;
  std::thread t([&] { slept = op(id, {{0, 1, 0}, {1, -1, 0}}); });
  waiting(id, 1, 1);
  EXPECT_EQ(ctl(id, 0, kGetVal), 0) << "nothing applied while asleep";
  ASSERT_EQ(op(id, {{1, 1, 0}}), 0);
  t.join();
  EXPECT_EQ(slept, 0);
  EXPECT_EQ(ctl(id, 0, kGetVal), 1);
  EXPECT_EQ(ctl(id, 1, kGetVal), 0);
  EXPECT_EQ(ctl(id, 1, kGetNcnt), 0);

  // Waiting for zero, and removal waking every sleeper with 77.
  int zero = -1, inc = -1;
  std::thread a([&] { zero = op(id, {{0, 0, 0}}); });
  std::thread b([&] { inc = op(id, {{1, -3, 0}}); });
  waiting(id, 1, 1);
  for (int i = 0; i < 4000 && ctl(id, 0, kGetZcnt) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(ctl(id, 0, kGetZcnt), 1);
  ASSERT_EQ(ctl(id, 0, kIpcRmid), 0);
  a.join();
  b.join();
  EXPECT_EQ(zero, 77);
  EXPECT_EQ(inc, 77);
}

TEST_F(SemTest, UndoEntries) {
  int id = get(60, 12, kIpcCreat | 0600);
  ASSERT_EQ(op(id, {{0, 2, kSemUndo}}), 0);
  EXPECT_EQ(undo(), std::to_string(id) + ":0:2");
  ASSERT_EQ(op(id, {{0, -2, kSemUndo}}), 0);
  EXPECT_EQ(undo(), "") << "a sum of 0 leaves no entry";

  for (int n = 0; n < 10; ++n) ASSERT_EQ(op(id, {{static_cast<uint16_t>(n), 1, kSemUndo}}), 0) << n;
  EXPECT_EQ(op(id, {{10, 1, kSemUndo}}), 28) << "the 11th pair";
  EXPECT_EQ(ctl(id, 10, kGetVal), 0) << "and nothing applied";
  EXPECT_EQ(op(id, {{0, 16383, kSemUndo}}), 0);
  EXPECT_EQ(op(id, {{0, 1, kSemUndo}}), 34) << "the sum stays within semaem";
  EXPECT_EQ(ctl(id, 0, kGetVal), 16384);
  ASSERT_EQ(ctl(id, 3, kSetVal, 9), 0);
  std::string text = undo();
  EXPECT_EQ(text.find(std::to_string(id) + ":3:"), std::string::npos) << text;
  EXPECT_NE(text.find(std::to_string(id) + ":4:1"), std::string::npos) << text;

  // Applied at the end: every semaphore back by its sum.
  semexit(static_cast<int>(GetCurrentProcessId()));
  EXPECT_EQ(undo(), "");
  EXPECT_EQ(ctl(id, 0, kGetVal), 0);
  EXPECT_EQ(ctl(id, 3, kGetVal), 9);
  EXPECT_EQ(ctl(id, 4, kGetVal), 0);
}

// The state a roll-back must give back: the sets, the semaphores, the undo
// pools, their free maps and this slot's list pointer.
std::vector<uint8_t> snapshot(int slot) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  auto* base = reinterpret_cast<uint8_t*>(s);
  std::vector<uint8_t> out;
  for (int i = 0; i < s->SemLimits.semmni; ++i) {
    auto* r = reinterpret_cast<uint8_t*>(&ZanSemIdPool()[i]);
    out.insert(out.end(), r, r + offsetof(SemIdRecord, b_sem_perm));
  }
  for (int i = 0; i < s->SemLimits.semmns; ++i) {
    auto* r = reinterpret_cast<uint8_t*>(&ZanSemaphorePool()[i]);
    out.insert(out.end(), r, r + offsetof(SemaphoreRecord, b_ObjectUsed));
  }
  for (int i = 0; i < s->SemLimits.semmnu; ++i) {
    auto* r = base + s->SemUndoPoolOffset + i * sizeof(SemUndoRecord);
    out.insert(out.end(), r, r + offsetof(SemUndoRecord, b_Owner));
  }
  for (int i = 0; i < s->SemLimits.semmnu * s->SemLimits.semume; ++i) {
    auto* r = base + s->UndoPoolOffset + i * sizeof(UndoRecord);
    out.insert(out.end(), r, r + offsetof(UndoRecord, b_NextUndoOffset));
  }
  out.insert(out.end(), base + s->SemUndoPoolIndexOffset, base + s->SemUndoPoolIndexOffset + s->SemUndoPoolIndexSize);
  out.insert(out.end(), base + s->UndoPoolIndexOffset, base + s->UndoPoolIndexOffset + s->UndoPoolIndexSize);
  auto* p = reinterpret_cast<uint8_t*>(&s->ProcessTable[slot].SemUndoOffset);
  out.insert(out.end(), p, p + 4);
  return out;
}

TEST_F(SemTest, OperationCutShortIsRolledBack) {
  int id = get(70, 3, kIpcCreat | 0600);
  ASSERT_EQ(op(id, {{0, 4, kSemUndo}, {2, 1, 0}}), 0);
  std::vector<uint8_t> before = snapshot(slot_);
  ZanSetSemStallHook([] { throw Stalled{}; });
  int e = 0;
  std::vector<std::vector<sembuf>> calls = {{{0, -1, kSemUndo}, {1, 3, kSemUndo}, {2, -1, 0}},
                                            {{0, 2, kSemUndo}}};
  for (auto& c : calls) {
    EXPECT_THROW(kernel_semop(id, c.data(), static_cast<int>(c.size()), 0, 0, 0, &e), Stalled);
    EXPECT_NE(snapshot(slot_), before);
    EXPECT_EQ(ZanRollBackSem(GetCurrentProcessId()), 1);
    ZanReleaseSemResources();
    EXPECT_EQ(snapshot(slot_), before);
  }
  semun arg{};
  arg.val = 1;
  EXPECT_THROW(kernel_semctl(id, 0, kSetVal, arg, 0, 0, 0, &e), Stalled);
  ZanRollBackSem(GetCurrentProcessId());
  ZanReleaseSemResources();
  EXPECT_EQ(snapshot(slot_), before);
  ZanSetSemStallHook(nullptr);
  EXPECT_EQ(ctl(id, 0, kGetVal), 4);
  EXPECT_EQ(undo(), std::to_string(id) + ":0:4");
}

}  // namespace
}  // namespace ostrel::zan
