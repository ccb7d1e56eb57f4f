// The RADIUS scheme against FreeRADIUS on 127.0.0.1:1645 (started from a
// configuration directory written here), and against a scripted UDP peer
// for what FreeRADIUS never sends.
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/auth/radius_packet.h"
#include "lib/daemon/resolver.h"
#include "tests/support/auth_test_fixtures.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

// Names resolve without the system resolver: localhost and dotted
// addresses, nothing else.
int offline_byname(const char* name, NETDB_HOST* host, int* error) {
  struct in_addr a;
  if (strcmp(name, "localhost") == 0) {
    inet_pton(AF_INET, "127.0.0.1", &a);
  } else if (inet_pton(AF_INET, name, &a) != 1) {
    *error = 11001;
    return 0;
  }
  snprintf(host->name, sizeof host->name, "%s", name);
  host->count = 1;
  host->addresses[0] = a.s_addr;
  return 1;
}
const NETDB_OPS offline = {offline_byname, nullptr};

// True when something holds UDP 127.0.0.1:1645.
bool port_taken() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(1645);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool taken = bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  close(s);
  return taken;
}

// The server: PAP users with Filter-Id and Class replies, and "carol", who
// is challenged for a token code and must send the State back with it.
std::string freeradius_conf(const std::string& dir) {
  return "prefix = /usr\nexec_prefix = /usr\nsysconfdir = /etc\nlocalstatedir = " + dir + "\nsbindir = /usr/sbin\n"
         "logdir = " + dir + "\nraddbdir = " + dir + "\nradacctdir = " + dir + "\nname = radiusd\nconfdir = " + dir +
         "\nmodconfdir = " + dir + "\nrun_dir = " + dir + "\ndb_dir = " + dir +
         "\nlibdir = /usr/lib/freeradius\ndictdir = /usr/share/freeradius\npidfile = " + dir + "/radiusd.pid\n"
         "max_request_time = 10\ncleanup_delay = 0\nmax_requests = 256\nhostname_lookups = no\n"
         "log {\n destination = files\n file = " + dir + "/radius.log\n auth = yes\n}\n"
         "security {\n allow_core_dumps = no\n max_attributes = 200\n reject_delay = 0\n status_server = no\n}\n"
         "client local {\n ipaddr = 127.0.0.1\n secret = s3cret\n}\n"
         "modules {\n always handled {\n  rcode = handled\n }\n always reject {\n  rcode = reject\n }\n"
         " pap {\n }\n files {\n  filename = " + dir + "/users\n }\n}\n"
         "server default {\n listen {\n  type = auth\n  ipaddr = 127.0.0.1\n  port = 1645\n }\n"
         " authorize {\n"
         "  if (&User-Name == \"carol\") {\n"
         "   if (&State == 0x6368616c2d31) {\n"
         "    if (&User-Password == \"424242\") {\n     update control {\n      &Auth-Type := Accept\n     }\n"
         "     update reply {\n      &Filter-Id := \"tokens\"\n     }\n    }\n"
         "    else {\n     reject\n    }\n   }\n"
         "   else {\n"
         "    update reply {\n     &Reply-Message := \"Enter token code: \"\n     &State := 0x6368616c2d31\n    }\n"
         "    update control {\n     &Response-Packet-Type := Access-Challenge\n    }\n    handled\n   }\n  }\n"
         "  else {\n   files\n   pap\n  }\n }\n"
         " authenticate {\n  Auth-Type PAP {\n   pap\n  }\n }\n}\n";
}

const char* USERS =
    "alice Cleartext-Password := \"pw-alice\"\n"
    "      Filter-Id += \"staff\", Filter-Id += \"admin\", Class += \"ignored\", Reply-Message += \"Hello alice\"\n"
    "bob Cleartext-Password := \"pw-bob\"\n"
    "      Class += \"group1\", Class += \"group2\"\n";

class Radius : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(testing::make_root());
    netdb_set_ops(&offline);
    testing::write_file("/Velmor/Ostrel/sg/config.cf", "radius.support_challenge.localhost = true\n");
    std::string dir = *root_ + "/radius";
    mkdir(dir.c_str(), 0700);
    testing::write_file("/radius/radiusd.conf", freeradius_conf(dir));
    testing::write_file("/radius/users", USERS);
    auth_init();
    const char* argv[] = {"/usr/sbin/freeradius", "-f", "-d", dir.c_str(), "-n", "radiusd", nullptr};
    ASSERT_EQ(posix_spawn(&server_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(testing::eventually(port_taken, 30000)) << testing::read_file("/radius/radius.log");
  }
  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    netdb_set_ops(nullptr);
  }
  void TearDown() override { auth_end(&st); }
  int respond(const char* answer, std::string* prompt = nullptr) { return testing::respond(&st, answer, prompt); }
  std::string text(int (*get)(char*, int, AUTH_STATE**)) {
    char buffer[256];
    return get(buffer, sizeof buffer, &st) == 0 ? buffer : "(none)";
  }

  static std::string* root_;
  static pid_t server_;
  AUTH_STATE* st = nullptr;
};
std::string* Radius::root_;
pid_t Radius::server_ = -1;

TEST_F(Radius, PasswordUsersAndTheirGroups) {
  std::string prompt;
  // Without challenge support: the password is asked for before anything is sent.
  ASSERT_EQ(auth_start("radius", "127.0.0.1/s3cret", 0, &st), 0);
  EXPECT_EQ(respond("", &prompt), AUTH_PROMPT_ECHO);
  EXPECT_EQ(prompt, "Enter Username: ");
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Enter Password: ");
  EXPECT_EQ(respond("pw-alice", &prompt), AUTH_OK);
  EXPECT_EQ(prompt, "Hello alice");
  EXPECT_EQ(text(auth_get_user), "alice");
  EXPECT_EQ(text(auth_get_groups), "staff,admin");  // Filter-Id wins over Class
  auth_end(&st);

  ASSERT_EQ(auth_start("radius", "127.0.0.1/s3cret", 0, &st), 0);
  EXPECT_EQ(respond("bob"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond("pw-bob"), AUTH_OK);
  EXPECT_EQ(text(auth_get_groups), "group1,group2");
  auth_end(&st);

  ASSERT_EQ(auth_start("radius", "127.0.0.1/s3cret", 0, &st), 0);
  EXPECT_EQ(respond("bob"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond("pw-alice"), AUTH_REFUSED);
  EXPECT_EQ(text(auth_get_groups), "(none)");
  EXPECT_EQ(respond("pw-bob"), AUTH_REFUSED);  // the dialog is over
}

TEST_F(Radius, ChallengesWithTheServerSupportingThem) {
  std::string prompt;
  ASSERT_EQ(auth_start("radius", "localhost/s3cret", 0, &st), 0);
  EXPECT_EQ(respond("carol", &prompt), AUTH_PROMPT_TOKEN);
  EXPECT_EQ(prompt, "Enter token code: ");
  // The server accepts the code only with its State sent back.
  EXPECT_EQ(respond("424242", &prompt), AUTH_OK);
  EXPECT_EQ(text(auth_get_groups), "tokens");
  auth_end(&st);

  ASSERT_EQ(auth_start("radius", "localhost/s3cret", 0, &st), 0);
  EXPECT_EQ(respond("carol"), AUTH_PROMPT_TOKEN);
  EXPECT_EQ(respond("111111"), AUTH_REFUSED);
  auth_end(&st);

  // A password user: the dummy request is rejected, then the password asked for.
  ASSERT_EQ(auth_start("radius", "localhost/s3cret", 0, &st), 0);
  EXPECT_EQ(respond("alice", &prompt), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(prompt, "Enter Password: ");
  EXPECT_EQ(respond("pw-alice"), AUTH_OK);
  auth_end(&st);

  // A dummy prompt never reads the challenge setting.
  ASSERT_EQ(auth_start("radius", "localhost/s3cret", AUTH_F_DUMMY, &st), 0);
  EXPECT_EQ(respond("carol", &prompt), AUTH_PROMPT_NOECHO);
}

TEST_F(Radius, WrongSecretAndUnknownServer) {
  ASSERT_EQ(auth_start("radius", "127.0.0.1/not-the-secret", 0, &st), 0);
  EXPECT_EQ(respond("alice"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond("pw-alice"), AUTH_REFUSED);
  auth_end(&st);
  EXPECT_EQ(auth_start("radius", "nosuch.invalid/s3cret", 0, &st), 1);
  std::string log = testing::log_text();
  EXPECT_NE(log.find("343 radius Warning: Response packet from radius server 127.0.0.1 failed the authentication "
                     "check. The shared key may be incorrect."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("343 radius Warning: The radius server 'nosuch.invalid' cannot be resolved as a hostname"),
            std::string::npos)
      << log;
  // Neither secret nor password reaches the log.
  for (const char* secret : {"not-the-secret", "s3cret", "pw-alice"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(Radius, ChecksThroughASequence) {
  ASSERT_EQ(auth_start_sequence("radius:127.0.0.1/s3cret", 0, &st), 0);
  EXPECT_EQ(auth_check("bob", "pw-bob", &st), AUTH_OK);
  EXPECT_EQ(text(auth_get_user), "bob");
  EXPECT_EQ(text(auth_get_groups), "group1,group2");
  auth_end(&st);
  ASSERT_EQ(auth_start_sequence("radius:127.0.0.1/s3cret", 0, &st), 0);
  EXPECT_EQ(auth_check("bob", "pw-alice", &st), AUTH_REFUSED);
}

// A scripted peer on 127.0.0.1:1645 (FreeRADIUS stopped): each request read
// is answered by the script, which may send several datagrams.
class RadiusPeer : public ::testing::Test {
 protected:
  using Script = std::vector<std::string> (*)(const uint8_t* request, size_t length);
  static void SetUpTestSuite() {
    testing::make_root();
    netdb_set_ops(&offline);
    auth_init();
  }
  static void TearDownTestSuite() { netdb_set_ops(nullptr); }
  void SetUp() override {
    peer_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(1645);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_TRUE(testing::eventually([&] { return bind(peer_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0; }));
  }
  void TearDown() override {
    auth_end(&st);
    shutdown(peer_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(peer_);
  }
  // Answers one request with the datagrams the script makes.
  void serve_one(Script script) {
    thread_ = std::thread([this, script] {
      uint8_t request[4096];
      struct sockaddr_in from;
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(peer_, request, sizeof request, 0, reinterpret_cast<struct sockaddr*>(&from), &from_length);
      if (n <= 0) return;
      requests_++;
      for (const std::string& d : script(request, static_cast<size_t>(n)))
        sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr*>(&from), from_length);
    });
  }
  int respond_(const char* a) { return testing::respond(&st, a); }
  int pending() {
    uint8_t b[16];
    return static_cast<int>(recv(peer_, b, sizeof b, MSG_DONTWAIT));
  }

  int peer_ = -1;
  std::thread thread_;
  int requests_ = 0;
  AUTH_STATE* st = nullptr;
};

std::string answer(uint8_t code, uint8_t id, const uint8_t* request, const std::string& attributes) {
  uint8_t out[4096];
  size_t n = radius_build_answer(out, sizeof out, code, id, request + 4,
                                 reinterpret_cast<const uint8_t*>(attributes.data()), attributes.size(), "k");
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST_F(RadiusPeer, AForeignIdentifierIsPassedOver) {
  serve_one([](const uint8_t* r, size_t) {
    return std::vector<std::string>{answer(2, static_cast<uint8_t>(r[1] + 1), r, ""),
                                    answer(2, r[1], r, "\x0b\x04ok")};
  });
  ASSERT_EQ(auth_start("radius", "127.0.0.1/k", 0, &st), 0);
  EXPECT_EQ(respond_("dave"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond_("pw"), AUTH_OK);
  char groups[64];
  EXPECT_EQ(auth_get_groups(groups, sizeof groups, &st), 0);
  EXPECT_STREQ(groups, "ok");
}

TEST_F(RadiusPeer, InvalidCodeAndMalformedAnswers) {
  serve_one([](const uint8_t* r, size_t) { return std::vector<std::string>{answer(5, r[1], r, "")}; });
  ASSERT_EQ(auth_start("radius", "127.0.0.1/k", 0, &st), 0);
  EXPECT_EQ(respond_("dave"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond_("pw"), AUTH_REFUSED);
  EXPECT_NE(testing::log_text().find("343 radius Warning: Invalid response code (5) received from radius server "
                                     "127.0.0.1"),
            std::string::npos);
  thread_.join();
  auth_end(&st);
  // An attribute running past the end fails the exchange at once.
  serve_one([](const uint8_t* r, size_t) {
    std::string a = answer(2, r[1], r, "\x0b\x04ok");
    a[21] = 9;
    return std::vector<std::string>{a};
  });
  ASSERT_EQ(auth_start("radius", "127.0.0.1/k", 0, &st), 0);
  EXPECT_EQ(respond_("dave"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond_("pw"), AUTH_REFUSED);
}

TEST_F(RadiusPeer, APasswordOver64BytesSendsNothing) {
  ASSERT_EQ(auth_start("radius", "127.0.0.1/k", 0, &st), 0);
  EXPECT_EQ(respond_("dave"), AUTH_PROMPT_NOECHO);
  EXPECT_EQ(respond_(std::string(70, 'p').c_str()), AUTH_REFUSED);
  EXPECT_LT(pending(), 0);  // no datagram arrived
}

}  // namespace
}  // namespace ostrel
