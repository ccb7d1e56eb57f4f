// Message queues within one process: the text heap, the queue operations
// and their limits, sleeping, and the roll-back of an operation cut short
// before its commit. Across processes: tests/zankernel.
#include "emulation/kernel/zan_msq.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_limits.h"
#include "emulation/kernel/zan_shmem.h"
#include "platform/system/registry.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/task_state.h"

namespace ostrel::zan {
namespace {

struct Stalled {};

class MsqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zan-msq", false));
    ZanRegisterMsqFamily();
    int created = 0;
    ASSERT_EQ(ZanInitSharedMemory(&created), 1);
    ASSERT_EQ(created, 1);
    ASSERT_EQ(ZanInitSharedResources(created), 1);
    // This process stands in for the kernel service, which keeps the heap.
    ZanInitMsgHeap();
  }
  void TearDown() override {
    ZanSetMsqStallHook(nullptr);
    ZanTerminateSharedMemory();
    for (int f = 0; f < kPoolFamilies; ++f) ZanSetPoolFamily(static_cast<ZanPoolFamily>(f), nullptr, nullptr);
    ShutdownEventSource();
  }
  int get(uint32_t key, int flags, uint32_t uid = 0, uint32_t gid = 0) {
    int e = 0;
    int id = kernel_msgget(key, flags, uid, gid, &e);
    return id >= 0 ? id : -e;
  }
  int send(int id, int32_t type, const std::string& text, int flags = kIpcNoWait, uint32_t uid = 0) {
    int e = 0;
    return kernel_msgsnd(id, type, text.data(), static_cast<int>(text.size()), flags, uid, 0, &e) == 0 ? 0 : e;
  }
  // "TYPE TEXT" or "err N".
  std::string receive(int id, int32_t wanted, int size, int flags = kIpcNoWait) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1);
    int32_t type = 0;
    int e = 0;
    int n = kernel_msgrcv(id, &type, buffer.data(), size, wanted, flags, 0, 0, &e);
    if (n < 0) return "err " + std::to_string(e);
    return std::to_string(type) + " " + std::string(buffer.data(), static_cast<size_t>(n));
  }
  msqid_ds_view stat(int id) {
    msqid_ds_view v{};
    int e = 0;
    EXPECT_EQ(kernel_msgctl(id, kIpcStat, &v, 0, 0, &e), 0) << e;
    return v;
  }
  testing::DriveRoot drive_;
};

TEST_F(MsqTest, HeapBlocksAreWholeMultiplesOf28) {
  // The first allocation creates the heap with one free block spanning it.
  struct Case {
    int size;
    int32_t room;
  } cases[] = {{0, 28}, {28, 56}, {29, 56}, {55, 56}};
  for (const auto& c : cases) {
    int32_t d = HeapMalloc(c.size);
    ASSERT_GT(d, 0) << c.size;
    BlockHeader* h = HeapHeaderAt(d - 28);
    EXPECT_EQ(h->BlockStatus, kBlockInUse);
    EXPECT_EQ(h->NextOffset - d, c.room) << c.size;
    EXPECT_EQ(HeapFree(d), 1);
    EXPECT_EQ(HeapFree(d), 0) << "a free block is not freed twice";
  }
}

TEST_F(MsqTest, ExactFitIsNotSplitAndDamagedHeaderIsRefused) {
  int32_t a = HeapMalloc(56);  // 84 bytes of room
  int32_t b = HeapMalloc(10);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);
  ASSERT_EQ(HeapFree(a), 1);
  // need 56 + 28 equals the freed room: taken whole.
  int32_t c = HeapMalloc(40);
  EXPECT_EQ(c, a);
  EXPECT_EQ(HeapHeaderAt(c - 28)->NextOffset, b - 28);

  BlockHeader* hb = HeapHeaderAt(b - 28);
  hb->Signature2 = 0x1111;
  BlockHeader before = *hb;
  EXPECT_EQ(HeapFree(b), 0);
  EXPECT_EQ(memcmp(&before, hb, sizeof before), 0);
  EXPECT_EQ(HeapFree(b + 28), 0) << "not a block's data";
}

TEST_F(MsqTest, GetByKeyExclusiveAndPermissions) {
  int id = get(77, kIpcCreat | 0600, 100, 10);
  ASSERT_GE(id, 0);
  EXPECT_EQ(get(77, 0644, 100, 10), id) << "the owner's wider request on its own queue";
  EXPECT_EQ(get(77, 0400, 200, 20), -13);
  EXPECT_EQ(get(77, kIpcCreat | kIpcExcl | 0600, 100, 10), -17);
  EXPECT_EQ(get(78, 0600), -2);
  EXPECT_EQ(send(id, 1, "x", kIpcNoWait, 200), 13);
  int priv = get(0, 0600);
  EXPECT_NE(priv, id);
  EXPECT_EQ(get(0, 0600) != priv, true) << "a private get always makes a new queue";
}

TEST_F(MsqTest, ReceiveChoosesByType) {
  int id = get(5, kIpcCreat | 0600);
  const char* texts[] = {"seven", "three1", "five", "three2"};
  int32_t types[] = {7, 3, 5, 3};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send(id, types[i], texts[i]), 0);
  EXPECT_EQ(receive(id, -5, 100), "3 three1");
  EXPECT_EQ(receive(id, 7, 100), "7 seven");
  EXPECT_EQ(receive(id, 0, 100), "5 five");
  EXPECT_EQ(receive(id, -2, 100), "err 75");
  EXPECT_EQ(stat(id).msg_qnum, 1u);
  EXPECT_EQ(receive(id, 3, 100), "3 three2");
  // A short buffer: refused with the message kept, or cut with MSG_NOERROR.
  int q2 = get(6, kIpcCreat | 0600);
  ASSERT_EQ(send(q2, 9, "abcdef"), 0);
  EXPECT_EQ(receive(q2, 0, 3), "err 7");
  EXPECT_EQ(stat(q2).msg_cbytes, 6u);
  EXPECT_EQ(receive(q2, 0, 3, kIpcNoWait | kMsgNoError), "9 abc");
  EXPECT_EQ(stat(q2).msg_qnum, 0u);
  EXPECT_EQ(stat(q2).msg_cbytes, 0u);
  EXPECT_EQ(stat(q2).msg_lrpid, static_cast<int32_t>(GetCurrentProcessId()));

  // Bad caller addresses give 14; the message stays queued.
  ASSERT_EQ(send(q2, 4, "kept"), 0);
  int e = 0;
  int32_t type = 0;
  void* read_only = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(read_only, MAP_FAILED);
  EXPECT_EQ(kernel_msgrcv(q2, &type, read_only, 10, 0, kIpcNoWait, 0, 0, &e), -1);
  EXPECT_EQ(e, 14);
  EXPECT_EQ(kernel_msgsnd(q2, 4, reinterpret_cast<const void*>(16), 4, kIpcNoWait, 0, 0, &e), -1);
  EXPECT_EQ(e, 14);
  munmap(read_only, 4096);
  EXPECT_EQ(stat(q2).msg_qnum, 1u);
  EXPECT_EQ(receive(q2, 0, 10), "4 kept");
  EXPECT_EQ(receive(q2, 0, 10), "err 75");
}

TEST_F(MsqTest, LimitsAndControl) {
  int id = get(9, kIpcCreat | 0600, 100, 10);
  int e = 0;
  std::string big(8193, 'x');
  EXPECT_EQ(send(id, 1, big), 22);
  EXPECT_EQ(send(id, 0, "x"), 22) << "type below 1";
  msqid_ds_view info{};
  EXPECT_EQ(GetMsgIdInfo(id % 222, &info, 100, 10, &e), 0);
  EXPECT_EQ(info.key, 9u);
  EXPECT_EQ(GetMsgIdInfo(id % 222, &info, 200, 20, &e), -1);
  EXPECT_EQ(e, 13);
  EXPECT_EQ(GetMsgIdInfo(49, &info, 0, 0, &e), -1);
  EXPECT_EQ(e, 22);
  EXPECT_EQ(GetMsgMni(), 50);
  EXPECT_EQ(send(id + 1, 1, "x"), 22);
  EXPECT_EQ(kernel_msgrcv(id, nullptr, nullptr, -1, 0, 0, 0, 0, &e), -1);
  msqid_ds_view v = stat(id);
  EXPECT_EQ(v.mode, 0600u);
  EXPECT_EQ(v.msg_qbytes, 8192u);
  v.msg_qbytes = 10;
  ASSERT_EQ(kernel_msgctl(id, kIpcSet, &v, 100, 10, &e), 0);
  EXPECT_EQ(send(id, 1, std::string(12, 'y')), 11);
  v.msg_qbytes = 20;
  EXPECT_EQ(kernel_msgctl(id, kIpcSet, &v, 100, 10, &e), -1);
  EXPECT_EQ(e, 1) << "only root raises the byte limit";
  EXPECT_EQ(kernel_msgctl(id, kIpcSet, &v, 0, 0, &e), 0);
  EXPECT_EQ(kernel_msgctl(id, kIpcRmid, nullptr, 200, 20, &e), -1);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(kernel_msgctl(id, 7, &v, 0, 0, &e), -1);
  EXPECT_EQ(e, 22);

  // The 51st message of the system.
  int other = get(10, kIpcCreat | 0600);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(send(other, 1, "m"), 0) << i;
  EXPECT_EQ(send(id, 1, "m"), 11);
  EXPECT_EQ(receive(other, 0, 10), "1 m");
  EXPECT_EQ(send(id, 1, "m"), 0);

  // Removal: the old identifier stops matching once the slot is reused.
  ASSERT_EQ(kernel_msgctl(other, kIpcRmid, nullptr, 0, 0, &e), 0);
  EXPECT_EQ(send(other, 1, "m"), 22);
  int again = get(11, kIpcCreat | 0600);
  EXPECT_EQ(again % 222, other % 222);
  EXPECT_NE(again, other);
  EXPECT_EQ(send(other, 1, "m"), 22);
  EXPECT_EQ(send(again, 1, "m"), 0);
}

// Waits until the queue counts these sleepers.
void sleeping(int id, int32_t receivers, int32_t senders) {
  MsqIdRecord* q = &ZanMsqPool()[id % 222];
  EXPECT_TRUE(testing::eventually([&] {
    return std::atomic_ref<int32_t>(q->msg_rcnt).load() == receivers &&
           std::atomic_ref<int32_t>(q->msg_wcnt).load() == senders;
  })) << "sleepers never counted";
}

TEST_F(MsqTest, SleepersWakeOnSendRoomAndRemoval) {
  int id = get(12, kIpcCreat | 0600);
  std::string got;
  std::atomic<bool> received{false};
  std::thread receiver([&] {
    got = receive(id, 4, 10, 0);
    received = true;
  });
  sleeping(id, 1, 0);
  ASSERT_EQ(send(id, 2, "no"), 0);
  ASSERT_EQ(send(id, 4, "yes"), 0);
  EXPECT_TRUE(testing::eventually([&] { return received.load(); })) << "the send of the wanted type woke nobody";
  receiver.join();
  EXPECT_EQ(got, "4 yes");

  // A sender blocked on the byte limit goes on once a receive makes room.
  msqid_ds_view v = stat(id);
  v.msg_qbytes = 10;
  int e = 0;
  ASSERT_EQ(kernel_msgctl(id, kIpcSet, &v, 0, 0, &e), 0);
  int sent = -1;
  std::thread sender([&] { sent = send(id, 1, std::string(9, 's'), 0); });
  sleeping(id, 0, 1);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(receive(id, 2, 10), "2 no");
  sender.join();
  EXPECT_EQ(sent, 0);

  // Removal wakes every sleeper, receivers and senders, with 77.
  std::string r1, r2;
  int s1 = -1;
  std::thread a([&] { r1 = receive(id, 99, 10, 0); });
  std::thread b([&] { r2 = receive(id, 98, 10, 0); });
  std::thread c([&] { s1 = send(id, 1, "full!", 0); });
  sleeping(id, 2, 1);
  ASSERT_EQ(kernel_msgctl(id, kIpcRmid, nullptr, 0, 0, &e), 0);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(r1, "err 77");
  EXPECT_EQ(r2, "err 77");
  EXPECT_EQ(s1, 77);
}

std::atomic<int> g_sleeps{0};
std::atomic<bool> g_release{false};
// Holds the first sleeper between leaving the section and waiting.
void hold_first_sleeper() {
  if (g_sleeps++ != 0) return;
  while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(MsqTest, NoWakeUpLostBetweenLeavingAndWaiting) {
  int id = get(14, kIpcCreat | 0600);
  ZanSetMsqSleepHook(hold_first_sleeper);
  std::string first, second;
  std::atomic<bool> first_done{false};
  std::thread a([&] {
    first = receive(id, 1, 10, 0);
    first_done = true;
  });
  ASSERT_TRUE(testing::eventually([] { return g_sleeps.load() == 1; }));
  // The send comes while a has left but not yet waited; then another
  // sleeper with another need arrives and sleeps.
  ASSERT_EQ(send(id, 1, "one"), 0);
  std::atomic<DWORD> b_thread{0};
  std::thread b([&] {
    b_thread = GetCurrentThreadId();
    second = receive(id, 2, 10, 0);
  });
  // b is asleep in its wait (past the hook, blocked), not about to wait.
  ASSERT_TRUE(testing::eventually([&] {
    return g_sleeps.load() == 2 && testing::thread_state(static_cast<pid_t>(b_thread.load())) == 'S';
  }));
  g_release = true;
  // a receives on the send it missed while held, not on a later one.
  EXPECT_TRUE(testing::eventually([&] { return first_done.load(); })) << "the wake-up of the send was lost";
  ASSERT_EQ(send(id, 2, "two"), 0);
  a.join();
  EXPECT_EQ(first, "1 one");
  b.join();
  EXPECT_EQ(second, "2 two");
  ZanSetMsqSleepHook(nullptr);
}

TEST(MsqLimitsTest, WithoutTheKernelServiceNoTextIsStored) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("zan-msq-nokernel", false));
  ZanRegisterMsqFamily();
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  ASSERT_EQ(ZanInitSharedResources(created), 1);
  int e = 0;
  int id = kernel_msgget(0, 0600, 0, 0, &e);
  ASSERT_GE(id, 0);
  EXPECT_EQ(kernel_msgsnd(id, 1, "text", 4, kIpcNoWait, 0, 0, &e), -1);
  EXPECT_EQ(e, 90);
  msqid_ds_view v{};
  ASSERT_EQ(kernel_msgctl(id, kIpcStat, &v, 0, 0, &e), 0);
  EXPECT_EQ(v.msg_qnum, 0u);
  EXPECT_EQ(ZanMsgHeap()->BlockList, -1) << "no heap was made";
  ZanTerminateSharedMemory();
  ZanSetPoolFamily(kMsqFamily, nullptr, nullptr);
  ShutdownEventSource();
}

TEST(MsqLimitsTest, CreatorRefusesAHeapBeyond32Bits) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("zan-msq-limits", false));
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKernelKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  DWORD bytes = 0x7FFFFFFF;
  ASSERT_EQ(RegSetValueExA(k, "Bytes per Queue", 0, REG_DWORD, reinterpret_cast<BYTE*>(&bytes), sizeof bytes),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ZanRegisterMsqFamily();
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  EXPECT_EQ(ZanInitSharedResources(created), 0);
  ZanTerminateSharedMemory();
  ZanSetPoolFamily(kMsqFamily, nullptr, nullptr);
  ShutdownEventSource();
}

// The state roll-back must give back, field by field.
struct Snapshot {
  std::vector<uint8_t> queue, msgs, free_map, heap_mgr, heap;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(int slot) {
  Snapshot s;
  auto* q = reinterpret_cast<uint8_t*>(&ZanMsqPool()[slot]);
  s.queue.assign(q, q + offsetof(MsqIdRecord, b_msg_perm));
  for (int i = 0; i < 50; ++i) {
    auto* m = reinterpret_cast<uint8_t*>(&ZanMsgPool()[i]);
    s.msgs.insert(s.msgs.end(), m, m + offsetof(MsgRecord, b_msg_next));
  }
  auto* f = reinterpret_cast<uint8_t*>(ZanMsgFreeMap());
  s.free_map.assign(f, f + 50 * 4);
  HeapMgr* h = ZanMsgHeap();
  s.heap_mgr = {reinterpret_cast<uint8_t*>(&h->FirstFreeHeader), reinterpret_cast<uint8_t*>(&h->CurrentHeader) + 4};
  for (int32_t off = 0; off >= 0; off = HeapHeaderAt(off)->NextOffset) {
    BlockHeader* b = HeapHeaderAt(off);
    s.heap.push_back(static_cast<uint8_t>(b->BlockStatus));
    s.heap.push_back(static_cast<uint8_t>(off >> 8));
  }
  return s;
}

TEST_F(MsqTest, OperationCutShortIsRolledBack) {
  int id = get(13, kIpcCreat | 0600);
  ASSERT_EQ(send(id, 1, "first"), 0);
  ASSERT_EQ(send(id, 2, "second"), 0);
  Snapshot before = snapshot(id % 222);
  ZanSetMsqStallHook([] { throw Stalled{}; });
  int e = 0;
  EXPECT_THROW(kernel_msgsnd(id, 3, "third!", 6, 0, 0, 0, &e), Stalled);
  EXPECT_NE(snapshot(id % 222), before);
  ZanRollBackMsq(GetCurrentProcessId());
  ZanReleaseMsqResources();
  EXPECT_EQ(snapshot(id % 222), before);
  int32_t type = 0;
  char buffer[16];
  EXPECT_THROW(kernel_msgrcv(id, &type, buffer, sizeof buffer, 2, 0, 0, 0, &e), Stalled);
  ZanRollBackMsq(GetCurrentProcessId());
  ZanReleaseMsqResources();
  EXPECT_EQ(snapshot(id % 222), before);

  ZanSetMsqStallHook(nullptr);
  EXPECT_EQ(receive(id, 0, 20), "1 first");
  EXPECT_EQ(receive(id, 0, 20), "2 second");
  EXPECT_EQ(receive(id, 0, 20), "err 75");
}

}  // namespace
}  // namespace ostrel::zan
