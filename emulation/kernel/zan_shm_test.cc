// Shared-memory identifiers without the kernel service: both handle
// transfers refuse with 0xC0000FC2. With the service: tests/zankernel.
#include "emulation/kernel/zan_shm.h"

#include <gtest/gtest.h>

#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_shmem.h"
#include "platform/system/eventlog.h"
#include "platform/sync/section.h"
#include "tests/support/drive_root.h"

namespace ostrel::zan {
namespace {

TEST(ShmTest, TransfersWithoutTheKernelServiceRefuse) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("zan-shm", false));
  InitializeEventSource("ZanShmTest");
  ZanRegisterMsqFamily();
  ZanRegisterShmFamily();
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  ASSERT_EQ(ZanInitSharedResources(created), 1);
  EXPECT_EQ(ZanShmInfo().shmmni, 100u);
  EXPECT_EQ(ZanShmInfo().shmseg, 32u);
  HANDLE section = CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(ZanDupHandleToKernel(section), static_cast<DWORD>(-1));
  EXPECT_EQ(ZanDupHandleFromKernel(4), INVALID_HANDLE_VALUE);
  CloseHandle(section);
  ZanTerminateSharedMemory();
  for (int f = 0; f < kPoolFamilies; ++f) ZanSetPoolFamily(static_cast<ZanPoolFamily>(f), nullptr, nullptr);
  ShutdownEventSource();
  std::vector<EventRecord> records;
  eventlog_read("ZanShmTest", 0, &records);
  int refused = 0;
  for (const auto& r : records) refused += r.event_id == 0xC0000FC2u;
  EXPECT_EQ(refused, 2);
}

}  // namespace
}  // namespace ostrel::zan
