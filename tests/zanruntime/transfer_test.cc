// The transfer zone from its source over the platform: sizes, a write read
// back into the registrations, a reader that lacks an id, an empty zone,
// and the wrappers' already-existed marks.
#include <gtest/gtest.h>

#include <cstring>

#include "emulation/runtime/zan_transfer.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {
namespace {

uint32_t g_small = 0;
uint8_t g_block[40];
uint32_t g_sized_calls = 0;

int save_small(void* at) {
  memcpy(at, &g_small, 4);
  return 1;
}
int restore_small(const void* at) {
  memcpy(&g_small, at, 4);
  return 1;
}
int save_block(void* at) {
  memcpy(at, g_block, sizeof g_block);
  return 1;
}
int restore_block(const void* at) {
  memcpy(g_block, at, sizeof g_block);
  return 1;
}
uint32_t block_size(const ZanTransferItem*) {
  ++g_sized_calls;
  return sizeof g_block;
}

const ZanTransferItem kSmall = {4, 1001, save_small, restore_small, nullptr};
const ZanTransferItem kBlock = {kTransferSizeFromRoutine, 1000, save_block, restore_block, block_size};
const ZanTransferItem kUnknownToReader = {4, 77, save_small, restore_small, nullptr};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zantransfer", false));
    ZanTransferReset();
  }
  void TearDown() override { ZanTransferReset(); }
  testing::DriveRoot drive_;
};

// Sizes: the header, the ids and the items; a size routine's size counts
// in the size and while moving through the zone.
TEST_F(TransferTest, WrittenItemsAreReadBack) {
  EXPECT_EQ(ZanTransferZoneSize(kTransferHandOver), 4u);
  ZanTransferRegister(kSmall, kTransferHandOver);
  ZanTransferRegister(kBlock, kTransferHandOver);
  EXPECT_EQ(ZanTransferZoneSize(kTransferHandOver), 4u + 8u + 4u + 40u);
  EXPECT_EQ(ZanTransferZoneSize(kTransferSecond), 4u);
  EXPECT_GT(g_sized_calls, 0u);
  g_small = 0x12345678;
  for (size_t i = 0; i < sizeof g_block; ++i) g_block[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(ZanTransferZoneWrite(1, 4242, 4242), 1);
  g_small = 0;
  memset(g_block, 0, sizeof g_block);
  ASSERT_EQ(ZanTransferZoneRead(1, 4242, 4242), 1);
  EXPECT_EQ(g_small, 0x12345678u);
  EXPECT_EQ(g_block[0], 1);
  EXPECT_EQ(g_block[39], 40);
  // No zone of that writer: nothing is read.
  EXPECT_EQ(ZanTransferZoneRead(1, 4243, 4243), 0);
}

// A reader without one of the zone's ids stops there with 0: the items
// before it are restored, those after it are not.
TEST_F(TransferTest, ReaderStopsAtAnIdItLacks) {
  ZanTransferRegister(kSmall, kTransferHandOver);
  ZanTransferRegister(kUnknownToReader, kTransferHandOver);
  ZanTransferRegister(kBlock, kTransferHandOver);
  g_small = 5;
  memset(g_block, 7, sizeof g_block);
  ASSERT_EQ(ZanTransferZoneWrite(1, 5151, 5151), 1);
  ZanTransferReset();
  ZanTransferRegister(kSmall, kTransferHandOver);
  ZanTransferRegister(kBlock, kTransferHandOver);
  g_small = 0;
  memset(g_block, 0, sizeof g_block);
  EXPECT_EQ(ZanTransferZoneRead(1, 5151, 5151), 0);
  EXPECT_EQ(g_small, 5u);
  EXPECT_EQ(g_block[0], 0);
}

// An empty list makes a zone of 4 bytes that reads successfully; a failing
// save fails the write.
TEST_F(TransferTest, EmptyZoneAndFailingSave) {
  ASSERT_EQ(ZanTransferZoneWrite(1, 6161, 6161), 1);
  EXPECT_EQ(ZanTransferZoneRead(1, 6161, 6161), 1);
  ZanTransferItem failing = {4, 9, [](void*) { return 0; }, restore_small, nullptr};
  ZanTransferRegister(failing, kTransferHandOver);
  EXPECT_EQ(ZanTransferZoneWrite(1, 6162, 6162), 0);
  ZanTransferItem no_routine = {4, 10, nullptr, nullptr, nullptr};
  ZanTransferReset();
  ZanTransferRegister(no_routine, kTransferHandOver);
  EXPECT_EQ(ZanTransferZoneWrite(1, 6163, 6163), 0);
}

// A name that exists marks the object as already existed and still gives a
// valid one; objects are made non-inheritable and can be made inheritable.
TEST_F(TransferTest, WrappersMarkExistingObjects) {
  SyncMutex first("ZanTestMutex", false);
  SyncMutex second("ZanTestMutex", false);
  EXPECT_TRUE(first.IsValid() && second.IsValid());
  EXPECT_FALSE(first.AlreadyExisted());
  EXPECT_TRUE(second.AlreadyExisted());
  EXPECT_TRUE(first.Wait(0));
  EXPECT_EQ(first.Release(), 1);
  SyncSemaphore a("ZanTestSemaphore", 1, 0);
  SyncSemaphore b("ZanTestSemaphore", 1, 0);
  EXPECT_TRUE(b.AlreadyExisted() && b.IsValid());
  EXPECT_FALSE(a.Wait(0));
  EXPECT_EQ(b.Release(), 0);
  EXPECT_TRUE(a.Wait(0));
  EXPECT_FALSE(a.IsInheritable());
  EXPECT_TRUE(a.MakeInheritable());
  EXPECT_TRUE(a.IsInheritable());
  SyncSemaphore copy(a);
  EXPECT_TRUE(copy.IsValid() && copy.IsInheritable());
  EXPECT_NE(copy.Handle(), a.Handle());
  SyncSection s1(64, "ZanTestSection");
  SyncSection s2(64, "ZanTestSection");
  ASSERT_TRUE(s1.IsValid() && s2.IsValid());
  EXPECT_TRUE(s2.AlreadyExisted());
  static_cast<char*>(s1.View())[3] = 'x';
  EXPECT_EQ(static_cast<char*>(s2.View())[3], 'x');
}

}  // namespace
}  // namespace ostrel::zan
