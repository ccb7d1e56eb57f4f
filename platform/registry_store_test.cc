// Stored registry keys: set with the store calls, read with the Reg* calls.
#include "platform/registry_store.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

const char* KEY = "SYSTEM\\CurrentControlSet\\Services\\Vpn\\Parameters";

TEST(RegistryStore, StoredValuesReadBackWithoutRegardToCase) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("regstore", false));
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(registry_store_dword(KEY, "TransparencyTimer", 120));
  ASSERT_TRUE(registry_store_sz(KEY, "Note", "hello"));
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\VPN\\parameters", 0, KEY_READ,
                          &k),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(k, "transparencytimer", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 120u);
  char text[16];
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(k, "Note", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(text, "hello");
  RegCloseKey(k);
  EXPECT_TRUE(registry_delete_value(KEY, "TRANSPARENCYTIMER"));
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "TransparencyTimer", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST(RegistryStore, KeyPathsStayUnderTheRoot) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("regstore", false));
  EXPECT_FALSE(registry_store_dword("SYSTEM\\..\\..\\etc", "x", 1));
  EXPECT_FALSE(registry_store_dword("SYSTEM\\\\Empty", "x", 1));
  EXPECT_FALSE(registry_store_dword("SYSTEM\\a/b", "x", 1));
  EXPECT_FALSE(registry_store_dword("SYSTEM", "../x", 1));
}

}  // namespace
}  // namespace ostrel
