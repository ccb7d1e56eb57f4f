// Interface list, connection information, transparency lookups and the
// outbound connect, in a private network namespace with a veth pair and an
// alias address.
#include "lib/daemon/conninfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/daemon/addrmap.h"
#include "lib/daemon/interfaces.h"
#include "lib/daemon/resolver.h"
#include "platform/base/error.h"
#include "platform/system/registry.h"
#include "tests/support/netinfo_testutil.h"
#include "tests/support/process.h"

extern char** environ;

namespace ostrel {
namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

using testing::run;

// The host's own name resolves to the firewall's fully qualified name; no
// other name resolves, so nothing leaves the process.
int fake_byname(const char* name, NETDB_HOST* host, int* error) {
  char self[256] = {0};
  ::gethostname(self, sizeof self - 1);
  if (strcmp(name, self) == 0 || strcmp(name, "inside.test") == 0) {
    snprintf(host->name, sizeof host->name, "%s", strcmp(name, self) == 0 ? "firewall.example.test" : name);
    host->addresses[host->count++] = ip(strcmp(name, self) == 0 ? "192.0.2.1" : "198.51.100.70");
    return 1;
  }
  *error = 11001;
  return 0;
}
int fake_byaddr(uint32_t, NETDB_HOST*) { return 0; }
const NETDB_OPS fake_ops = {fake_byname, fake_byaddr};

class ConnInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(run({"ip", "link", "add", "vt0", "type", "veth", "peer", "name", "vt1"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "192.0.2.1/24", "dev", "vt0"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "192.0.2.2/24", "dev", "vt0", "label", "vt0:1"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "203.0.113.1/24", "dev", "vt1"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", "vt0", "up"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", "vt1", "up"}), 0);
    netdb_set_ops(&fake_ops);
  }
  static void TearDownTestSuite() { netdb_set_ops(nullptr); }
  void SetUp() override {
    tr_maps_reset();
    interfaces_reset();
    conninfo_reset();
  }
  void TearDown() override {
    tr_free_table(tr_addrmap);
    if (device_pid_ > 0) {
      kill(device_pid_, SIGTERM);
      waitpid(device_pid_, nullptr, 0);
    }
  }

  // A connection from from_address to to_address:port; returns the accepted
  // socket and fills the client's port (and peer, when given, with the
  // client's address from the accept).
  int accepted(const char* from_address, const char* to_address, int port, int* client_port,
               sockaddr_in* peer = nullptr) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip(to_address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 1);
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = ip(from_address);
    EXPECT_EQ(bind(client_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof from;
    getsockname(client_, reinterpret_cast<sockaddr*>(&from), &length);
    *client_port = ntohs(from.sin_port);
    length = sizeof *peer;
    int s = accept(listener, reinterpret_cast<sockaddr*>(peer), peer != nullptr ? &length : nullptr);
    close(listener);
    return s;
  }

  // The packet driver's service key: the driver counts as installed.
  bool install_driver() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, VPN_SERVICE_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  void start_device(const std::string& table) {
    std::string path = root_.dir() + "/vpndev.table";
    root_.write(path.substr(root_.dir().size()), table);
    std::string program = std::string(getenv("OSTREL_BIN")) + "/vpndev";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {program.c_str(), path.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&device_pid_, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char ready[16] = {0};
    ASSERT_GT(read(out[0], ready, sizeof ready - 1), 0);
    close(out[0]);
    EXPECT_STREQ(ready, "ready\n");
  }

  testing_support::TempRoot root_;
  int client_ = -1;
  pid_t device_pid_ = -1;
};

std::vector<std::string> names(const ifconf& conf) {
  std::vector<std::string> out;
  for (int i = 0; i < conf.length / static_cast<int>(sizeof(ifreq)); i++) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &conf.req[i].addr.sin_addr, text, sizeof text);
    out.push_back(std::string(conf.req[i].name) + "=" + text);
  }
  return out;
}

TEST_F(ConnInfoTest, InterfaceListFromTheRegistry) {
  alignas(ifreq) unsigned char buffer[IFCONF_BYTES];
  ifconf conf{IFCONF_BYTES, reinterpret_cast<ifreq*>(buffer)};
  ASSERT_EQ(NTGetInterfaceList(&conf), 0);
  std::vector<std::string> listed = names(conf);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed.back(), "lo0=127.0.0.1");
  std::sort(listed.begin(), listed.end() - 1);
  EXPECT_EQ(listed, (std::vector<std::string>{"vt0:1=192.0.2.2", "vt0=192.0.2.1", "vt1=203.0.113.1", "lo0=127.0.0.1"}));

  EXPECT_EQ(ifaddr("vt0:1"), ip("192.0.2.2"));
  EXPECT_EQ(ifaddr("vt9"), 0xFFFFFFFFu);
  EXPECT_EQ(errno, EINVAL);
  ifreq req{};
  ASSERT_EQ(GetCardIfreq(CARD_MASK, "vt1", &req), 0);
  EXPECT_EQ(req.addr.sin_addr.s_addr, ip("255.255.255.0"));

  // An alias names its base interface and the base's address.
  TR_ENDPOINT ep{};
  ep.ifaddr = ip("192.0.2.2");
  ASSERT_EQ(tr_endpoint_ifname(&ep), 0);
  EXPECT_STREQ(ep.ifname, "vt0");
  EXPECT_EQ(ep.ifaddr, ip("192.0.2.1"));
  ep.ifaddr = ip("198.51.100.99");
  EXPECT_EQ(tr_endpoint_ifname(&ep), -1);

  // Too little room: the loopback entry does not fit.
  ifconf small{3 * static_cast<int>(sizeof(ifreq)), reinterpret_cast<ifreq*>(buffer)};
  EXPECT_EQ(NTGetInterfaceList(&small), -1);
  platform_fail_next("RegOpenKeyExA", ERROR_ACCESS_DENIED);
  conf.length = IFCONF_BYTES;
  EXPECT_EQ(NTGetInterfaceList(&conf), -1);
  EXPECT_EQ(UnixNetworkIoctl(0x1234, nullptr), -1);
  EXPECT_EQ(errno, 45);
  std::string log = root_.log();
  EXPECT_NE(log.find("401 Internal error: Failed to find interface name for address 198.51.100.99"), std::string::npos);
  EXPECT_NE(log.find("401 Internal error: NTGetInterfaceList: insufficient space for listing interfaces"),
            std::string::npos);
  EXPECT_NE(log.find("401 Internal error: NTGetInterfaceList, failed to open key "
                     "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage with error #:5"),
            std::string::npos);
  EXPECT_NE(log.find("401 Internal error: UnixNetworkIoctl, invalid command: 4660"), std::string::npos);

  // The cached list is read from the registry at most every 2 seconds.
  interfaces_reset();
  unsigned long before = interfaces_refresh_count();
  for (int i = 0; i < 5; i++) {
    conf.length = IFCONF_BYTES;
    ASSERT_EQ(getinterfacelist(&conf), 0);
  }
  EXPECT_EQ(interfaces_refresh_count() - before, 1u);
}

// A held list answers every reader without the registry, until reset.
TEST_F(ConnInfoTest, HeldInterfaceListIsReadOnce) {
  ASSERT_EQ(interfaces_hold_list(), 0);
  platform_fail_next("RegOpenKeyExA", ERROR_ACCESS_DENIED);
  EXPECT_EQ(ifaddr("vt0:1"), ip("192.0.2.2"));
  EXPECT_EQ(ifaddr("vt9"), 0xFFFFFFFFu);
  alignas(ifreq) unsigned char buffer[IFCONF_BYTES];
  ifconf small{3 * static_cast<int>(sizeof(ifreq)), reinterpret_cast<ifreq*>(buffer)};
  EXPECT_EQ(NTGetInterfaceList(&small), -1);
  interfaces_reset();
  EXPECT_EQ(ifaddr("vt0:1"), 0xFFFFFFFFu);  // the registry again, which now fails
  EXPECT_EQ(ifaddr("vt0:1"), ip("192.0.2.2"));
}

TEST_F(ConnInfoTest, ConnectNonlocal) {
  struct Case {
    const char* address;
    int port;
    bool allowed;
  } cases[] = {
      {"192.0.2.1", 80, false},    {"192.0.2.2", 80, false},  {"203.0.113.1", 80, false},
      {"127.0.0.2", 80, false},    {"0.0.0.0", 80, false},    {"192.0.2.1", 8080, true},
      {"127.0.0.2", 8000, true},   {"192.0.2.2", 8999, true}, {"192.0.2.1", 9000, false},
      {"203.0.113.77", 80, true}, {"192.0.2.9", 7999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip(c.address);
    a.sin_port = htons(static_cast<uint16_t>(c.port));
    errno = 0;
    int rc = connect_nonlocal(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (c.allowed) {
      EXPECT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED) << strerror(errno);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
    }
    close(s);
  }
  int s6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  EXPECT_EQ(connect_nonlocal(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), -1);
  close(s6);
  std::string log = root_.log();
  EXPECT_NE(log.find("515 User attempted to connect to 127.0.0.2 port 80"), std::string::npos);
  EXPECT_NE(log.find("515 User attempted to connect to af=10 port ??"), std::string::npos);
}

TEST_F(ConnInfoTest, ConnectionToTheFirewallItselfWithoutDriver) {
  int client_port;
  int s = accepted("192.0.2.1", "192.0.2.2", 2323, &client_port);
  CONN_INFO info;
  ASSERT_EQ(tr_get_conn_info(s, &info), 0);
  EXPECT_EQ(info.flags, CI_DEST_LOCAL);
  EXPECT_STREQ(info.source.ifname, "vt0:1");
  EXPECT_EQ(info.source.ifaddr, ip("192.0.2.2"));
  EXPECT_STREQ(info.source.hostname, "192.0.2.1");
  EXPECT_EQ(info.destination.address.sin_addr.s_addr, ip("192.0.2.2"));
  ASSERT_NE(info.destination.hostname, nullptr);
  EXPECT_STREQ(info.destination.hostname, "firewall.example.test");
  // No driver is installed here: the proxy serves non-transparently, as
  // this unit is set up to.
  EXPECT_EQ(root_.log().find("failed to open vpn driver"), std::string::npos);

  // The proxy's own destination.
  struct Case {
    const char* host;
    const char* port;
    int rc;
    const char* address;
    int expect_port;
    uint32_t flags;
  } cases[] = {
      {"198.51.100.9", "telnet", 0, "198.51.100.9", 23, CI_FORWARDED},
      {"192.0.2.1", "8081", 0, "192.0.2.1", 8081, CI_FORWARDED | CI_DEST_LOCAL},
      {"inside.test", nullptr, 0, "198.51.100.70", 8081, CI_FORWARDED},
      {"nowhere.test", "80", -1, nullptr, 0, 0},
      {"198.51.100.9", "nosuchservice", -1, nullptr, 0, 0},
      {"198.51.100.9", "70000", -1, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(tr_set_dest(&info, c.host, c.port), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(info.destination.address.sin_addr.s_addr, ip(c.address));
    EXPECT_EQ(ntohs(info.destination.address.sin_port), c.expect_port);
    EXPECT_EQ(info.flags, c.flags);
  }
  EXPECT_STREQ(info.destination.hostname, "inside.test");
  EXPECT_NE(root_.log().find("308 Warning: can't lookup host nowhere.test"), std::string::npos);

  // A copy owns its names, the address's text as well as a looked-up
  // name, and keeps them past the original's end.
  CONN_INFO copy;
  tr_copy_conn_info(&copy, &info);
  EXPECT_NE(copy.source.hostname, info.source.hostname);
  EXPECT_STREQ(copy.source.hostname, info.source.hostname);
  std::string source_name = info.source.hostname;
  tr_free_conn_info(&info);
  EXPECT_EQ(info.source.hostname, nullptr);
  EXPECT_EQ(copy.source.hostname, source_name);
  EXPECT_STREQ(copy.destination.hostname, "inside.test");
  tr_free_conn_info(&copy);
  close(s);
  close(client_);
}

TEST_F(ConnInfoTest, MappedDestination) {
  root_.write(ADDRMAP_CF_PATH, "192.0.2.1/2324 203.0.113.80/8080\n192.0.2.1/2325 192.0.2.2\n");
  int client_port;
  int s = accepted("192.0.2.1", "192.0.2.1", 2324, &client_port);
  CONN_INFO info;
  ASSERT_EQ(tr_get_conn_info(s, &info), 0);
  EXPECT_EQ(info.destination.address.sin_addr.s_addr, ip("203.0.113.80"));
  EXPECT_EQ(ntohs(info.destination.address.sin_port), 8080);
  EXPECT_EQ(info.flags, CI_FORWARDED);
  tr_free_conn_info(&info);
  close(s);
  close(client_);

  s = accepted("192.0.2.1", "192.0.2.1", 2325, &client_port);
  ASSERT_EQ(tr_get_conn_info(s, &info), 0);
  EXPECT_EQ(info.destination.address.sin_addr.s_addr, ip("192.0.2.2"));
  EXPECT_EQ(info.flags, CI_FORWARDED | CI_DEST_LOCAL);
  tr_free_conn_info(&info);
  close(s);
  close(client_);
}

TEST_F(ConnInfoTest, RealDestinationFromTheDevice) {
  int client_port;
  int s = accepted("192.0.2.1", "192.0.2.1", 2326, &client_port);
  start_device("192.0.2.1 " + std::to_string(client_port) + " 192.0.2.1 2326 198.51.100.50\n");
  CONN_INFO info;
  ASSERT_EQ(tr_get_conn_info(s, &info), 0);
  EXPECT_EQ(info.local.sin_addr.s_addr, ip("198.51.100.50"));
  EXPECT_EQ(info.destination.address.sin_addr.s_addr, ip("198.51.100.50"));
  EXPECT_EQ(ntohs(info.destination.address.sin_port), 2326);
  EXPECT_EQ(info.flags, CI_FORWARDED);
  EXPECT_STREQ(info.destination.hostname, "198.51.100.50");
  tr_free_conn_info(&info);

  // A connection the driver does not know keeps the local address.
  REALDEST_QUERY query{};
  query.protocol = IPPROTO_TCP;
  query.client_address = ip("192.0.2.200");
  query.local_address = ip("192.0.2.1");
  ASSERT_EQ(getrealdest(&query), 0);
  EXPECT_EQ(query.answer, ip("192.0.2.1"));
  EXPECT_EQ(root_.log().find("failed to open vpn driver"), std::string::npos);
  close(s);
  close(client_);
}

// The client's address from the accept stands for the socket's own: the
// driver is asked with it (its port included), as with the address asked
// of the socket, which is asked where the accept gave none.
TEST_F(ConnInfoTest, ClientAddressFromTheAccept) {
  int client_port;
  sockaddr_in peer{};
  int s = accepted("192.0.2.1", "192.0.2.1", 2327, &client_port, &peer);
  ASSERT_EQ(ntohs(peer.sin_port), client_port);
  start_device("192.0.2.1 " + std::to_string(client_port) + " 192.0.2.1 2327 198.51.100.51\n");
  sockaddr_in none{};
  const sockaddr_in* addresses[] = {&peer, &none, nullptr};
  for (const sockaddr_in* given : addresses) {
    SCOPED_TRACE(given == &peer ? "from the accept" : given == &none ? "no address" : "none given");
    CONN_INFO info;
    ASSERT_EQ(tr_get_conn_info_accepted(s, given, &info), 0);
    EXPECT_EQ(info.source.address.sin_addr.s_addr, ip("192.0.2.1"));
    EXPECT_EQ(ntohs(info.source.address.sin_port), client_port);
    EXPECT_EQ(info.destination.address.sin_addr.s_addr, ip("198.51.100.51"));
    EXPECT_EQ(info.flags, CI_FORWARDED);
    tr_free_conn_info(&info);
  }
  close(s);
  close(client_);
}

// Without the driver every lookup keeps the local address. A unit without
// it says so once at start and is quiet after; on a unit with the driver
// (its service key, or a device this process has reached) the absence is a
// fault, logged once per absence.
TEST_F(ConnInfoTest, DriverAbsenceIsAFaultOnlyWhereTheDriverIsInstalled) {
  const std::string warning = "301 Internal warning: failed to open vpn driver, resorting to non-transparency";
  const std::string note = "110 No packet driver installed: connections are served non-transparently";
  auto logged = [&](const std::string& line) {
    std::string log = root_.log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  REALDEST_QUERY query{};
  query.protocol = IPPROTO_TCP;
  query.client_address = ip("192.0.2.200");
  query.local_address = ip("192.0.2.1");
  auto lookups = [&](int n) {
    for (int i = 0; i < n; ++i) {
      query.answer = 0;
      ASSERT_EQ(getrealdest(&query), 0);
      EXPECT_EQ(query.answer, ip("192.0.2.1"));
    }
  };
  tr_note_driver();
  lookups(3);
  EXPECT_EQ(logged(note), 1u);
  EXPECT_EQ(logged(warning), 0u);

  // Installed (its service key), not running: the absence is told once.
  ASSERT_TRUE(install_driver());
  conninfo_reset();
  tr_note_driver();
  lookups(3);
  EXPECT_EQ(logged(note), 1u);
  EXPECT_EQ(logged(warning), 1u);

  // Without the key, a device that this process reached and lost is a
  // fault too; once it has opened, a new absence is told again.
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, VPN_SERVICE_KEY), ERROR_SUCCESS);
  conninfo_reset();
  start_device("192.0.2.200 0 192.0.2.1 0 198.51.100.50\n");
  ASSERT_EQ(getrealdest(&query), 0);
  EXPECT_EQ(query.answer, ip("198.51.100.50"));
  kill(device_pid_, SIGTERM);
  waitpid(device_pid_, nullptr, 0);
  device_pid_ = -1;
  lookups(2);
  EXPECT_EQ(logged(warning), 2u);
}

// When a lookup looks at the device's name: a unit without the driver
// holds a look that found it absent for a short while; where the driver is
// known, every lookup looks.
TEST(DeviceLookDue, Table) {
  struct Row {
    const char* id;
    bool known;
    int64_t absent_since;
    int64_t now;
    bool due;
  } rows[] = {
      {"no-look-yet", false, 0, 5000, true},
      {"absent-just-now", false, 5000, 5000, false},
      {"absent-within-hold", false, 5000, 5000 + DEVICE_ABSENT_HOLD_MS - 1, false},
      {"absent-hold-over", false, 5000, 5000 + DEVICE_ABSENT_HOLD_MS, true},
      {"clock-went-back", false, 5000, 4000, true},
      {"known-absent-just-now", true, 5000, 5000, true},
      {"known-no-look-yet", true, 0, 5000, true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(conninfo_device_look_due(row.known, row.absent_since, row.now), row.due) << row.id;
}

// Where the driver is installed, a device that comes back right after a
// lookup found it absent serves the next lookup.
TEST_F(ConnInfoTest, InstalledDriverIsUsedAsSoonAsItsDeviceIsBack) {
  ASSERT_TRUE(install_driver());
  tr_note_driver();
  REALDEST_QUERY query{};
  query.protocol = IPPROTO_TCP;
  query.client_address = ip("192.0.2.200");
  query.local_address = ip("192.0.2.1");
  ASSERT_EQ(getrealdest(&query), 0);
  EXPECT_EQ(query.answer, ip("192.0.2.1"));
  start_device("192.0.2.200 0 192.0.2.1 0 198.51.100.50\n");
  ASSERT_EQ(getrealdest(&query), 0);
  EXPECT_EQ(query.answer, ip("198.51.100.50"));
  ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, VPN_SERVICE_KEY), ERROR_SUCCESS);
}

// The copy of the interface list that a thread keeps for its calls
// follows the list: a call on an address added after the copy was taken is
// found, with its interface's name, once the list has been read again.
TEST_F(ConnInfoTest, KeptInterfaceListFollowsAChange) {
  int client_port;
  int s = accepted("192.0.2.1", "192.0.2.1", 2328, &client_port);
  CONN_INFO info;
  ASSERT_EQ(tr_get_conn_info(s, &info), 0);
  EXPECT_STREQ(info.source.ifname, "vt0");
  tr_free_conn_info(&info);
  close(s);
  close(client_);

  ASSERT_EQ(run({"ip", "addr", "add", "192.0.2.3/24", "dev", "vt0", "label", "vt0:2"}), 0);
  s = accepted("192.0.2.3", "192.0.2.3", 2329, &client_port);
  interfaces_reset();
  EXPECT_EQ(tr_get_conn_info(s, &info), 0);
  EXPECT_STREQ(info.source.ifname, "vt0:2");
  tr_free_conn_info(&info);
  close(s);
  close(client_);
  EXPECT_EQ(run({"ip", "addr", "del", "192.0.2.3/24", "dev", "vt0"}), 0);
}

TEST_F(ConnInfoTest, CallOnAnUnlistedAddressFails) {
  int client_port;
  int s = accepted("127.0.0.1", "127.0.0.2", 2327, &client_port);
  CONN_INFO info;
  EXPECT_EQ(tr_get_conn_info(s, &info), -1);
  EXPECT_NE(root_.log().find("401 Internal error: Call arrived on an interface (127.0.0.2) which is not configured."),
            std::string::npos);
  tr_free_conn_info(&info);
  close(s);
  close(client_);
}

}  // namespace
}  // namespace ostrel
