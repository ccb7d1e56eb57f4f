// Reverse checks against a local DNS server (dnsmasq on 127.0.0.1 inside a
// private network and mount namespace, with this process's resolver pointed
// at it): a PTR record that its forward record does not confirm, and the
// lifetimes of negative answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/daemon/addrmap.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/interfaces.h"
#include "lib/daemon/resolver.h"
#include "tests/support/netinfo_testutil.h"
#include "tests/support/process.h"

namespace ostrel {
namespace {

time_t fake_now = 0;
time_t test_clock() { return fake_now; }

using testing::run;

class ResolverDnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testing_support::TempRoot;
    const std::string& dir = root_->dir();
    // Our own resolver configuration, seen only by this process.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    write(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    write(dir + "/hosts", "127.0.0.1 localhost\n");
    write(dir + "/nsswitch.conf", "hosts: files dns\n");
    for (const char* f : {"resolv.conf", "hosts", "nsswitch.conf"}) {
      std::string target = std::string("/etc/") + f;
      ASSERT_EQ(mount((dir + "/" + f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << f;
    }
    ASSERT_EQ(run({"ip", "addr", "add", "192.0.2.5/32", "dev", "lo"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "192.0.2.6/32", "dev", "lo"}), 0);

    write(dir + "/extra.hosts", "");
    write(dir + "/dnsmasq.conf",
          "local=/test/\n"
          "local=/2.0.192.in-addr.arpa/\n"
          "address=/liar.test/198.51.100.9\n"
          "ptr-record=5.2.0.192.in-addr.arpa,liar.test\n"
          "host-record=good.test,192.0.2.6\n"
          "addn-hosts=" + dir + "/extra.hosts\n");
    std::string conf = "--conf-file=" + dir + "/dnsmasq.conf";
    const char* argv[] = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--user=root",
                          "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=", conf.c_str(),
                          nullptr};
    ASSERT_EQ(posix_spawnp(&dnsmasq_, "dnsmasq", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    // Ready when it answers.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; i++) {
      addrinfo hints{}, *list = nullptr;
      hints.ai_family = AF_INET;
      if (getaddrinfo("good.test", nullptr, &hints, &list) == 0) {
        ready = true;
        freeaddrinfo(list);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(ready);
    tr_set_clock(test_clock);
  }
  static void TearDownTestSuite() {
    tr_set_clock(nullptr);
    if (dnsmasq_ > 0) {
      kill(dnsmasq_, SIGTERM);
      waitpid(dnsmasq_, nullptr, 0);
    }
    delete root_;
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // A connection from the given address to 127.0.0.1; returns the accepted socket.
  int accepted(const char* from, int* client) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 1);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    *client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = inet_addr(from);
    EXPECT_EQ(bind(*client, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    EXPECT_EQ(connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = accept(listener, nullptr, nullptr);
    close(listener);
    return s;
  }

  static testing_support::TempRoot* root_;
  static pid_t dnsmasq_;
};
testing_support::TempRoot* ResolverDnsTest::root_ = nullptr;
pid_t ResolverDnsTest::dnsmasq_ = -1;

TEST_F(ResolverDnsTest, MismatchedReverseNameRefusesUnlessAllowed) {
  tr_maps_reset();
  resolver_reset();
  fake_now = 1000000;
  root_->write(CONFIG_CF_PATH, "reverse_lookup=true\n");
  config_cache_drop();

  int client;
  int s = accepted("192.0.2.5", &client);
  CONN_INFO info;
  EXPECT_EQ(tr_get_conn_info(s, &info), -1);
  tr_free_conn_info(&info);
  EXPECT_NE(root_->log().find("503 liar.test 192.0.2.5: reverse address 198.51.100.9 doesn't match"),
            std::string::npos)
      << root_->log();
  close(s);
  close(client);

  // A matching pair gives the verified name.
  s = accepted("192.0.2.6", &client);
  ASSERT_EQ(tr_get_conn_info(s, &info), 0);
  EXPECT_STREQ(info.source.hostname, "good.test");
  tr_free_conn_info(&info);
  close(s);
  close(client);

  // With the mismatch allowed the client passes under its dotted address.
  root_->write(CONFIG_CF_PATH, "reverse_lookup=true\nreverse_lookup_allow_mismatch=true\n");
  config_cache_drop();
  fake_now += 31;
  s = accepted("192.0.2.5", &client);
  ASSERT_EQ(tr_get_conn_info(s, &info), 0);
  EXPECT_STREQ(info.source.hostname, "192.0.2.5");
  EXPECT_NE(root_->log().find("310 liar.test 192.0.2.5: can't verify reverse address - mismatched reverse lookup: "
                              "198.51.100.9"),
            std::string::npos);
  tr_free_conn_info(&info);
  close(s);
  close(client);
}

TEST_F(ResolverDnsTest, NegativeAnswersExpire) {
  resolver_reset();
  fake_now = 2000000;
  uint32_t a[4];
  EXPECT_EQ(resolver_lookup("late.test", a, 4), 0);
  char name[64];
  EXPECT_EQ(resolver_reverse(inet_addr("192.0.2.30"), name, sizeof name), 0);

  write(root_->dir() + "/extra.hosts", "192.0.2.30 late.test\n");
  kill(dnsmasq_, SIGHUP);
  // Wait until the server itself has the record.
  bool visible = false;
  for (int i = 0; i < 100 && !visible; i++) {
    addrinfo hints{}, *list = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo("late.test", nullptr, &hints, &list) == 0) {
      visible = true;
      freeaddrinfo(list);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(visible);

  fake_now += 59;  // the failed name is kept 60 s
  EXPECT_EQ(resolver_lookup("late.test", a, 4), 0);
  fake_now += 2;
  ASSERT_EQ(resolver_lookup("late.test", a, 4), 1);
  EXPECT_EQ(a[0], inet_addr("192.0.2.30"));

  fake_now += 500;  // the failed address is kept 600 s
  EXPECT_EQ(resolver_reverse(inet_addr("192.0.2.30"), name, sizeof name), 0);
  fake_now += 40;
  ASSERT_EQ(resolver_reverse(inet_addr("192.0.2.30"), name, sizeof name), 1);
  EXPECT_STREQ(name, "late.test");
}

// Whether an address is this host's follows a refresh of the host's
// addresses made on another thread: a thread that asked before answers by
// the new list, for an address added and for one taken away.
TEST_F(ResolverDnsTest, ThisHostsAddressesFollowARefreshOnEveryThread) {
  // The interface list is cached for a moment: emptied with each change.
  auto refresh_elsewhere = [] {
    interfaces_reset();
    std::thread([] { thissystem("192.0.2.250", 1); }).join();
  };
  const uint32_t added = inet_addr("192.0.2.250");
  refresh_elsewhere();
  EXPECT_EQ(thissystem_addr(added), 0);
  ASSERT_EQ(run({"ip", "link", "add", "thishost0", "type", "veth", "peer", "name", "thishost1"}), 0);
  ASSERT_EQ(run({"ip", "link", "set", "thishost0", "up"}), 0);
  ASSERT_EQ(run({"ip", "addr", "add", "192.0.2.250/32", "dev", "thishost0"}), 0);
  interfaces_reset();
  EXPECT_EQ(thissystem_addr(added), 0) << "the list is read again only on a refresh";
  refresh_elsewhere();
  EXPECT_EQ(thissystem_addr(added), 1);
  ASSERT_EQ(run({"ip", "link", "del", "thishost0"}), 0);
  refresh_elsewhere();
  EXPECT_EQ(thissystem_addr(added), 0);
}

}  // namespace
}  // namespace ostrel
