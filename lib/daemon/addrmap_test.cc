// Address specifications, interfaces.cf and addrmap.cf lines, mappings and
// reloads.
#include "lib/daemon/addrmap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/resolver.h"
#include "tests/support/netinfo_testutil.h"

namespace ostrel {
namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

time_t fake_now = 2000000;
time_t test_clock() { return fake_now; }
std::vector<std::string> three = {"203.0.113.1", "203.0.113.2", "203.0.113.3"};

int fake_byname(const char* name, NETDB_HOST* host, int* error) {
  std::vector<std::string> answer;
  if (strcmp(name, "inside.test") == 0) answer = {"192.0.2.44"};
  if (strcmp(name, "three.test") == 0) answer = three;
  if (answer.empty()) {
    *error = 11001;
    return 0;
  }
  snprintf(host->name, sizeof host->name, "%s", name);
  for (const auto& a : answer) host->addresses[host->count++] = ip(a.c_str());
  return 1;
}
int fake_byaddr(uint32_t, NETDB_HOST*) { return 0; }
const NETDB_OPS fake_ops = {fake_byname, fake_byaddr};

class AddrmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netdb_set_ops(&fake_ops);
    tr_set_clock(test_clock);
    resolver_reset();
    tr_maps_reset();
  }
  void TearDown() override {
    netdb_set_ops(nullptr);
    tr_set_clock(nullptr);
    tr_free_table(tr_addrmap);
    tr_free_table(tr_interfaces);
  }
  static sockaddr_in sa(const char* address, int port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = ip(address);
    s.sin_port = htons(static_cast<uint16_t>(port));
    return s;
  }
  // Maps address:port through the installed addrmap table.
  std::string map(const char* address, int port, int protocol = IPPROTO_TCP) {
    TR_ENDPOINT ep{};
    sockaddr_in s = sa(address, port);
    EXPECT_EQ(tr_map_address(&s, nullptr, protocol, &ep), 0);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ep.address.sin_addr, text, sizeof text);
    tr_endpoint_free_name(&ep);
    return std::string(text) + ":" + std::to_string(ntohs(ep.address.sin_port));
  }
  testing_support::TempRoot root;
};

TEST_F(AddrmapTest, AddressSpecifications) {
  struct Case {
    const char* spec;
    const char* address;
    int port;
    int protocol;
    int match;  // 1 match, 0 no match, -1 invalid
  } cases[] = {
      {"10.1.2.3&8", "10.1.2.3", 0, 6, 0},        // host bits set: never matches
      {"10.1.2.0&8", "10.1.2.0", 0, 6, 1},
      {"10.1.2.0&8", "10.1.2.255", 0, 6, 1},
      {"10.1.2.0&8", "10.1.3.0", 0, 6, 0},
      {"0.0.0.0&32", "198.51.100.3", 9, 17, 1},
      {"0.0.0.0&40", "198.51.100.3", 9, 17, 1},
      {"192.0.2.1", "192.0.2.1", 1, 6, 1},
      {"192.0.2.1", "192.0.2.2", 1, 6, 0},
      {"192.0.2.1/telnet", "192.0.2.1", 23, 6, 1},
      {"192.0.2.1/telnet", "192.0.2.1", 23, 17, 0},  // the service gives TCP
      {"192.0.2.1/telnet", "192.0.2.1", 25, 6, 0},
      {"192.0.2.1/53/UDP", "192.0.2.1", 53, 17, 1},
      {"192.0.2.1/53/udp", "192.0.2.1", 53, 6, 0},
      {".local./telnet", "127.0.0.1", 23, 6, 1},
      {".local./telnet", "198.51.100.3", 23, 6, 0},
      {".local.&8", "127.0.0.9", 80, 6, 1},
      {"inside.test/80", "192.0.2.44", 80, 6, 1},
      {"192.0.2.1/80/icmp", nullptr, 0, 0, -1},
      {"192.0.2.1/nosuchservice", nullptr, 0, 0, -1},
      {"192.0.2.1/99999", nullptr, 0, 0, -1},
      {"192.0.2.1&x", nullptr, 0, 0, -1},
      {"unknown.test", nullptr, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    ADDRSPEC spec;
    int rc = tr_parse_addrspec(c.spec, &spec, false);
    if (c.match < 0) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    spec.roles = SPEC_SERVER;
    TR_INTERFACE entry{};
    entry.specs = &spec;
    entry.count = 1;
    TR_TABLE table = {&entry};
    TR_ENDPOINT ep{};
    ep.address = sa(c.address, c.port);
    EXPECT_EQ(tr_lookup_spec(&ep, c.protocol, false, table) != nullptr, c.match == 1);
  }
  // Targets take no "&" and keep host names for later.
  ADDRSPEC target;
  EXPECT_EQ(tr_parse_addrspec("192.0.2.0&8", &target, true), -1);
  ASSERT_EQ(tr_parse_addrspec("later.test/8080", &target, true), 0);
  ASSERT_NE(target.target_host, nullptr);
  EXPECT_STREQ(target.target_host->name, "later.test");
  EXPECT_EQ(target.target_port, htons(8080));
  tr_free_addrspec(&target);
}

TEST_F(AddrmapTest, Mappings) {
  const char* lines[] = {
      "# comment",
      "",
      "10.0.0.0&8 192.168.5.0",
      "10.1.0.0&8 192.168.6.9",
      "192.0.2.80/80 192.0.2.81",
      "192.0.2.90/80 192.0.2.91/8080",
      ".local./telnet 192.0.2.23",
      "192.0.2.99 bad&8",
      "192.0.2.98/80/gre 192.0.2.1",
      "192.0.2.97",
  };
  int n = 0;
  for (const char* l : lines) tr_parse_addrmap_line(tr_addrmap, l, ++n);
  EXPECT_EQ(map("10.0.0.7", 1), "192.168.5.7:1");
  EXPECT_EQ(map("10.1.0.7", 1), "192.168.6.9:1");
  EXPECT_EQ(map("192.0.2.80", 80), "192.0.2.81:80");
  EXPECT_EQ(map("192.0.2.80", 81), "192.0.2.80:81");
  EXPECT_EQ(map("192.0.2.90", 80), "192.0.2.91:8080");
  EXPECT_EQ(map("127.0.0.1", 23), "192.0.2.23:23");
  EXPECT_EQ(map("127.0.0.1", 24), "127.0.0.1:24");
  EXPECT_EQ(map("192.0.2.99", 1), "192.0.2.99:1");
  std::string log = root.log();
  EXPECT_NE(log.find("404 error in config file (line 8: invalid address mapping information: bad&8)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("(line 9: invalid address mapping information: 192.0.2.98/80/gre)"), std::string::npos);
  EXPECT_NE(log.find("(line 10: invalid address mapping information"), std::string::npos);
  EXPECT_EQ(log.find("line 1:"), std::string::npos);
  EXPECT_EQ(log.find("line 2:"), std::string::npos);
}

TEST_F(AddrmapTest, HostNameTargetRotatesFromTheProcessId) {
  tr_parse_addrmap_line(tr_addrmap, "198.51.100.0&8 three.test", 1);
  int first = getpid() % 3;
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(map("198.51.100.1", 5), three[(first + i) % 3] + ":5");
  }
  // A failed re-resolution keeps the old addresses.
  three.clear();
  resolver_reset();
  fake_now += 3601;
  EXPECT_EQ(map("198.51.100.1", 5).substr(0, 10), "203.0.113.");
  EXPECT_NE(root.log().find("308 Warning: can't lookup host three.test"), std::string::npos);
  three = {"203.0.113.1", "203.0.113.2", "203.0.113.3"};

  // A target that never resolved makes the mapping fail.
  tr_parse_addrmap_line(tr_addrmap, "192.0.2.0&8 never.test", 2);
  TR_ENDPOINT ep{};
  sockaddr_in s = sa("192.0.2.5", 1);
  EXPECT_EQ(tr_map_address(&s, nullptr, IPPROTO_TCP, &ep), -1);
  tr_endpoint_free_name(&ep);
}

TEST_F(AddrmapTest, InterfaceLines) {
  tr_parse_interfaces_line(tr_interfaces, "192.0.2.1", 1);
  TR_INTERFACE* e = tr_find_interface(tr_interfaces, ip("192.0.2.1"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags, 7u);
  ASSERT_EQ(e->count, 1);
  EXPECT_EQ(e->specs[0].roles, SPEC_SERVER);

  tr_parse_interfaces_line(tr_interfaces, "198.51.100.1: synprotect, 10.0.0.1, server, portscan", 2);
  e = tr_find_interface(tr_interfaces, ip("198.51.100.1"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags, IF_SYNPROTECT);
  ASSERT_EQ(e->count, 1);
  EXPECT_EQ(e->specs[0].address, ip("10.0.0.1"));
  EXPECT_EQ(e->specs[0].roles, SPEC_SERVER);
  EXPECT_NE(root.log().find("404 error in config file (line 2: invalid interface address information: portscan)"),
            std::string::npos);

  tr_parse_interfaces_line(tr_interfaces,
                           "198.51.100.1: inputfilter=12 outputfilter=34 vpnxparent 192.0.2.0&8 client trust "
                           "internal 192.0.2.9 protect",
                           3);
  EXPECT_EQ(e->flags, IF_SYNPROTECT | IF_VPNXPARENT | IF_INTERNAL);
  EXPECT_EQ(e->input_filter, 12);
  EXPECT_EQ(e->output_filter, 34);
  ASSERT_EQ(e->count, 3);
  EXPECT_EQ(e->specs[1].roles, SPEC_CLIENT | SPEC_TRUST);
  EXPECT_EQ(e->specs[2].roles, SPEC_PROTECT);

  tr_parse_interfaces_line(tr_interfaces, "   ", 4);
  tr_parse_interfaces_line(tr_interfaces, "nosuchif0: ias", 5);
  std::string log = root.log();
  EXPECT_NE(log.find("(line 4: cannot parse '' as an interface)"), std::string::npos) << log;
  EXPECT_NE(log.find("(line 5: cannot parse 'nosuchif0' as an interface)"), std::string::npos);

  // Client test: the client role and the address; the port is not compared.
  TR_ENDPOINT ep{};
  ep.address = sa("192.0.2.77", 999);
  ep.ifaddr = ip("198.51.100.1");
  EXPECT_EQ(tr_lookup_spec(&ep, IPPROTO_TCP, true, tr_interfaces), &e->specs[1]);
  EXPECT_EQ(ep.interface, e);
  ep.ifaddr = ip("203.0.113.9");
  EXPECT_EQ(tr_lookup_spec(&ep, IPPROTO_TCP, true, tr_interfaces), nullptr);
  EXPECT_EQ(ep.interface, nullptr);
}

// A line longer than the buffer is one bad line with the file's 404
// message; its tail is not a mapping.
TEST_F(AddrmapTest, OverlongLineIsSkippedWhole) {
  root.write(ADDRMAP_CF_PATH, "192.0.2.10 192.0.2.11\n#" + std::string(600, 'x') + " 192.0.2.20 192.0.2.21\n");
  EXPECT_EQ(tr_reload_maps(), 1);
  EXPECT_EQ(map("192.0.2.10", 1), "192.0.2.11:1");
  EXPECT_EQ(map("192.0.2.20", 1), "192.0.2.20:1");
  EXPECT_EQ(ostrel::testing::lines_with(root.log(), "404 error in config file (line 2: line too long: #xxx").size(), 1u)
      << root.log();
}

TEST_F(AddrmapTest, ReloadsOnlyChangedFilesAtMostEvery30Seconds) {
  root.write(ADDRMAP_CF_PATH, "192.0.2.10 192.0.2.11\n");
  EXPECT_EQ(tr_reload_maps(), 1);
  TR_INTERFACE* kept = tr_addrmap[0];
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(map("192.0.2.10", 1), "192.0.2.11:1");

  // Same size and time: not re-read.
  fake_now += 31;
  EXPECT_EQ(tr_reload_maps(), 0);

  root.write(ADDRMAP_CF_PATH, "192.0.2.10 192.0.2.11\n192.0.2.20 192.0.2.21\n");
  fake_now += 10;
  EXPECT_EQ(tr_reload_maps(), 0);  // within 30 seconds of the last test
  EXPECT_EQ(map("192.0.2.20", 1), "192.0.2.20:1");
  fake_now += 21;
  EXPECT_EQ(tr_reload_maps(), 1);
  EXPECT_EQ(map("192.0.2.20", 1), "192.0.2.21:1");
  // The unchanged entry of the interface-less lines was replaced (it grew),
  // but the old one stays allocated for endpoints that point at it.
  EXPECT_NE(tr_addrmap[0], kept);
  EXPECT_EQ(kept->count, 1);
  TR_TABLE old = {kept};
  tr_free_table(old);

  // Touched but identical: the entry is kept as it is.
  TR_INTERFACE* current = tr_addrmap[0];
  utimbuf times{fake_now, fake_now + 100};
  ASSERT_EQ(utime(map_path(ADDRMAP_CF_PATH).c_str(), &times), 0);
  fake_now += 31;
  EXPECT_EQ(tr_reload_maps(), 1);
  EXPECT_EQ(tr_addrmap[0], current);
}

// A process made restartable reads its files once more, at once, even
// within the interval of its last timed test, and never after.
TEST_F(AddrmapTest, RestartableReadsOnceWhateverTheLastTimedTest) {
  root.write(ADDRMAP_CF_PATH, "192.0.2.10 192.0.2.11\n");
  EXPECT_EQ(tr_reload_maps(), 1);
  EXPECT_EQ(tr_reload_maps(), 0);
  static std::vector<std::string> watched;
  watched.clear();
  tr_set_restartable([](const char* path) { watched.push_back(path); });
  EXPECT_EQ(tr_reload_maps(), 1);
  EXPECT_EQ(watched.size(), 2u);
  fake_now += 31;
  EXPECT_EQ(tr_reload_maps(), 0);
  EXPECT_EQ(watched.size(), 2u);
}

}  // namespace
}  // namespace ostrel
