// The account stand-in: domain controllers, local and global groups, the
// lookup of a local group by name, logons with their search order and
// trusts, SID lookups, the groups of a user and forced failures.
#include "platform/security/netapi.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/security/logon.h"
#include "platform/security/security.h"
#include "platform/base/system.h"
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

// The store's folder is made writable by no one else whatever the umask,
// and one that another user could write in, or that is not a folder, is
// not used: a name planted there (a link to a file of root's) would have
// root's writes land on it.
TEST_F(NetApiTest, StoreFolderIsClosedToOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "plants names as another user: needs root";
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  std::string dir = root_.path() + "/Velmor/Ostrel/accounts";
  std::string victim = root_.path() + "/victim";
  auto victim_text = [&] {
    FILE* f = fopen(victim.c_str(), "r");
    char text[32] = {0};
    if (f) {
      (void)!fread(text, 1, sizeof text - 1, f);
      fclose(f);
    }
    return std::string(text);
  };
  // Nobody links the logon count to the victim: 0 when the link was made.
  auto plant = [&] {
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(2);
      _exit(symlink(victim.c_str(), (dir + "/logons").c_str()) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  mode_t old_mask = umask(0);
  ASSERT_EQ(add_local("Made"), NERR_Success);
  umask(old_mask);
  for (std::string d = dir; d.size() > root_.path().size(); d = d.substr(0, d.rfind('/'))) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 022, 0u) << d;
  }
  {
    FILE* f = fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("root's own\n", f);
    fclose(f);
  }
  EXPECT_EQ(plant(), 1);
  netapi_count_logon();
  EXPECT_EQ(victim_text(), "root's own\n");
  std::string accounts;
  {
    FILE* f = fopen((dir + "/netapi").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) accounts.append(chunk, n);
    fclose(f);
  }

  // A folder that stands there already and fails the check: nothing in
  // it is read or written.
  struct Case {
    const char* id;
    std::function<void()> make;
  } cases[] = {
      {"writable by all", [&] { ASSERT_EQ(chmod(dir.c_str(), 01777 & ~01000), 0); }},
      {"another user's", [&] { ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0); }},
      {"a link to a folder", [&] {
         std::filesystem::rename(dir, dir + ".real");
         ASSERT_EQ(symlink((dir + ".real").c_str(), dir.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(dir + ".real");
    ASSERT_TRUE(std::filesystem::create_directory(dir)) << c.id;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    c.make();
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/logons").c_str()), 0) << c.id;
    // Accounts laid there, as another user could, are not read.
    FILE* f = fopen((dir + "/netapi").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(accounts.c_str(), f);
    fclose(f);
    netapi_count_logon();
    EXPECT_EQ(victim_text(), "root's own\n") << c.id;
    NetAccountStore store;
    EXPECT_FALSE(netapi_store_read(&store)) << c.id;
    EXPECT_NE(add_local("Refused"), NERR_Success) << c.id;
  }
}

TEST_F(NetApiTest, DomainControllersAndGlobalGroups) {
  // No domain: no controller, and no global group anywhere.
  EXPECT_EQ(dc_name(), "error 2453");
  EXPECT_EQ(add_global("", "ZR_S_ISLCK"), NERR_DCNotFound);
  NetAccountStore s;
  s.member = "CORP";
  s.domains = {{"CORP", "DC1", true, {}}, {"FAR", "DC2", false, {}}};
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

std::string hash(const std::string& password) {
  char* setting = crypt_gensalt_ra("$y$", 0, nullptr, 0);
  std::string h = crypt(password.c_str(), setting);
  free(setting);
  return h;
}

// A member of CORP that trusts TRUSTY (not FAR), with accounts of the same
// name at several places so the search order shows.
class LogonTest : public NetApiTest {
 protected:
  void SetUp() override {
    NetApiTest::SetUp();
    computer_ = netapi_computer_name();
    ASSERT_FALSE(computer_.empty());
    store_.member = "CORP";
    store_.domains = {{"CORP", "DC1", true, {}}, {"TRUSTY", "DC2", true, {}}, {"FAR", "DC3", true, {}}};
    store_.trusts = {"TRUSTY"};
    store_.accounts = {{computer_, "alice", 1000, hash("local-pw")}, {"CORP", "alice", 1000, hash("corp-pw")},
                       {"CORP", "bob", 1001, hash("bob-pw")},        {"TRUSTY", "bob", 1000, hash("tbob-pw")},
                       {"TRUSTY", "carol", 1001, hash("carol-pw")},  {"FAR", "dave", 1000, hash("dave-pw")}};
    store_.groups = {{"CORP", "Domain Users", 1100, {"alice", "bob"}},
                     {"CORP", "Web Admins", 1101, {"ALICE"}},
                     {computer_, "Operators", 1100, {"alice"}}};
    // This computer's RIDs must not collide with the host's own users.
    store_.accounts[0].rid = netapi_next_rid(store_, computer_);
    store_.groups[2].rid = store_.accounts[0].rid + 1;
    ASSERT_TRUE(netapi_store_write(store_));
    ASSERT_TRUE(netapi_store_read(&store_));  // with the SIDs drawn
  }
  void rewrite(const std::function<void(NetAccountStore*)>& edit) {
    edit(&store_);
    ASSERT_TRUE(netapi_store_write(store_));
  }
  // "DOMAIN\name" of a logon's token, or "error N".
  std::string logon(const char* user, const char* domain, const char* password) {
    HANDLE token = nullptr;
    if (!LogonUserA(user, domain, password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token))
      return "error " + std::to_string(GetLastError());
    alignas(8) BYTE buffer[128];
    DWORD need = 0;
    std::string out = "no token user";
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &need)) {
      char name[64], dom[64];
      DWORD name_size = sizeof name, dom_size = sizeof dom;
      SID_NAME_USE use;
      if (LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &name_size, dom,
                            &dom_size, &use) &&
          use == SidTypeUser)
        out = std::string(dom) + "\\" + name;
    }
    EXPECT_TRUE(CloseHandle(token));
    return out;
  }
  std::string groups(const std::string& server, const std::string& user) {
    std::u16string s = wide(server), u = wide(user);
    BYTE* buffer = nullptr;
    DWORD read = 0, total = 0;
    NET_API_STATUS status =
        NetUserGetGroups(server.empty() ? nullptr : s.c_str(), u.c_str(), 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total);
    if (status != NERR_Success) return "error " + std::to_string(status);
    std::string out;
    auto* entries = reinterpret_cast<GROUP_USERS_INFO_0*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
      std::u16string name(entries[i].grui0_name);
      out += (out.empty() ? "" : ",") + std::string(name.begin(), name.end());
    }
    EXPECT_EQ(read, total);
    NetApiBufferFree(buffer);
    return out;
  }
  std::string langroup() {
    BYTE* buffer = nullptr;
    NET_API_STATUS status = NetWkstaGetInfo(nullptr, 101, &buffer);
    if (status != NERR_Success) return "error " + std::to_string(status);
    auto* info = reinterpret_cast<WKSTA_INFO_101*>(buffer);
    std::u16string g(info->wki101_langroup), c(info->wki101_computername);
    EXPECT_EQ(std::string(c.begin(), c.end()), computer_);
    NetApiBufferFree(buffer);
    return std::string(g.begin(), g.end());
  }
  std::string computer_;
  NetAccountStore store_;
};

TEST_F(LogonTest, SearchOrderTrustsAndControllers) {
  std::string local = computer_ + "\\alice";
  struct Row {
    const char* id;
    const char* user;
    std::string domain;
    const char* password;
    std::string expected;
  } rows[] = {
      {"host-first", "alice", "", "local-pw", local},
      {"host-decides", "alice", "", "corp-pw", "error 1326"},
      {"named-member-any-case", "alice", "corp", "corp-pw", "CORP\\alice"},
      {"named-computer", "alice", computer_, "local-pw", local},
      {"member-before-trusted", "bob", "", "bob-pw", "CORP\\bob"},
      {"member-decides", "bob", "", "tbob-pw", "error 1326"},
      {"named-trusted", "bob", "TRUSTY", "tbob-pw", "TRUSTY\\bob"},
      {"trusted-searched", "carol", "", "carol-pw", "TRUSTY\\carol"},
      {"untrusted-named", "dave", "FAR", "dave-pw", "error 1355"},
      {"untrusted-not-searched", "dave", "", "dave-pw", "error 1326"},
      {"unknown-name", "nobody", "", "x", "error 1326"},
      {"empty-password", "bob", "", "", "error 1326"},
      {"unknown-domain", "bob", "ELSEWHERE", "bob-pw", "error 1355"},
  };
  DWORD before = netapi_logon_count();
  for (const Row& r : rows) EXPECT_EQ(logon(r.user, r.domain.c_str(), r.password), r.expected) << r.id;
  EXPECT_EQ(netapi_logon_count(), before + std::size(rows));

  // A trusted domain whose controller does not answer: named, or reached in
  // the search, it ends the logon; a name found before it still logs on.
  rewrite([](NetAccountStore* s) { s->domains[1].up = false; });
  EXPECT_EQ(logon("carol", "", "carol-pw"), "error 1311");
  EXPECT_EQ(logon("carol", "TRUSTY", "carol-pw"), "error 1311");
  EXPECT_EQ(logon("bob", "", "bob-pw"), "CORP\\bob");
  rewrite([](NetAccountStore* s) { s->domains[0].up = false; });
  EXPECT_EQ(logon("bob", "", "bob-pw"), "error 1311");
  EXPECT_EQ(logon("alice", "", "local-pw"), local);

  // A workgroup host: only its own accounts; no domain, no trust.
  rewrite([](NetAccountStore* s) {
    s->domains[0].up = s->domains[1].up = true;
    s->member.clear();
    s->workgroup = "WG";
  });
  EXPECT_EQ(logon("bob", "", "bob-pw"), "error 1326");
  EXPECT_EQ(logon("bob", "CORP", "bob-pw"), "error 1355");
  EXPECT_EQ(logon("alice", "", "local-pw"), local);

  HANDLE token = nullptr;
  EXPECT_FALSE(LogonUserA("alice", "", "local-pw", 3, LOGON32_PROVIDER_DEFAULT, &token));  // network logon
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(LogonTest, SidLookupsAndTokens) {
  HANDLE token = nullptr;
  ASSERT_TRUE(LogonUserA("bob", "TRUSTY", "tbob-pw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(need, sizeof(TOKEN_USER) + 8 + 4 * 5);
  alignas(8) BYTE buffer[128];
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, need, &need));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  ASSERT_TRUE(IsValidSid(sid));
  // The domain's SID and the account's RID.
  const std::vector<DWORD>& trusty = store_.domains[1].sid;
  ASSERT_EQ(trusty.size(), 4u);
  EXPECT_EQ(*GetSidSubAuthorityCount(sid), 5);
  for (DWORD i = 0; i < 4; ++i) EXPECT_EQ(*GetSidSubAuthority(sid, i), trusty[i]);
  EXPECT_EQ(*GetSidSubAuthority(sid, 4), 1000u);
  EXPECT_NE(store_.domains[0].sid, trusty);  // each domain drew its own

  // Sizes too small: both needed sizes, NUL counted.
  char name[64], domain[64];
  DWORD name_size = 2, domain_size = sizeof domain;
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(name_size, 4u);
  EXPECT_EQ(domain_size, 7u);
  ASSERT_TRUE(LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use));
  EXPECT_STREQ(name, "bob");
  EXPECT_STREQ(domain, "TRUSTY");
  EXPECT_EQ(name_size, 3u);
  EXPECT_EQ(use, SidTypeUser);
  // The account has no ids on this host: the token does not act.
  EXPECT_FALSE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  char line[] = "/bin/true";
  STARTUPINFOA si{};
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(CreateProcessAsUserA(token, nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  TOKEN_PRIVILEGES off{1, {{{SE_SHUTDOWN_PRIVILEGE, 0}, 0}}};
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &off, sizeof off, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &need));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Other SIDs: a domain, a global group, a group of this computer, a host
  // user, a well-known one, and ones nobody holds.
  auto lookup = [&](const std::vector<DWORD>& subs, const SID_IDENTIFIER_AUTHORITY& authority = SECURITY_NT_AUTHORITY) {
    PSID s = nullptr;
    DWORD v[8] = {};
    for (size_t i = 0; i < subs.size(); ++i) v[i] = subs[i];
    if (!AllocateAndInitializeSid(&authority, static_cast<BYTE>(subs.size()), v[0], v[1], v[2], v[3], v[4], v[5],
                                  v[6], v[7], &s))
      return std::string("alloc failed");
    char n[64], d[64];
    DWORD ns = sizeof n, ds = sizeof d;
    SID_NAME_USE u;
    std::string out = LookupAccountSidA(nullptr, s, n, &ns, d, &ds, &u)
                          ? std::string(d) + "\\" + n + " " + std::to_string(u)
                          : "error " + std::to_string(GetLastError());
    FreeSid(s);
    return out;
  };
  std::vector<DWORD> corp = store_.domains[0].sid, host = computer_domain_authorities();
  auto with = [](std::vector<DWORD> v, DWORD rid) {
    v.push_back(rid);
    return v;
  };
  EXPECT_EQ(lookup(corp), "CORP\\CORP 3");
  EXPECT_EQ(lookup(with(corp, 1101)), "CORP\\Web Admins 2");
  EXPECT_EQ(lookup(with(host, store_.groups[2].rid)), computer_ + "\\Operators 2");
  EXPECT_EQ(lookup(with(host, store_.accounts[0].rid)), computer_ + "\\alice 1");
  EXPECT_EQ(lookup(with(host, 1000)), computer_ + "\\root 1");  // uid 0
  EXPECT_EQ(lookup({SECURITY_WORLD_RID}, SECURITY_WORLD_SID_AUTHORITY), "\\Everyone 5");
  EXPECT_EQ(lookup({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), "BUILTIN\\Administrators 4");
  EXPECT_EQ(lookup(with(corp, 4242)), "error 1332");
  EXPECT_EQ(lookup({SECURITY_NT_NON_UNIQUE, 1, 2, 3, 1000}), "error 1332");
}

TEST_F(LogonTest, GroupsAtControllersAndOnTheHost) {
  EXPECT_EQ(groups("\\\\DC1", "ALICE"), "Domain Users,Web Admins");
  EXPECT_EQ(groups("\\\\dc1", "bob"), "Domain Users");
  EXPECT_EQ(groups("\\\\DC2", "carol"), "");
  EXPECT_EQ(groups("", "alice"), "Operators");
  EXPECT_EQ(groups("\\\\" + computer_, "alice"), "Operators");
  EXPECT_EQ(groups("", "bob"), "error 2221");        // no account of this host
  EXPECT_EQ(groups("\\\\DC1", "carol"), "error 2221");  // of another domain
  EXPECT_EQ(groups("\\\\NOWHERE", "bob"), "error 53");
  rewrite([](NetAccountStore* s) { s->domains[0].up = false; });
  EXPECT_EQ(groups("\\\\DC1", "bob"), "error 1722");
  BYTE* buffer = nullptr;
  DWORD read = 0, total = 0;
  std::u16string u = wide("bob");
  EXPECT_EQ(NetUserGetGroups(nullptr, u.c_str(), 1, &buffer, MAX_PREFERRED_LENGTH, &read, &total), ERROR_INVALID_LEVEL);

  // A member names its domain; a workgroup host names none.
  EXPECT_EQ(langroup(), "CORP");
  rewrite([](NetAccountStore* s) {
    s->member.clear();
    s->workgroup = "WG";
  });
  EXPECT_EQ(langroup(), "");
  EXPECT_EQ(dc_name(), "error 2453");
}

TEST_F(LogonTest, ForcedFailures) {
  struct Row {
    const char* call;
    DWORD error;
  } rows[] = {{"NetWkstaGetInfo", 5},    {"NetGetDCName", 2453},        {"NetUserGetGroups", 1722},
              {"LogonUserA", 1326},      {"GetTokenInformation", 5},    {"LookupAccountSidA", 1332}};
  for (const Row& r : rows) {
    HANDLE token = nullptr;
    ASSERT_TRUE(LogonUserA("bob", "CORP", "bob-pw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &token));
    platform_fail_next(r.call, r.error);
    std::string call = r.call;
    DWORD got = 0;
    BYTE* buffer = nullptr;
    alignas(8) BYTE info[128];
    DWORD need = 0, read = 0, total = 0;
    std::u16string u = wide("bob");
    if (call == "NetWkstaGetInfo") got = NetWkstaGetInfo(nullptr, 101, &buffer);
    if (call == "NetGetDCName") got = NetGetDCName(nullptr, nullptr, &buffer);
    if (call == "NetUserGetGroups") got = NetUserGetGroups(nullptr, u.c_str(), 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total);
    if (call == "LogonUserA") {
      HANDLE other = nullptr;
      got = LogonUserA("bob", "CORP", "bob-pw", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &other)
                ? 0 : GetLastError();
    }
    if (call == "GetTokenInformation") got = GetTokenInformation(token, TokenUser, info, sizeof info, &need) ? 0 : GetLastError();
    if (call == "LookupAccountSidA") {
      ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &need));
      char n[64], d[64];
      DWORD ns = sizeof n, ds = sizeof d;
      SID_NAME_USE use;
      got = LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(info)->User.Sid, n, &ns, d, &ds, &use)
                ? 0 : GetLastError();
    }
    EXPECT_EQ(got, r.error) << r.call;
    EXPECT_EQ(buffer, nullptr) << r.call;
    CloseHandle(token);
  }
}

TEST_F(LogonTest, StoreIsPrivateAndHoldsNoPassword) {
  std::string path = root_.path() + "/Velmor/Ostrel/accounts/netapi";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char chunk[1024];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  for (const char* password : {"local-pw", "corp-pw", "bob-pw", "tbob-pw", "carol-pw", "dave-pw"})
    EXPECT_EQ(text.find(password), std::string::npos) << password;
  EXPECT_NE(text.find("\t$y$"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
