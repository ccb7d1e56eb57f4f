// The keys the registry synthesises from the network namespace: the TCP/IP
// parameters' source-routing switch, read and written live, and the
// performance counter names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/system/perfdata.h"
#include "platform/base/procstat.h"
#include "platform/system/registry.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::string kAll = "/proc/sys/net/ipv4/conf/all/accept_source_route";
const std::string kDefault = "/proc/sys/net/ipv4/conf/default/accept_source_route";

void put(const std::string& path, int v) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fprintf(f, "%d\n", v);
  fclose(f);
}

int get(const std::string& path) { return atoi(testing::read_file(path).c_str()); }

TEST(RegistryNetns, SourceRoutingIsTheNamespacesSwitch) {
  // Only a network namespace of the test's own may be changed.
  if (!network_namespace_private()) GTEST_SKIP() << "needs a network namespace of its own";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\tcpip\\parameters", 0,
                          KEY_READ | KEY_WRITE, &key),
            ERROR_SUCCESS);
  struct Case {
    int all, dflt;
    DWORD reads;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, 1, 1}, Case{1, 1, 1}}) {
    put(kAll, c.all);
    put(kDefault, c.dflt);
    DWORD value = 7, type = 0, size = sizeof value;
    ASSERT_EQ(RegQueryValueExA(key, "arpalwayssourceroute", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(value, c.reads) << c.all << c.dflt;
  }
  DWORD zero = 0;
  ASSERT_EQ(RegSetValueExA(key, "ArpAlwaysSourceRoute", 0, REG_DWORD, reinterpret_cast<BYTE*>(&zero), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(get(kAll), 0);
  EXPECT_EQ(get(kDefault), 0);
  // Nothing else of the key can be written.
  EXPECT_EQ(RegSetValueExA(key, "IPEnableRouter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&zero), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExA(key, "ArpAlwaysSourceRoute", 0, REG_SZ, reinterpret_cast<const BYTE*>("0"), 2),
            ERROR_INVALID_PARAMETER);
  DWORD other = 0, size = sizeof other;
  EXPECT_EQ(RegQueryValueExA(key, "IPEnableRouter", nullptr, nullptr, reinterpret_cast<BYTE*>(&other), &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  // This test owns the namespace's switches: restored to the kernel's default.
  put(kAll, 0);
  put(kDefault, 1);
}

TEST(RegistryNetns, PerflibNamesTheProcessCounters) {
  HKEY perflib = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib", 0, KEY_READ,
                          &perflib),
            ERROR_SUCCESS);
  DWORD last = 0, size = sizeof last;
  ASSERT_EQ(RegQueryValueExA(perflib, "Last Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&last), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(perflib, "Version", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(perflib);
  HKEY names = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows nt\\currentversion\\perflib\\009", 0,
                          KEY_READ, &names),
            ERROR_SUCCESS);
  char text[4096];
  DWORD type = 0;
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(names, "Counters", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  RegCloseKey(names);
  EXPECT_EQ(type, REG_MULTI_SZ);
  std::string all(text, size);
  EXPECT_NE(all.find(std::string("230\0Process\0", 12)), std::string::npos);
  EXPECT_NE(all.find(std::string("784\0ID Process\0", 15)), std::string::npos);
  // Every number is within the last counter.
  for (size_t at = 0; at < all.size() && all[at] != '\0';) {
    std::string number = all.c_str() + at;
    EXPECT_LE(strtoul(number.c_str(), nullptr, 10), last) << number;
    at += number.size() + 1;
    at += strlen(all.c_str() + at) + 1;
  }
}

}  // namespace
}  // namespace ostrel
