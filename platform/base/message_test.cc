#include <gtest/gtest.h>

#include <string>

#include "platform/base/error.h"

namespace ostrel {
namespace {

TEST(Message, SystemTexts) {
  struct Row {
    DWORD code;
    const char* text;
  } rows[] = {
      {0, "The operation completed successfully.\r\n"},
      {2, "The system cannot find the file specified.\r\n"},
      {5, "Access is denied.\r\n"},
      {183, "Cannot create a file when that file already exists.\r\n"},
      {1460, "This operation returned because the timeout period expired.\r\n"},
      {10061, "No connection could be made because the target machine actively refused it.\r\n"},
      {11001, "No such host is known.\r\n"},
      // The table's last text, which ends its block of texts.
      {11004, "The requested name is valid, but no data of the requested type was found.\r\n"},
  };
  for (const Row& r : rows) {
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, r.code,
                             0, buf, sizeof buf, nullptr);
    EXPECT_EQ(std::string(buf, n), r.text) << r.code;
  }
}

TEST(Message, UnknownCodeAndSmallBufferFail) {
  char buf[256];
  // Between two codes of the table, and past its last.
  for (DWORD code : {4242u, 11005u}) {
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buf, sizeof buf, nullptr), 0u) << code;
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND) << code;
  }
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Only English is kept.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0x407, buf, sizeof buf, nullptr), 0u);
}

TEST(Message, AllocatedBufferAndMaxWidth) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 10060, 0x409,
                           reinterpret_cast<char*>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).size(), n);
  EXPECT_EQ(std::string(text).substr(0, 34), "A connection attempt failed becaus");
  EXPECT_EQ(LocalFree(text), nullptr);

  char buf[64];
  n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, 5, 0, buf, sizeof buf,
                     nullptr);
  EXPECT_EQ(std::string(buf, n), "Access is denied. ");
}

}  // namespace
}  // namespace ostrel
