// The account stand-in's network management calls: domain controllers,
// local and global groups, and the lookup of a local group by name.
#include "platform/netapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/error.h"
#include "platform/security.h"
#include "platform/system.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class NetApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.make("netapi", false)); }
  NET_API_STATUS add_local(const std::string& name) {
    std::u16string w = wide(name);
    LOCALGROUP_INFO_0 info = {w.data()};
    return NetLocalGroupAdd(nullptr, 0, reinterpret_cast<BYTE*>(&info), nullptr);
  }
  NET_API_STATUS add_global(const std::string& server, const std::string& name) {
    std::u16string s = wide(server), w = wide(name);
    GROUP_INFO_0 info = {w.data()};
    return NetGroupAdd(s.c_str(), 0, reinterpret_cast<BYTE*>(&info), nullptr);
  }
  std::string dc_name() {
    BYTE* buffer = nullptr;
    NET_API_STATUS s = NetGetDCName(nullptr, nullptr, &buffer);
    if (s != NERR_Success) return "error " + std::to_string(s);
    std::u16string w(reinterpret_cast<char16_t*>(buffer));
    NetApiBufferFree(buffer);
    return std::string(w.begin(), w.end());
  }
  testing::DriveRoot root_;
};

TEST_F(NetApiTest, LocalGroupsGetRidsAndAreFoundByName) {
  ASSERT_EQ(add_local("ZR_S_ISLCK"), NERR_Success);
  EXPECT_EQ(add_local("zr_s_islck"), ERROR_ALIAS_EXISTS);  // names compare without regard to case
  EXPECT_EQ(add_local("root"), ERROR_ALIAS_EXISTS);        // a host account
  ASSERT_EQ(add_local("Second"), NERR_Success);
  NetAccountStore s;
  ASSERT_TRUE(netapi_store_read(&s));
  ASSERT_EQ(s.groups.size(), 2u);
  // From 1000 up, past the RIDs that root (1000) and group root (1001) stand for.
  EXPECT_GE(s.groups[0].rid, 1002u);
  EXPECT_GT(s.groups[1].rid, s.groups[0].rid);
  struct stat st;
  ASSERT_EQ(stat((root_.path() + "/Velmor/Ostrel/accounts/netapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  alignas(4) BYTE sid[64];
  char domain[64];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, "ZR_S_ISLCK", sid, &sid_size, domain, &domain_size, &use));
  EXPECT_EQ(use, SidTypeAlias);
  char computer[64];
  DWORD size = sizeof computer;
  ASSERT_TRUE(GetComputerNameA(computer, &size));
  EXPECT_STREQ(domain, computer);
  BYTE count = *GetSidSubAuthorityCount(sid);
  EXPECT_EQ(*GetSidSubAuthority(sid, count - 1), s.groups[0].rid);
}

TEST_F(NetApiTest, DomainControllersAndGlobalGroups) {
  // No domain: no controller, and no global group anywhere.
  EXPECT_EQ(dc_name(), "error 2453");
  EXPECT_EQ(add_global("", "ZR_S_ISLCK"), NERR_DCNotFound);
  NetAccountStore s;
  s.member = "CORP";
  s.domains = {{"CORP", "DC1", true}, {"FAR", "DC2", false}};
  ASSERT_TRUE(netapi_store_write(s));
  EXPECT_EQ(dc_name(), "\\\\DC1");
  BYTE* buffer = nullptr;
  std::u16string far = wide("FAR");
  EXPECT_EQ(NetGetDCName(nullptr, far.c_str(), &buffer), NERR_DCNotFound);  // its controller does not answer
  EXPECT_EQ(add_global("\\\\DC1", "ZR_S_ISLCK"), NERR_Success);
  EXPECT_EQ(add_global("\\\\DC1", "ZR_S_ISLCK"), NERR_GroupExists);
  EXPECT_EQ(add_global("\\\\DC2", "ZR_S_ISLCK"), NERR_DCNotFound);
  EXPECT_EQ(add_global("\\\\NOWHERE", "X"), NERR_DCNotFound);
  // Forced failures reach the caller.
  platform_fail_next("NetLocalGroupAdd", ERROR_ACCESS_DENIED);
  EXPECT_EQ(add_local("Other"), ERROR_ACCESS_DENIED);
  // A store line of an unknown form is refused, not dropped.
  FILE* f = fopen((root_.path() + "/Velmor/Ostrel/accounts/netapi").c_str(), "a");
  fputs("future\tline\n", f);
  fclose(f);
  EXPECT_FALSE(netapi_store_read(&s));
  EXPECT_EQ(add_local("Other"), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace ostrel
