// Accounts over the store and the host: user information, local and global
// groups and their members, any controller of a domain, name lookups of the
// domains' accounts, the process token's groups and primary group, the
// user name, and password checks that change nothing.
#include <crypt.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/security/logon.h"
#include "platform/security/netapi.h"
#include "platform/security/password.h"
#include "platform/process/library.h"
#include "platform/process/thread.h"
#include "platform/security/security.h"
#include "platform/security/token.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string narrow(const WCHAR16* w) {
  std::u16string s(w ? w : u"");
  return std::string(s.begin(), s.end());
}

std::string hash(const std::string& password, const char* method = "$y$") {
  char* setting = crypt_gensalt_ra(method, 0, nullptr, 0);
  std::string h = crypt(password.c_str(), setting);
  free(setting);
  return h;
}

// A member of CORP (controller DC1) that trusts TRUSTY (DC2); FAR is known
// but not trusted.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("netuser", false));
    computer_ = netapi_computer_name();
    NetAccountStore s;
    s.member = "CORP";
    s.domains = {{"CORP", "DC1", true, {}}, {"TRUSTY", "DC2", true, {}}, {"FAR", "DC3", true, {}}};
    s.trusts = {"TRUSTY"};
    s.accounts = {{"CORP", "bob", 1001, hash("bob-pw")}, {"CORP", "erin", 1002, hash("erin-pw")},
                  {"TRUSTY", "carol", 1001, hash("carol-pw")}, {"FAR", "dave", 1000, hash("dave-pw")}};
    s.groups = {{"CORP", "Web Admins", 1100, {"bob", "erin"}}, {"CORP", "Empty", 1101, {}},
                {"", "Printers", 0, {}}};
    s.groups[2].rid = netapi_next_rid(s, "");
    ASSERT_TRUE(netapi_store_write(s));
    ASSERT_TRUE(netapi_store_read(&store_));
  }
  const WCHAR16* server(const std::string& name) {
    server_ = wide(name);
    return name.empty() ? nullptr : server_.c_str();
  }
  // "name|comment|home|expires|rid|group" or "error N".
  std::string info(const std::string& srv, const std::string& user) {
    BYTE* buffer = nullptr;
    std::u16string u = wide(user);
    NET_API_STATUS status = NetUserGetInfo(server(srv), u.c_str(), 3, &buffer);
    if (status != NERR_Success) return "error " + std::to_string(status);
    auto* i = reinterpret_cast<USER_INFO_3*>(buffer);
    std::string out = narrow(i->usri3_name) + "|" + narrow(i->usri3_comment) + "|" + narrow(i->usri3_home_dir) + "|" +
                      std::to_string(i->usri3_acct_expires) + "|" + std::to_string(i->usri3_user_id) + "|" +
                      std::to_string(i->usri3_primary_group_id);
    NetApiBufferFree(buffer);
    return out;
  }
  // Names of a list call, comma-separated, or "error N".
  template <typename Call>
  std::string names(Call call) {
    BYTE* buffer = nullptr;
    DWORD read = 0, total = 0;
    NET_API_STATUS status = call(&buffer, &read, &total);
    if (status != NERR_Success) return "error " + std::to_string(status);
    EXPECT_EQ(read, total);
    std::string out;
    for (DWORD i = 0; i < read; ++i) out += (i ? "," : "") + narrow(reinterpret_cast<WCHAR16**>(buffer)[i]);
    NetApiBufferFree(buffer);
    return out;
  }
  std::string local_groups(const std::string& srv, const std::string& user) {
    std::u16string u = wide(user);
    const WCHAR16* s = server(srv);
    return names([&](BYTE** b, DWORD* r, DWORD* t) {
      return NetUserGetLocalGroups(s, u.c_str(), 0, 0, b, MAX_PREFERRED_LENGTH, r, t);
    });
  }
  std::string group_users(const std::string& srv, const std::string& group) {
    std::u16string g = wide(group);
    const WCHAR16* s = server(srv);
    return names([&](BYTE** b, DWORD* r, DWORD* t) {
      return NetGroupGetUsers(s, g.c_str(), 0, b, MAX_PREFERRED_LENGTH, r, t, nullptr);
    });
  }
  std::string any_dc(const std::string& domain) {
    BYTE* buffer = nullptr;
    std::u16string d = wide(domain);
    NET_API_STATUS status = NetGetAnyDCName(nullptr, domain.empty() ? nullptr : d.c_str(), &buffer);
    if (status != NERR_Success) return "error " + std::to_string(status);
    std::string out = narrow(reinterpret_cast<WCHAR16*>(buffer));
    NetApiBufferFree(buffer);
    return out;
  }
  // "DOMAIN\name type" of a name lookup and a lookup of its SID back, or "error N".
  std::string lookup(const char* system, const char* name) {
    alignas(4) BYTE sid[64];
    char domain[64];
    DWORD sid_size = sizeof sid, domain_size = sizeof domain;
    SID_NAME_USE use;
    if (!LookupAccountNameA(system, name, sid, &sid_size, domain, &domain_size, &use))
      return "error " + std::to_string(GetLastError());
    const char* part = strchr(name, '\\') ? strchr(name, '\\') + 1 : name;
    std::string out = std::string(domain) + "\\" + part + " " + std::to_string(use);
    char back[64], back_domain[64];
    DWORD bs = sizeof back, bds = sizeof back_domain;
    SID_NAME_USE back_use;
    if (!LookupAccountSidA(nullptr, sid, back, &bs, back_domain, &bds, &back_use) ||
        strcasecmp(back, part) != 0 || strcmp(back_domain, domain) != 0)
      out += " (no way back)";
    return out;
  }
  testing::DriveRoot root_;
  std::string computer_;
  NetAccountStore store_;
  std::u16string server_;
};

TEST_F(AccountsTest, UserInformation) {
  struct passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  std::string root_row = std::string(root->pw_name) + "|" + root->pw_gecos + "|" + root->pw_dir + "|";
  std::string info_root = info("", root->pw_name);
  EXPECT_EQ(info_root.substr(0, root_row.size()), root_row);
  // Root is the Administrator (RID 500), as its files and its token agree.
  EXPECT_NE(info_root.find("|500|" + std::to_string(1001 + 2 * root->pw_gid)), std::string::npos) << info_root;
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(info("", "nobody"), std::string("nobody|") + nobody->pw_gecos + "|" + nobody->pw_dir + "|" +
                                    std::to_string(TIMEQ_FOREVER) + "|" + std::to_string(1000 + 2 * nobody->pw_uid) +
                                    "|" + std::to_string(1001 + 2 * nobody->pw_gid));
  // A domain account: its first global group, else Domain Users.
  EXPECT_EQ(info("\\\\DC1", "BOB"), "bob|||4294967295|1001|1100");
  EXPECT_EQ(info("\\\\DC2", "carol"), "carol|||4294967295|1001|513");
  EXPECT_EQ(info("\\\\DC1", "carol"), "error 2221");
  EXPECT_EQ(info("", "bob"), "error 2221");  // no account of this computer
  EXPECT_EQ(info("\\\\NOWHERE", "bob"), "error 53");
  NetAccountStore s = store_;
  s.domains[0].up = false;
  ASSERT_TRUE(netapi_store_write(s));
  EXPECT_EQ(info("\\\\DC1", "bob"), "error 1722");
  BYTE* buffer = nullptr;
  EXPECT_EQ(NetUserGetInfo(nullptr, u"nobody", 2, &buffer), ERROR_INVALID_LEVEL);
  platform_fail_next("NetUserGetInfo", ERROR_ACCESS_DENIED);
  EXPECT_EQ(info("", "nobody"), "error 5");
}

TEST_F(AccountsTest, GroupsAndMembers) {
  std::string root = getpwuid(0)->pw_name;
  EXPECT_EQ(local_groups("", root), "Administrators");
  EXPECT_EQ(local_groups("", "nobody"), "");
  EXPECT_EQ(local_groups("\\\\DC1", "bob"), "");
  EXPECT_EQ(local_groups("", "nosuchuser"), "error 2221");
  // Administrators holds root, with root's SID; the store's local groups
  // hold nobody; a global group is no local group.
  BYTE* buffer = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetLocalGroupGetMembers(nullptr, u"administrators", 1, &buffer, MAX_PREFERRED_LENGTH, &read, &total,
                                    nullptr),
            NERR_Success);
  ASSERT_EQ(read, 1u);
  auto* m = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_1*>(buffer);
  EXPECT_EQ(narrow(m->lgrmi1_name), root);
  EXPECT_EQ(m->lgrmi1_sidusage, SidTypeUser);
  alignas(4) BYTE root_sid[64];
  DWORD size = sizeof root_sid;
  ASSERT_TRUE(host_user_sid(0, root_sid, &size));
  EXPECT_TRUE(EqualSid(m->lgrmi1_sid, root_sid));
  NetApiBufferFree(buffer);
  ASSERT_EQ(NetLocalGroupGetMembers(nullptr, u"Printers", 1, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            NERR_Success);
  EXPECT_EQ(read, 0u);
  NetApiBufferFree(buffer);
  EXPECT_EQ(NetLocalGroupGetMembers(nullptr, u"Web Admins", 1, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            NERR_GroupNotFound);
  EXPECT_EQ(NetLocalGroupGetMembers(u"\\\\DC1", u"Administrators", 1, &buffer, MAX_PREFERRED_LENGTH, &read, &total,
                                    nullptr),
            NERR_GroupNotFound);
  // Global groups: a domain's, and the host's groups with their members.
  EXPECT_EQ(group_users("\\\\DC1", "web admins"), "bob,erin");
  EXPECT_EQ(group_users("\\\\DC1", "Empty"), "");
  EXPECT_EQ(group_users("\\\\DC2", "Web Admins"), "error 2220");
  EXPECT_EQ(group_users("", "nosuchgroup"), "error 2220");
  struct group* gr = getgrgid(0);
  ASSERT_NE(gr, nullptr);
  std::string members;
  for (char** p = gr->gr_mem; *p; ++p) members += (members.empty() ? "" : ",") + std::string(*p);
  EXPECT_EQ(group_users("", gr->gr_name), members);
  // A host user's global groups are its host groups, the primary first.
  struct passwd* nobody = getpwnam("nobody");
  std::u16string u = wide("nobody");
  std::string got = names([&](BYTE** b, DWORD* r, DWORD* t) {
    return NetUserGetGroups(nullptr, u.c_str(), 0, b, MAX_PREFERRED_LENGTH, r, t);
  });
  EXPECT_EQ(got.substr(0, got.find(',')), getgrgid(nobody->pw_gid)->gr_name);
}

TEST_F(AccountsTest, AnyControllerOfADomain) {
  EXPECT_EQ(any_dc(""), "\\\\DC1");
  EXPECT_EQ(any_dc("trusty"), "\\\\DC2");
  EXPECT_EQ(any_dc("FAR"), "error 1355");  // known, but not trusted
  EXPECT_EQ(any_dc("NOWHERE"), "error 1355");
  NetAccountStore s = store_;
  s.domains[1].up = false;
  ASSERT_TRUE(netapi_store_write(s));
  EXPECT_EQ(any_dc("TRUSTY"), "error 1311");
  s.member.clear();
  ASSERT_TRUE(netapi_store_write(s));
  EXPECT_EQ(any_dc(""), "error 1355");
}

TEST_F(AccountsTest, NameLookupOfDomainAccounts) {
  std::string user = std::to_string(SidTypeUser), group = std::to_string(SidTypeGroup);
  EXPECT_EQ(lookup(nullptr, "CORP\\bob"), "CORP\\bob " + user);
  EXPECT_EQ(lookup(nullptr, "corp\\Web Admins"), "CORP\\Web Admins " + group);
  EXPECT_EQ(lookup("\\\\DC2", "carol"), "TRUSTY\\carol " + user);
  // A plain name: this host's domain, then the trusted ones, never FAR.
  EXPECT_EQ(lookup(nullptr, "erin"), "CORP\\erin " + user);
  EXPECT_EQ(lookup(nullptr, "carol"), "TRUSTY\\carol " + user);
  EXPECT_EQ(lookup(nullptr, "dave"), "error 1332");
  EXPECT_EQ(lookup(nullptr, "CORP\\carol"), "error 1332");
  EXPECT_EQ(lookup("\\\\NOWHERE", "carol"), "error 1722");
  // The host's own accounts keep their place.
  EXPECT_EQ(lookup(nullptr, "nobody"), computer_ + "\\nobody " + user);
  // Which host ids a SID stands for: none for a domain's account.
  struct Row {
    const char* name;
    long id;  // -1: none
    bool group;
  } rows[] = {{"nobody", static_cast<long>(getpwnam("nobody")->pw_uid), false},
              {getgrgid(getpwnam("nobody")->pw_gid)->gr_name, static_cast<long>(getpwnam("nobody")->pw_gid), true},
              {"SYSTEM", 0, false},
              {"Administrators", 0, true},
              {"CORP\\bob", -1, false},
              {"Everyone", -1, false}};
  for (const Row& r : rows) {
    alignas(4) BYTE sid[64];
    char domain[64];
    DWORD sid_size = sizeof sid, domain_size = sizeof domain;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameA(nullptr, r.name, sid, &sid_size, domain, &domain_size, &use)) << r.name;
    unsigned id = 99;
    bool group = false;
    bool found = host_ids_of_sid(sid, &id, &group);
    EXPECT_EQ(found, r.id >= 0) << r.name;
    if (found) {
      EXPECT_EQ(static_cast<long>(id), r.id) << r.name;
      EXPECT_EQ(group, r.group) << r.name;
    }
  }
}

TEST_F(AccountsTest, ProcessTokenGroupsAndPrimaryGroup) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &token));
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(need);
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), need, &need));
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
  alignas(4) BYTE world[12], own[64], admins[16];
  DWORD size = sizeof own;
  ASSERT_TRUE(host_group_sid(getgid(), own, &size));
  PSID p = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &p));
  memcpy(world, p, 12);
  FreeSid(p);
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, 32, 544, 0, 0, 0, 0, 0, 0, &p));
  memcpy(admins, p, 16);
  FreeSid(p);
  ASSERT_GE(groups->GroupCount, 2u);
  EXPECT_TRUE(EqualSid(groups->Groups[0].Sid, world));
  EXPECT_TRUE(EqualSid(groups->Groups[1].Sid, own));
  bool has_admins = false;
  for (DWORD i = 0; i < groups->GroupCount; ++i) has_admins = has_admins || EqualSid(groups->Groups[i].Sid, admins);
  EXPECT_EQ(has_admins, getuid() == 0);
  // The primary group is the host's, until another of the token's groups
  // is named; a group the token does not hold is refused.
  alignas(8) BYTE primary[64];
  ASSERT_TRUE(GetTokenInformation(token, TokenPrimaryGroup, primary, sizeof primary, &need));
  EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_PRIMARY_GROUP*>(primary)->PrimaryGroup, own));
  TOKEN_PRIMARY_GROUP wanted = {world};
  ASSERT_TRUE(SetTokenInformation(token, TokenPrimaryGroup, &wanted, sizeof wanted));
  HANDLE again = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &again));
  ASSERT_TRUE(GetTokenInformation(again, TokenPrimaryGroup, primary, sizeof primary, &need));
  EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_PRIMARY_GROUP*>(primary)->PrimaryGroup, world));
  EXPECT_FALSE(SetTokenInformation(again, TokenPrimaryGroup, &wanted, sizeof wanted));  // no TOKEN_ADJUST_DEFAULT
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  alignas(4) BYTE stranger[64];
  size = sizeof stranger;
  ASSERT_TRUE(host_group_sid(54321, stranger, &size));
  wanted.PrimaryGroup = stranger;
  EXPECT_FALSE(SetTokenInformation(token, TokenPrimaryGroup, &wanted, sizeof wanted));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRIMARY_GROUP);
  wanted.PrimaryGroup = own;
  EXPECT_TRUE(SetTokenInformation(token, TokenPrimaryGroup, &wanted, sizeof wanted));
  CloseHandle(again);
  CloseHandle(token);
  // The user name is the token user's; a short buffer says what it needs.
  char name[64];
  DWORD name_size = 2;
  EXPECT_FALSE(GetUserNameA(name, &name_size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(GetUserNameA(name, &name_size));
  EXPECT_EQ(name_size, strlen(name) + 1);
  EXPECT_EQ(std::string(name), getuid() == 0 ? std::string("SYSTEM") : std::string(getpwuid(getuid())->pw_name));
}

TEST_F(AccountsTest, PasswordChecksChangeNothing) {
  struct Row {
    const char* id;
    const char* name;
    const char* password;
    DWORD expected;
  } rows[] = {
      {"right", "CORP\\bob", "bob-pw", ERROR_SUCCESS},
      {"wrong", "CORP\\bob", "bob-pX", ERROR_LOGON_FAILURE},
      {"prefix", "CORP\\bob", "bob-p", ERROR_LOGON_FAILURE},
      {"other-account", "CORP\\erin", "bob-pw", ERROR_LOGON_FAILURE},
      {"trusted", "TRUSTY\\carol", "carol-pw", ERROR_SUCCESS},
      {"group", "CORP\\Web Admins", "x", ERROR_NONE_MAPPED},
  };
  std::string before;
  ASSERT_TRUE(netapi_store_read(&store_));
  before = netapi_store_format(store_);
  for (const Row& r : rows) {
    alignas(4) BYTE sid[64];
    char domain[64];
    DWORD sid_size = sizeof sid, domain_size = sizeof domain;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameA(nullptr, r.name, sid, &sid_size, domain, &domain_size, &use)) << r.id;
    EXPECT_EQ(account_check_password(sid, r.password), r.expected) << r.id;
  }
  NetAccountStore after;
  ASSERT_TRUE(netapi_store_read(&after));
  EXPECT_EQ(netapi_store_format(after), before);
  // The whole hash is compared: a hash of another method whose first
  // characters another password reproduces is no match.
  std::string des = hash("password", "");
  EXPECT_TRUE(password_hash_matches("password", des.c_str()));
  EXPECT_FALSE(password_hash_matches("passwore", des.c_str()));
  std::string md5 = hash("secret", "$1$");
  EXPECT_TRUE(password_hash_matches("secret", md5.c_str()));
  EXPECT_FALSE(password_hash_matches("secret", md5.substr(0, 13).c_str()));
  EXPECT_FALSE(password_hash_matches("", "!"));
  EXPECT_FALSE(password_hash_matches("", ""));
  platform_fail_next("account_check_password", ERROR_ACCESS_DENIED);
  alignas(4) BYTE sid[64];
  DWORD size = sizeof sid;
  ASSERT_TRUE(host_user_sid(0, sid, &size));
  EXPECT_EQ(account_check_password(sid, "x"), ERROR_ACCESS_DENIED);
  // The hashing library is loaded at the first check: when it cannot be,
  // the check says so and lets no password through, the logon as well.
  platform_fail_next("password_hashing", ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(account_check_password(sid, "x"), ERROR_MOD_NOT_FOUND);
  platform_fail_next("password_hashing", ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(password_hash_matches("password", des.c_str()));
  platform_fail_next("password_hashing", ERROR_MOD_NOT_FOUND);
  HANDLE token = nullptr;
  EXPECT_FALSE(LogonUserA("bob", "CORP", "bob-pw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  ASSERT_TRUE(LogonUserA("bob", "CORP", "bob-pw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
  CloseHandle(token);
}

}  // namespace
}  // namespace ostrel
