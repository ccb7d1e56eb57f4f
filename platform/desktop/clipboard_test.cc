// The clipboard of a drive root between processes, and global memory blocks.
#include "platform/desktop/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-clipboard", false)); }
  testing::DriveRoot drive_;
};

HGLOBAL text_block(const char* text) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, strlen(text) + 1);
  if (!h) return nullptr;
  memcpy(GlobalLock(h), text, strlen(text) + 1);
  GlobalUnlock(h);
  return h;
}

bool put_text(const char* text) {
  if (!OpenClipboard(nullptr)) return false;
  bool ok = EmptyClipboard() && SetClipboardData(CF_TEXT, text_block(text)) != nullptr;
  return CloseClipboard() && ok;
}

// Runs f in a child process; its exit status.
template <typename F>
int in_child(F f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ClipboardTest, TextTravelsBetweenProcessesInAPrivateFile) {
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  ASSERT_TRUE(put_text("abc\r\n"));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_FALSE(IsClipboardFormatAvailable(2));
  struct stat st;
  ASSERT_EQ(lstat((drive_.path() + "/run/ostrel/clipboard/text").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(in_child([] {
              if (!OpenClipboard(nullptr)) return 1;
              HGLOBAL h = GetClipboardData(CF_TEXT);
              if (!h) return 2;
              const char* p = static_cast<const char*>(GlobalLock(h));
              int r = p && strcmp(p, "abc\r\n") == 0 ? 0 : 3;
              GlobalUnlock(h);
              CloseClipboard();
              return r;
            }),
            0);
  // Emptying in another process empties it for all.
  EXPECT_EQ(in_child([] { return OpenClipboard(nullptr) && EmptyClipboard() && CloseClipboard() ? 0 : 1; }), 0);
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  CloseClipboard();
}

TEST_F(ClipboardTest, OneProcessAtATime) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(OpenClipboard(nullptr));  // the holder again
  EXPECT_EQ(in_child([] { return OpenClipboard(nullptr) ? 1 : GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2; }), 0);
  ASSERT_TRUE(CloseClipboard());
  EXPECT_EQ(in_child([] { return OpenClipboard(nullptr) && CloseClipboard() ? 0 : 1; }), 0);
  // A holder that ends without closing lets it go.
  EXPECT_EQ(in_child([] { return OpenClipboard(nullptr) ? 0 : 1; }), 0);
  EXPECT_TRUE(OpenClipboard(nullptr));
  CloseClipboard();
}

TEST_F(ClipboardTest, RefusalsAndFailuresOnDemand) {
  HGLOBAL h = text_block("x");
  EXPECT_EQ(SetClipboardData(CF_TEXT, h), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_FALSE(CloseClipboard());
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(SetClipboardData(8, h), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  platform_fail_next("SetClipboardData", ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetClipboardData(CF_TEXT, h), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetClipboardData(CF_TEXT, h), h);  // taken and freed
  EXPECT_EQ(GlobalLock(h), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseClipboard();
  platform_fail_next("OpenClipboard", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(OpenClipboard(nullptr));
}

TEST(GlobalMemory, BlocksLockAndFree) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 16u);
  auto* p = static_cast<char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[15], 0);
  EXPECT_EQ(GlobalLock(h), p);
  EXPECT_TRUE(GlobalUnlock(h));
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GlobalFree(h), nullptr);
  EXPECT_EQ(GlobalFree(h), h);
  int not_a_block = 0;
  EXPECT_EQ(GlobalLock(&not_a_block), nullptr);
  platform_fail_next("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(GlobalAlloc(0, 1), nullptr);
}

}  // namespace
}  // namespace ostrel
