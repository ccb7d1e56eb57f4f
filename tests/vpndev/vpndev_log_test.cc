// The device stand-in's packet-log side, as the driver's interface gives
// it: threshold length, fetch room, the empty queue, the rate limit, the
// event held set while records wait, and the memory count.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/files/device.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/process.h"

namespace ostrel {
namespace {

constexpr DWORD GET_LOG_EVENT = 0xCD142024u;
constexpr DWORD GET_ALLOCATED_MEMORY_COUNT = 0xCD142030u;
constexpr DWORD SET_LOG_THRESHOLD = 0xCD142048u;

std::string record(uint32_t code) {
  std::string r(32, '\0');
  r[0] = static_cast<char>(code);
  r[4] = 1;
  return r;
}

TEST(VpndevLog, ServesThePacketLogAsTheDriverDoes) {
  testing::DriveRoot drive;
  ASSERT_TRUE(drive.make("ostrel-vpndev-log"));
  std::string records = drive.path() + "/records";
  std::ofstream(drive.path() + "/table");
  testing::Programs programs(drive.path());
  programs.start("vpndev", {testing::test_bin("vpndev"), "-log", records, drive.path() + "/table"});
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(drive.path() + "/vpndev.out") == "ready\n"; }));
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, "VpnLoggingEvent");
  ASSERT_NE(event, nullptr);
  HANDLE device = CreateFileA("\\\\.\\Vpn", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);

  uint32_t threshold[3] = {2, 60, 0};
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(device, SET_LOG_THRESHOLD, threshold, 7, nullptr, 0, &got, nullptr));
  EXPECT_FALSE(DeviceIoControl(device, SET_LOG_THRESHOLD, threshold, 12, nullptr, 0, &got, nullptr));
  ASSERT_TRUE(DeviceIoControl(device, SET_LOG_THRESHOLD, threshold, 8, nullptr, 0, &got, nullptr));
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::read_file(drive.path() + "/vpndev.out") == "ready\nthreshold 2 60\n"; }));

  unsigned char out[64];
  EXPECT_FALSE(DeviceIoControl(device, GET_LOG_EVENT, nullptr, 0, out, 31, &got, nullptr));
  ASSERT_TRUE(DeviceIoControl(device, GET_LOG_EVENT, nullptr, 0, out, 32, &got, nullptr));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  // Three records within the period: the third is over the rate and
  // dropped. A record arrives whole even when written in two parts.
  std::string three = record(4) + record(5) + record(6);
  std::ofstream(records, std::ios::binary) << three.substr(0, 40);
  ASSERT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  std::ofstream(records, std::ios::binary | std::ios::app) << three.substr(40);
  uint32_t bytes = 0;
  ASSERT_TRUE(testing::eventually([&] {
    return DeviceIoControl(device, GET_ALLOCATED_MEMORY_COUNT, nullptr, 0, &bytes, 4, &got, nullptr) && bytes == 80;
  }));
  ASSERT_TRUE(DeviceIoControl(device, GET_LOG_EVENT, nullptr, 0, out, sizeof out, &got, nullptr));
  ASSERT_EQ(got, 32u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(DeviceIoControl(device, GET_LOG_EVENT, nullptr, 0, out, 32, &got, nullptr));
  ASSERT_EQ(got, 32u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(DeviceIoControl(device, GET_LOG_EVENT, nullptr, 0, out, 32, &got, nullptr));
  EXPECT_EQ(got, 0u);

  // A new threshold restarts the count; period 0 is no limit.
  threshold[1] = 0;
  ASSERT_TRUE(DeviceIoControl(device, SET_LOG_THRESHOLD, threshold, 8, nullptr, 0, &got, nullptr));
  std::ofstream(records, std::ios::binary | std::ios::app) << record(7) + record(8) + record(9);
  ASSERT_TRUE(testing::eventually([&] {
    return DeviceIoControl(device, GET_ALLOCATED_MEMORY_COUNT, nullptr, 0, &bytes, 4, &got, nullptr) && bytes == 120;
  }));
  CloseHandle(device);
  CloseHandle(event);
}

}  // namespace
}  // namespace ostrel
