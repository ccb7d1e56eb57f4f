// Resolver caches, endpoint reverse checks and the this-host tests, over a
// scripted name service and a test clock.
#include "lib/daemon/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/daemon/conninfo.h"
#include "tests/support/netinfo_testutil.h"

namespace ostrel {
namespace {

time_t fake_now = 1000000;
time_t test_clock() { return fake_now; }

struct Answer {
  std::string name;
  std::vector<std::string> addresses;
  int error = 11001;
};
std::map<std::string, Answer> forward;
std::map<std::string, std::string> reverse;  // dotted -> name
int forward_calls = 0;

uint32_t ip(const char* text) { return inet_addr(text); }

int fake_byname(const char* name, NETDB_HOST* host, int* error) {
  forward_calls++;
  auto it = forward.find(name);
  if (it == forward.end()) {
    *error = 11001;
    return 0;
  }
  if (it->second.addresses.empty()) {
    *error = it->second.error;
    return 0;
  }
  snprintf(host->name, sizeof host->name, "%s", it->second.name.c_str());
  for (const auto& a : it->second.addresses) host->addresses[host->count++] = ip(a.c_str());
  return 1;
}

int fake_byaddr(uint32_t address, NETDB_HOST* host) {
  in_addr in{address};
  auto it = reverse.find(inet_ntoa(in));
  if (it == reverse.end()) return 0;
  snprintf(host->name, sizeof host->name, "%s", it->second.c_str());
  return 1;
}

const NETDB_OPS fake_ops = {fake_byname, fake_byaddr};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netdb_set_ops(&fake_ops);
    tr_set_clock(test_clock);
    resolver_reset();
    forward.clear();
    reverse.clear();
    forward_calls = 0;
  }
  void TearDown() override {
    netdb_set_ops(nullptr);
    tr_set_clock(nullptr);
  }
  int lookup(const char* name, std::vector<uint32_t>* out) {
    uint32_t a[32];
    int n = resolver_lookup(name, a, 32);
    out->assign(a, a + n);
    return n;
  }
  testing_support::TempRoot root;
};

TEST_F(ResolverTest, DottedAddressNeedsNoLookup) {
  uint32_t a[1];
  EXPECT_EQ(resolver_lookup("192.0.2.7", a, 1), 1);
  EXPECT_EQ(a[0], ip("192.0.2.7"));
  EXPECT_EQ(resolver_lookup("192.0.2.7", a, 0), 0);
  EXPECT_EQ(resolver_lookup("", a, 1), 0);
  EXPECT_EQ(forward_calls, 0);
}

TEST_F(ResolverTest, FailuresAreKeptForTheirTimes) {
  std::vector<uint32_t> out;
  forward["gone.test"] = {"", {}, 11001};     // permanent
  forward["flaky.test"] = {"", {}, 11002};    // temporary
  EXPECT_EQ(lookup("gone.test", &out), 0);
  EXPECT_EQ(lookup("flaky.test", &out), 0);
  EXPECT_EQ(forward_calls, 2);
  forward["gone.test"] = {"gone.test", {"192.0.2.1"}};
  forward["flaky.test"] = {"flaky.test", {"192.0.2.2"}};

  fake_now += 5;  // both still cached
  EXPECT_EQ(lookup("flaky.test", &out), 0);
  fake_now += 2;  // 7 s: the temporary failure (60/10) has expired
  EXPECT_EQ(lookup("flaky.test", &out), 1);
  EXPECT_EQ(lookup("gone.test", &out), 0);
  fake_now += 54;  // 61 s: the permanent failure has expired
  EXPECT_EQ(lookup("gone.test", &out), 1);
  EXPECT_EQ(forward_calls, 4);

  // A good answer is kept for 600 s, whatever the name service says later.
  forward.erase("gone.test");
  fake_now += 599;
  EXPECT_EQ(lookup("GONE.test", &out), 1);  // names compare without case
  fake_now += 2;
  EXPECT_EQ(lookup("gone.test", &out), 0);
}

TEST_F(ResolverTest, TemporaryFailureOnRefreshIsRetriedSoon) {
  std::vector<uint32_t> out;
  forward["flaky.test"] = {"", {}, 11002};
  EXPECT_EQ(lookup("flaky.test", &out), 0);
  fake_now += 7;
  EXPECT_EQ(lookup("flaky.test", &out), 0);  // refreshed entry, failing again
  forward["flaky.test"] = {"flaky.test", {"192.0.2.2"}};
  fake_now += 7;
  EXPECT_EQ(lookup("flaky.test", &out), 1);
}

TEST_F(ResolverTest, UnresponsiveAddressesLeaveRotation) {
  std::vector<uint32_t> out;
  forward["two.test"] = {"two.test", {"192.0.2.1", "192.0.2.2"}};
  EXPECT_EQ(resolver_note_address("unknown.test", ip("192.0.2.1")), 0);
  ASSERT_EQ(lookup("two.test", &out), 2);
  EXPECT_EQ(resolver_note_address("two.test", ip("192.0.2.1")), 1);
  EXPECT_EQ(resolver_note_address("two.test", ip("192.0.2.1")), 1);  // already noted
  ASSERT_EQ(lookup("two.test", &out), 1);
  EXPECT_EQ(out[0], ip("192.0.2.2"));
  // Marking the last one refills the rotation.
  EXPECT_EQ(resolver_note_address("two.test", ip("192.0.2.2")), 0);
  EXPECT_EQ(lookup("two.test", &out), 2);

  // After a refresh the used list still applies, and expires after 12 hours.
  forward["pair.test"] = {"pair.test", {"192.0.2.1", "192.0.2.2"}};
  ASSERT_EQ(lookup("pair.test", &out), 2);
  EXPECT_EQ(resolver_note_address("pair.test", ip("192.0.2.2")), 1);
  fake_now += 601;
  ASSERT_EQ(lookup("pair.test", &out), 1);
  EXPECT_EQ(out[0], ip("192.0.2.1"));
  fake_now += 43200;
  EXPECT_EQ(lookup("pair.test", &out), 2);
}

TEST_F(ResolverTest, IllegalNamesAreNoAnswer) {
  std::vector<uint32_t> out;
  forward["odd.test"] = {"bad name.test", {"192.0.2.1"}};
  EXPECT_EQ(lookup("odd.test", &out), 0);
  reverse["192.0.2.9"] = "x\ny.test";
  char name[64];
  EXPECT_EQ(resolver_reverse(ip("192.0.2.9"), name, sizeof name), 0);
  std::string log = root.log();
  EXPECT_NE(log.find("401 Internal error: illegal canonical hostname for odd.test"), std::string::npos);
  EXPECT_NE(log.find("401 Internal error: illegal hostname for 192.0.2.9"), std::string::npos);

  for (const char* ok : {"a", "host-1.example_x/y"}) EXPECT_TRUE(netdb_name_ok(ok)) << ok;
  std::string too_long(256, 'a');
  for (const char* bad : {"", "a b", "caf\xc3\xa9", too_long.c_str()}) EXPECT_FALSE(netdb_name_ok(bad)) << bad;
}

TEST_F(ResolverTest, ReverseAnswersAreCachedAndCut) {
  reverse["192.0.2.5"] = "longname.test";
  char name[5];
  EXPECT_EQ(resolver_reverse(ip("192.0.2.5"), name, sizeof name), 1);
  EXPECT_STREQ(name, "long");
  reverse.clear();
  char full[64];
  EXPECT_EQ(resolver_reverse(ip("192.0.2.5"), full, sizeof full), 1);
  EXPECT_STREQ(full, "longname.test");
  fake_now += 601;
  EXPECT_EQ(resolver_reverse(ip("192.0.2.5"), full, sizeof full), 0);
}

struct EndpointCase {
  const char* id;
  const char* address;
  bool reverse_on;
  bool allow_mismatch;
  int flags;
  int result;
  const char* name;
  const char* message;  // expected in the log, or null
};

class EndpointCheck : public ResolverTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointCheck, Table) {
  const EndpointCase& c = GetParam();
  reverse["192.0.2.5"] = "liar.test";
  forward["liar.test"] = {"liar.test", {"198.51.100.9"}};
  reverse["192.0.2.6"] = "good.test";
  forward["good.test"] = {"good.test", {"198.51.100.1", "192.0.2.6"}};
  reverse["192.0.2.7"] = "ghost.test";
  root.write(CONFIG_CF_PATH, std::string("reverse_lookup=") + (c.reverse_on ? "true" : "false") +
                                 "\nreverse_lookup_allow_mismatch=" + (c.allow_mismatch ? "true" : "false") + "\n");
  config_cache_drop();
  tr_load_reverse_config();
  TR_ENDPOINT ep{};
  ep.address.sin_family = AF_INET;
  ep.address.sin_addr.s_addr = ip(c.address);
  ep.ifaddr = ip("203.0.113.1");
  strcpy(ep.ifname, "x");
  int calls = forward_calls;
  EXPECT_EQ(tr_endpoint(&ep, c.flags), c.result);
  ASSERT_NE(ep.hostname, nullptr);
  EXPECT_STREQ(ep.hostname, c.name);
  if (c.flags & TR_EP_CLEAR_IF) { EXPECT_EQ(ep.ifaddr, 0u); }
  if (!c.reverse_on) { EXPECT_EQ(forward_calls, calls); }
  if (c.message) { EXPECT_NE(root.log().find(c.message), std::string::npos) << root.log(); }
  tr_endpoint_free_name(&ep);
}

INSTANTIATE_TEST_SUITE_P(
    Reverse, EndpointCheck,
    ::testing::Values(
        EndpointCase{"mismatch-strict", "192.0.2.5", true, false, TR_EP_REVERSE | TR_EP_STRICT, -1, "192.0.2.5",
                     "503 liar.test 192.0.2.5: reverse address 198.51.100.9 doesn't match"},
        EndpointCase{"mismatch-lenient", "192.0.2.5", true, false, TR_EP_REVERSE | TR_EP_CLEAR_IF, 0, "192.0.2.5", "503 liar.test"},
        EndpointCase{"mismatch-allowed", "192.0.2.5", true, true, TR_EP_REVERSE | TR_EP_STRICT, 0, "192.0.2.5",
                     "310 liar.test 192.0.2.5: can't verify reverse address - mismatched reverse lookup: 198.51.100.9"},
        EndpointCase{"good", "192.0.2.6", true, false, TR_EP_REVERSE | TR_EP_STRICT, 0, "good.test", nullptr},
        EndpointCase{"no-forward", "192.0.2.7", true, false, TR_EP_REVERSE | TR_EP_STRICT, 0, "192.0.2.7",
                     "310 ghost.test 192.0.2.7: can't verify reverse address"},
        EndpointCase{"reverse-off", "192.0.2.5", false, false, TR_EP_REVERSE | TR_EP_STRICT, 0, "192.0.2.5", nullptr}),
    [](const auto& info) {
      std::string s = info.param.id;
      for (char& ch : s) ch = ch == '-' ? '_' : ch;
      return s;
    });

TEST_F(ResolverTest, ThisSystem) {
  char host[256];
  ASSERT_EQ(::gethostname(host, sizeof host), 0);
  for (char& ch : host) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(thissystem("LocalHost", 0), 1);
  EXPECT_EQ(thissystem(host, 1), 1);
  EXPECT_EQ(thissystem("127.0.0.2", 0), 1);
  EXPECT_EQ(thissystem("198.51.100.200", 0), 0);
  forward["far.test"] = {"far.test", {"198.51.100.200"}};
  forward["near.test"] = {"near.test", {"198.51.100.200", "127.0.0.1"}};
  EXPECT_EQ(thissystem("far.test", 0), 0);
  EXPECT_EQ(thissystem("near.test", 0), 1);
  EXPECT_EQ(thissystem_addr(0), 1);
  EXPECT_EQ(thissystem_addr(ip("127.3.4.5")), 1);
  EXPECT_EQ(thissystem_addr(ip("198.51.100.200")), 0);
}

TEST_F(ResolverTest, HostSectionsOfConfigUseTheResolver) {
  // Reading config.cf asks the resolver whether section names are this
  // host; the resolver's own settings come from config.cf too.
  forward["near.test"] = {"near.test", {"127.0.0.1"}};
  forward["far.test"] = {"far.test", {"198.51.100.200"}};
  root.write(CONFIG_CF_PATH,
             "{far.test}\nresolver.cache_ok=5\n{near.test}\nresolver.cache_ok=30\n{localhost}\nother=1\n");
  config_cache_drop();
  resolver_reset();
  EXPECT_EQ(config_get_int("resolver.cache_ok", 600), 30);
  forward["again.test"] = {"again.test", {"192.0.2.1"}};
  std::vector<uint32_t> out;
  EXPECT_EQ(lookup("again.test", &out), 1);
  forward.erase("again.test");
  fake_now += 31;  // the configured lifetime
  EXPECT_EQ(lookup("again.test", &out), 0);
}

TEST(WhiteSpace, StopsAtHighBytes) {
  EXPECT_STREQ(skip_white(" \t x "), "x ");
  EXPECT_STREQ(skip_white("  \xa0y"), "\xa0y");
  char text[] = "ab \xa0 \t\n";
  char* end = trim_white(text);
  EXPECT_STREQ(text, "ab \xa0");
  EXPECT_EQ(end, text + 4);
}

TEST(NetworksFile, FirstMatchingLine) {
  testing_support::TempRoot root;
  testing_support::TempRoot::mkdir_p("/WINNT/system32/drivers/etc");
  root.write("/WINNT/system32/drivers/etc/networks",
             "# comment\nlonely\nlab notanaddress\nlab 192.0.2.0 alias\nlab 198.51.100.0\n");
  unsetenv("SystemRoot");
  EXPECT_EQ(netdb_getnetbyname("lab"), nullptr);
  EXPECT_NE(root.log().find("401 Internal error: getenv(SystemRoot) failed"), std::string::npos);
  setenv("SystemRoot", "C:\\WINNT", 1);
  NETDB_NET* net = netdb_getnetbyname("lab");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->net, ip("192.0.2.0"));
  EXPECT_EQ(netdb_getnetbyname("Lab"), nullptr);
  unsetenv("SystemRoot");
}

}  // namespace
}  // namespace ostrel
