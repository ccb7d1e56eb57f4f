// Device files of programs over the runtime: the clipboard between
// programs, print jobs landing in the spool folder, DDE commands reaching a
// server, COM port names.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/desktop/clipboard.h"
#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class DeviceTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zandevice");
    start_keeper(1);
  }

  Lines device(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), "zt_device");
    testing::ProgramResult r = run(name, args);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
  }

  // A printer (or a connection) as an administrator sets one up.
  void add_printer(const std::string& key, const std::string& port, const char* kind = "Printers") {
    std::string path = std::string("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\") + kind + "\\" + key;
    ASSERT_EQ(run("ostrelreg", {testing::test_bin("ostrelreg"), "set", path, "Port", "REG_SZ", port}).status, 0);
  }

  // The finished jobs in a printer's spool folder, oldest name first.
  std::vector<std::string> jobs(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir((drive_.path() + "/spool/" + folder).c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(testing::read_file(drive_.path() + "/spool/" + folder + "/" + e->d_name));
    closedir(d);
    return out;
  }

  // Entries of the drive root's temporary directory.
  int temporary_files() {
    int n = 0;
    DIR* d = opendir((drive_.path() + "/tmp").c_str());
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }

  std::string clipboard_text() {
    if (!OpenClipboard(nullptr)) return "<busy>";
    HGLOBAL h = GetClipboardData(CF_TEXT);
    std::string text = h ? static_cast<const char*>(GlobalLock(h)) : "<none>";
    if (h) GlobalUnlock(h);
    CloseClipboard();
    return text;
  }
};

TEST_F(DeviceTest, ClipboardBetweenPrograms) {
  EXPECT_EQ(device("empty", {"clip-read"}), Lines({"open -1 ENOENT"}));
  EXPECT_EQ(device("write", {"clip-write", "abc"}), Lines({"open ok", "write 4", "close 0 0"}));
  // The clipboard holds text with CR LF line ends; a reader gets it back.
  EXPECT_EQ(clipboard_text(), "abc\r\n");
  EXPECT_EQ(device("read", {"clip-read"}), Lines({"read 4 61 62 63 0a", "fstat 0 regular 1 size 5", "close 0"}));
  EXPECT_EQ(device("status", {"clip-status"}),
            Lines({"stat 0 0", "mode 666 regular 1 size 5 dev-is-slot 1 nlink 1 blocks 1", "access-x -1 EACCES",
                   "access-rw 0 0"}));
  EXPECT_EQ(device("excl", {"clip-excl"}), Lines({"excl -1 EEXIST"}));
  EXPECT_EQ(device("unlink", {"clip-unlink"}), Lines({"unlink 0 0"}));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  EXPECT_EQ(device("emptied", {"clip-read"}), Lines({"open -1 ENOENT"}));
  EXPECT_EQ(device("status-empty", {"clip-status"}),
            Lines({"stat -1 ENOENT", "access-x -1 EACCES", "access-rw -1 ENOENT"}));
  // The temporary files went with their descriptors.
  EXPECT_EQ(temporary_files(), 0);
}

TEST_F(DeviceTest, ClipboardCloseThatCannotDeliverKeepsTheDescriptor) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_EQ(device("busy", {"clip-busy"}),
            Lines({"write 5", "close -1 ETXTBSY", "still open 1 same type 1", "write again 5"}));
  CloseClipboard();
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
}

TEST_F(DeviceTest, PrintJobsLandInTheSpoolFolder) {
  EXPECT_EQ(device("none", {"lp-write", "/dev/lp0", "10", "0"}), Lines({"open -1 ENOENT"}));
  add_printer("Zb", "LPT1:");
  EXPECT_EQ(device("plain", {"lp-write", "/dev/lp0", "1024", "0"}), Lines({"write 1024", "close 0 0"}));
  std::vector<std::string> landed = jobs("Zb");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0], std::string(1024, 'a') + "\f");
  struct Case {
    const char* id;
    const char* size;
    const char* ff;
    std::string job;
  } cases[] = {
      {"ends-with-form-feed", "1024", "1", std::string(1023, 'a') + "\f"},
      {"empty", "0", "0", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(std::filesystem::remove_all(drive_.path() + "/spool/Zb") > 0) << c.id;
    device(c.id, {"lp-write", "/dev/lp0", c.size, c.ff});
    landed = jobs("Zb");
    ASSERT_EQ(landed.size(), 1u) << c.id;
    EXPECT_EQ(landed[0], c.job) << c.id;
  }
  EXPECT_EQ(device("status", {"lp-status", "/dev/lp0"}),
            Lines({"stat 0 0", "kind a000 mode 222 dev 1 nlink 0", "access-w 0 0", "access-r -1 EACCES",
                   "open-read -1 EINVAL", "fstat 0 kind a000 dev 1"}));
  // A job the printer refuses is dropped, and its close says so.
  ASSERT_TRUE(std::filesystem::remove_all(drive_.path() + "/spool/Zb") > 0);
  setenv("OSTREL_TEST_FAIL_NEXT", "StartDocPrinterA:5", 1);
  Lines refused = device("refused", {"lp-write", "/dev/lp0", "10", "0"});
  unsetenv("OSTREL_TEST_FAIL_NEXT");
  EXPECT_EQ(refused, Lines({"write 10", "close -1 EACCES"}));
  EXPECT_TRUE(jobs("Zb").empty());
  EXPECT_EQ(temporary_files(), 0);
}

TEST_F(DeviceTest, PrinterClaimDoesNotStick) {
  add_printer(",,srv,Zb", "LPT2:", "Connections");
  EXPECT_EQ(device("unc", {"lp-unc"}), Lines({"thread claims 1", "after thread 0", "claim printer 1", "claim other 0", "claim printer again 1",
                                              "access other -1", "open other is printer 0"}));
  EXPECT_TRUE(jobs(",,srv,Zb").empty());
  // The printer by its UNC name.
  EXPECT_EQ(device("by-name", {"lp-write", "//srv/Zb", "3", "0"}), Lines({"write 3", "close 0 0"}));
  EXPECT_EQ(jobs(",,srv,Zb"), std::vector<std::string>({"aaa\f"}));
}

TEST_F(DeviceTest, DdeCommandsReachTheServer) {
  EXPECT_EQ(device("errors", {"dde-errors"}),
            Lines({"read-only -1 ENOSYS", "no-topic -1 EINVAL", "no-server -1 ENOENT"}));
  ASSERT_GT(start("ddeserve", {testing::test_bin("ddeserve"), "svc", "topic"}), 0);
  ASSERT_TRUE(testing::eventually([&] { return out("ddeserve") == Lines({"ready"}); }));
  EXPECT_EQ(device("write", {"dde-write", "/dev/dde/svc/topic", "first", "second"}),
            Lines({"write 5", "write 6", "fstat 0 mode 21b6 dev-is-slot 1", "read -1 ENOSYS", "close 0"}));
  EXPECT_EQ(device("host", {"dde-write", "/dev/dde/somehost/svc/topic", "via host"}),
            Lines({"write 8", "fstat 0 mode 21b6 dev-is-slot 1", "read -1 ENOSYS", "close 0"}));
  EXPECT_EQ(device("big", {"dde-big", "/dev/dde/svc/topic"}), Lines({"big -1 EIO", "after 5"}));
  EXPECT_EQ(out("ddeserve"), Lines({"ready", "execute first", "execute second", "execute via host", "execute after"}));
}

TEST_F(DeviceTest, ComPortNames) { EXPECT_EQ(device("com", {"com"}), Lines({"1 0 0 1"})); }

}  // namespace
}  // namespace ostrel::zan
