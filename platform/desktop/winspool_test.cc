// Printers of the registry store and raw jobs spooled into the drive root.
#include "platform/desktop/winspool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/system/registry.h"
#include "platform/system/regstore.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

class WinspoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-winspool", false)); }
  void add_printer(const std::string& name, const std::string& port, const char* kind = "Printers") {
    std::string key = std::string("SYSTEM\\CurrentControlSet\\Control\\Print\\") + kind + "\\" + name;
    bool created = false;
    ASSERT_EQ(regstore_create_key(key, &created), ERROR_SUCCESS);
    ASSERT_EQ(regstore_set_value(key, "Port", REG_SZ, port + std::string(1, '\0')), ERROR_SUCCESS);
  }
  std::vector<PRINTER_INFO_2A> enumerate(std::vector<BYTE>* buffer) {
    DWORD needed = 0, returned = 0;
    DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    if (EnumPrintersA(flags, nullptr, 2, nullptr, 0, &needed, &returned)) return {};
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    buffer->assign(needed, 0);
    EXPECT_TRUE(EnumPrintersA(flags, nullptr, 2, buffer->data(), needed, &needed, &returned));
    auto* r = reinterpret_cast<PRINTER_INFO_2A*>(buffer->data());
    return std::vector<PRINTER_INFO_2A>(r, r + returned);
  }
  // The finished job files of a printer's spool folder.
  std::vector<std::string> jobs(const std::string& name) {
    std::vector<std::string> out;
    DIR* d = opendir((drive_.path() + "/spool/" + name).c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(drive_.path() + "/spool/" + name + "/" + e->d_name);
    closedir(d);
    return out;
  }
  testing::DriveRoot drive_;
};

TEST_F(WinspoolTest, NoPrintersEnumerateAsNone) {
  DWORD needed = 1, returned = 1;
  EXPECT_TRUE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned));
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 1, nullptr, 0, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  HANDLE h = nullptr;
  EXPECT_FALSE(OpenPrinterA("Zb", &h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
}

TEST_F(WinspoolTest, EnumeratesInNameOrderWithPortsAndUnfinishedJobs) {
  add_printer("zeta", "LPT2:");
  add_printer("Alpha", "LPT1:");
  add_printer("beta", "COM3:");
  std::vector<BYTE> buffer;
  auto list = enumerate(&buffer);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_STREQ(list[0].pPrinterName, "Alpha");
  EXPECT_STREQ(list[0].pPortName, "LPT1:");
  EXPECT_STREQ(list[1].pPrinterName, "beta");
  EXPECT_STREQ(list[2].pPrinterName, "zeta");
  EXPECT_STREQ(list[2].pPortName, "LPT2:");
  for (const auto& p : list) {
    EXPECT_EQ(p.StartTime, 0u);
    EXPECT_EQ(p.UntilTime, 0u);
    EXPECT_EQ(p.cJobs, 0u);
  }
  // A buffer one byte short is refused with the size needed.
  DWORD needed = 0, returned = 0;
  std::vector<BYTE> small(buffer.size() - 1);
  EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, small.data(), static_cast<DWORD>(small.size()), &needed,
                             &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, buffer.size());

  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterA("BETA", &h, nullptr));
  DOC_INFO_1A doc{const_cast<char*>("Raw LP"), nullptr, const_cast<char*>("RAW")};
  ASSERT_NE(StartDocPrinterA(h, 1, reinterpret_cast<BYTE*>(&doc)), 0u);
  list = enumerate(&buffer);
  EXPECT_EQ(list[1].cJobs, 1u);
  EXPECT_TRUE(jobs("beta").empty());  // nothing finished yet
  ASSERT_TRUE(EndDocPrinter(h));
  list = enumerate(&buffer);
  EXPECT_EQ(list[1].cJobs, 0u);
  ClosePrinter(h);
}

TEST_F(WinspoolTest, FinishedJobLandsWholeAsOnePrivateFile) {
  add_printer("Zb", "LPT1:");
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterA("zb", &h, nullptr));
  DWORD written = 0;
  EXPECT_FALSE(WritePrinter(h, "x", 1, &written));
  EXPECT_EQ(GetLastError(), ERROR_SPL_NO_STARTDOC);
  DOC_INFO_1A doc{const_cast<char*>("Raw LP"), nullptr, const_cast<char*>("RAW")};
  ASSERT_NE(StartDocPrinterA(h, 1, reinterpret_cast<BYTE*>(&doc)), 0u);
  ASSERT_TRUE(WritePrinter(h, "hello ", 6, &written));
  ASSERT_TRUE(WritePrinter(h, "world\f", 6, &written));
  EXPECT_EQ(written, 6u);
  ASSERT_TRUE(EndDocPrinter(h));
  // A second document on the same handle, dropped by the close.
  ASSERT_NE(StartDocPrinterA(h, 1, reinterpret_cast<BYTE*>(&doc)), 0u);
  ASSERT_TRUE(WritePrinter(h, "lost", 4, &written));
  ASSERT_TRUE(ClosePrinter(h));
  auto files = jobs("Zb");
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "hello world\f");
  struct stat st;
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((drive_.path() + "/spool/Zb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing was left behind of the dropped job.
  int entries = 0;
  DIR* d = opendir((drive_.path() + "/spool/Zb").c_str());
  while (struct dirent* e = readdir(d)) entries += e->d_name[0] != '.' || strlen(e->d_name) > 2;
  closedir(d);
  EXPECT_EQ(entries, 1);
}

TEST_F(WinspoolTest, ConnectionsGoByTheirUncNames) {
  add_printer("Local", "LPT1:");
  add_printer(",,srv,Zc", "LPT3:", "Connections");
  add_printer("not-a-connection", "LPT4:", "Connections");
  std::vector<BYTE> buffer;
  auto list = enumerate(&buffer);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].pPrinterName, "\\\\srv\\Zc");
  EXPECT_STREQ(list[0].pPortName, "LPT3:");
  EXPECT_STREQ(list[1].pPrinterName, "Local");
  DWORD needed = 0, returned = 0;
  std::vector<BYTE> local(4096);
  ASSERT_TRUE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, local.data(), 4096, &needed, &returned));
  EXPECT_EQ(returned, 1u);
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterA("\\\\SRV\\zc", &h, nullptr));
  DOC_INFO_1A doc{const_cast<char*>("Raw LP"), nullptr, nullptr};
  ASSERT_NE(StartDocPrinterA(h, 1, reinterpret_cast<BYTE*>(&doc)), 0u);
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(h, "x", 1, &written));
  ASSERT_TRUE(EndDocPrinter(h));
  ClosePrinter(h);
  EXPECT_EQ(jobs(",,srv,Zc").size(), 1u);
}

TEST_F(WinspoolTest, SpoolFolderOpenToOthersOrALinkIsRefused) {
  add_printer("Zb", "LPT1:");
  add_printer("Zc", "LPT2:");
  ASSERT_EQ(mkdir((drive_.path() + "/spool").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((drive_.path() + "/spool/Zb").c_str(), 0777), 0);
  ASSERT_EQ(chmod((drive_.path() + "/spool/Zb").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((drive_.path() + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((drive_.path() + "/elsewhere").c_str(), (drive_.path() + "/spool/Zc").c_str()), 0);
  DOC_INFO_1A doc{const_cast<char*>("Raw LP"), nullptr, nullptr};
  for (const char* name : {"Zb", "Zc"}) {
    HANDLE h = nullptr;
    ASSERT_TRUE(OpenPrinterA(name, &h, nullptr));
    EXPECT_EQ(StartDocPrinterA(h, 1, reinterpret_cast<BYTE*>(&doc)), 0u) << name;
    ClosePrinter(h);
  }
  HANDLE bad = nullptr;
  EXPECT_FALSE(EndDocPrinter(&bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace ostrel
