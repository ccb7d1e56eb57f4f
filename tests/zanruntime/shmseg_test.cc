// The runtime's shared-memory segments compiled from their source over the
// platform and the kernel library, in this process as an emulated process
// without the kernel service (the segments are keyed: they are then reached
// by their names):
// the permission rule, identifiers and generations, a fork child's
// re-attachment at its parent's addresses, the copy of a slot's attachment
// records, and a mapping that fails.
#include <gtest/gtest.h>

#include <cstring>

#include "emulation/kernel/zan_flock.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_sem.h"
#include "emulation/kernel/zan_shm.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_shmseg.h"
#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {

// Stand-ins for the runtime's error number.
int g_test_errno = 0;
void ZanSetErrnoFromLastError() { g_test_errno = static_cast<int>(GetLastError()); }
void ZanSetLastError(DWORD e) {
  SetLastError(e);
  ZanSetErrnoFromLastError();
}

}  // namespace ostrel::zan

extern "C" {
void ZanSetErrno(int e) { ostrel::zan::g_test_errno = e; }
int zan_shmget(int key, size_t size, int flags);
void* zan_shmat(int id, const void* address, int flags);
int zan_shmdt(const void* address);
int zan_shmctl(int id, int command, ostrel::zan::ZanShmidDs* buffer);
}

namespace ostrel::zan {
namespace {

class ShmSegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zanshmseg", false));
    ZanRegisterSemFamily();
    ZanRegisterMsqFamily();
    ZanRegisterShmFamily();
    ZanRegisterFlockFamily();
    ASSERT_TRUE(ZanInitializeSecurityCriticalSection());
    int created = 0;
    ASSERT_EQ(ZanInitSharedMemory(&created), 1);
    int taken_over = 0;
    slot_ = ZanAllocateProcessTableEntry(static_cast<int>(GetCurrentProcessId()), 0, &taken_over, 1);
    ASSERT_GE(slot_, 0);
    OurProcessTableEntry = slot_;
    ASSERT_EQ(ZanInitSharedResources(created), 1);
    shared_ = ZanRequestSharedMemoryAddress();
  }
  void TearDown() override {
    ZanDetachAllShm();
    ZanReleaseProcessTableEntry(slot_, static_cast<int>(GetCurrentProcessId()));
    OurProcessTableEntry = -1;
    ZanTerminateSharedMemory();
    ZanDeleteSecurityCriticalSection();
  }
  int error() const { return g_test_errno; }

  testing::DriveRoot drive_;
  int slot_ = -1;
  _SHARED_MEMORY* shared_ = nullptr;
};

// The rule of the IPC objects: root passes; the owner, the creator, their
// groups and the others by their own bits; a get of an existing key asks
// for no more than the segment grants, as numbers.
TEST_F(ShmSegTest, PermissionRule) {
  ShmIdRecord r{};
  r.uid = 100;
  r.cuid = 101;
  r.gid = 200;
  r.cgid = 201;
  r.mode = kShmAllocated | 0640;
  struct Case {
    int create, mode;
    uint32_t uid, gid;
    int expected;
  } cases[] = {
      {0, 0600, 0, 9, 0},     {0, 0600, 100, 9, 0},  {0, 0600, 101, 9, 0},  {0, 0400, 7, 200, 0},
      {0, 0600, 7, 201, 13},  {0, 0400, 7, 9, 13},   {1, 0640, 100, 9, 0},  {1, 0644, 100, 9, 13},
      {1, 0600, 100, 9, 0},   {1, 0777, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZanCheckShmAccess(r, c.create, c.mode, c.uid, c.gid), c.expected)
        << c.create << " " << std::oct << c.mode << std::dec << " " << c.uid << " " << c.gid;
}

// Identifiers are seq x 225 + slot; a destroyed segment's slot moves to the
// next generation, restarting at 0 where the identifier would overflow; a
// removed one is valid only where removed ones count.
TEST_F(ShmSegTest, IdentifiersAndGenerations) {
  int first = zan_shmget(0, 4096, 0600);
  ASSERT_EQ(first, 0);
  ASSERT_EQ(zan_shmctl(first, kIpcRmid, nullptr), 0);
  EXPECT_EQ(ZanValidateShmId(first, true), 22);
  int second = zan_shmget(4241, 4096, kIpcCreat | 0600);
  EXPECT_EQ(second, 225);
  EXPECT_EQ(ZanValidateShmId(-1, true), 22);
  EXPECT_EQ(ZanValidateShmId(second + 225, true), 22);
  void* view = zan_shmat(second, nullptr, 0);
  ASSERT_NE(view, reinterpret_cast<void*>(-1));
  ASSERT_EQ(zan_shmctl(second, kIpcRmid, nullptr), 0);
  EXPECT_EQ(ZanValidateShmId(second, false), 22);
  EXPECT_EQ(ZanValidateShmId(second, true), 0);
  EXPECT_EQ(zan_shmdt(view), 0);
  EXPECT_EQ(ZanValidateShmId(second, true), 22);

  ShmIdRecord& slot0 = ZanShmIdPool()[0];
  slot0.seq = 0x7FFFFFFF / 225 - 1;
  int last = zan_shmget(0, 4096, 0600);
  ASSERT_EQ(last, static_cast<int>(slot0.seq * 225));
  ASSERT_EQ(zan_shmctl(last, kIpcRmid, nullptr), 0);
  EXPECT_EQ(slot0.seq, 0u);
}

// A fork child holds its parent's records and handles, not its views: it
// maps every segment again at the parent's address, read-only where the
// parent attached read-only, and counts itself attached.
TEST_F(ShmSegTest, ReattachInChildAtTheParentsAddresses) {
  int id = zan_shmget(4242, 8192, kIpcCreat | 0600);
  ASSERT_GE(id, 0);
  auto* rw = static_cast<char*>(zan_shmat(id, nullptr, 0));
  ASSERT_NE(rw, reinterpret_cast<char*>(-1));
  auto* ro = static_cast<char*>(zan_shmat(id, nullptr, 0x1000));
  ASSERT_NE(ro, reinterpret_cast<char*>(-1));
  strcpy(rw, "parent's text");
  ShmIdRecord& r = ZanShmIdPool()[id % 225];
  ASSERT_EQ(r.shm_nattch, 2);
  // The child's state: the views gone, records and handles kept.
  ASSERT_TRUE(UnmapViewOfFile(rw));
  ASSERT_TRUE(UnmapViewOfFile(ro));
  ZanReattachShmInChild();
  EXPECT_STREQ(ro, "parent's text");
  rw[0] = 'P';
  EXPECT_EQ(ro[0], 'P');
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(VirtualQuery(ro, &info, sizeof info), 0u);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
  EXPECT_EQ(r.shm_nattch, 4);
  EXPECT_EQ(r.shm_lpid, static_cast<int32_t>(GetCurrentProcessId()));
  EXPECT_EQ(zan_shmdt(rw), 0);
  EXPECT_EQ(zan_shmdt(ro), 0);
  EXPECT_EQ(r.shm_nattch, 2);
  EXPECT_EQ(zan_shmctl(id, kIpcRmid, nullptr), 0);
}

// A parent prepares a child's slot with its 32 attachment records.
TEST_F(ShmSegTest, CopyAttachInfo) {
  int id = zan_shmget(4243, 4096, kIpcCreat | 0600);
  void* view = zan_shmat(id, nullptr, 0);
  ASSERT_NE(view, reinterpret_cast<void*>(-1));
  int other = slot_ == 0 ? 1 : 0;
  memset(shared_->ProcessTable[other].ShmAttachInfo, 0, sizeof shared_->ProcessTable[other].ShmAttachInfo);
  ZanCopyShmAttachInfo(shared_, slot_, other);
  EXPECT_EQ(memcmp(shared_->ProcessTable[other].ShmAttachInfo, shared_->ProcessTable[slot_].ShmAttachInfo,
                   sizeof(shmdesc) * 32),
            0);
  EXPECT_EQ(shared_->ProcessTable[other].ShmAttachInfo[0].shm_id, static_cast<uint32_t>(id));
  memset(shared_->ProcessTable[other].ShmAttachInfo, 0, sizeof shared_->ProcessTable[other].ShmAttachInfo);
  EXPECT_EQ(zan_shmdt(view), 0);
  EXPECT_EQ(zan_shmctl(id, kIpcRmid, nullptr), 0);
}

int open_handles() {
  int n = 0;
  handle_for_each([](HANDLE, const HandleInfo&, void* count) { ++*static_cast<int*>(count); }, &n);
  return n;
}

// A mapping that fails leaves nothing behind: the section's handle opened
// for it is closed, the error is the runtime's, the count and the records
// are as before.
TEST_F(ShmSegTest, FailedMappingTakesNoRecord) {
  int id = zan_shmget(4244, 4096, kIpcCreat | 0600);
  ASSERT_GE(id, 0);
  int handles = open_handles();
  platform_fail_next("MapViewOfFileEx", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(zan_shmat(id, nullptr, 0), reinterpret_cast<void*>(-1));
  EXPECT_EQ(open_handles(), handles);
  EXPECT_EQ(error(), static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(ZanShmIdPool()[id % 225].shm_nattch, 0);
  for (const shmdesc& d : shared_->ProcessTable[slot_].ShmAttachInfo) EXPECT_EQ(d.mapaddress, 0u);
  // An address that is not a page's is refused the same way.
  EXPECT_EQ(zan_shmat(id, reinterpret_cast<void*>(0x10001), 0), reinterpret_cast<void*>(-1));
  EXPECT_EQ(ZanShmIdPool()[id % 225].shm_nattch, 0);
  EXPECT_EQ(zan_shmctl(id, kIpcRmid, nullptr), 0);
}

}  // namespace
}  // namespace ostrel::zan
