// skerrowd as a program on the unit 192.0.2.1 (unit.test), reached from the
// console namespace: the greeting, every command letter and its refusals,
// the read-only modes, LAN-node mode, and the client module against it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "remote_lab.h"

namespace ostrel {
namespace {

using rmlab::LISTED;
using rmlab::num;
using rmlab::Raw;
using rmlab::UNLISTED;
using testing::read_file;

class Skerrowd : public rmlab::UnitTest {
 protected:
  Skerrowd() : UnitTest("skerrowd") {}

  // Starts skerrowd (with its arguments) and waits until it listens on port.
  void start(std::vector<std::string> args = {}, int port = 418, std::vector<std::string> env = {}) {
    args.insert(args.begin(), rmlab::test_bin("skerrowd"));
    unit_.start_controlled(args, env);
    ASSERT_TRUE(unit_.wait_log("122 Daemon listening on port(s): " + std::to_string(port) + "/tcp")) << unit_.log();
  }
  bool open_raw(Raw& raw, int port = 418) {
    return raw.open(net_->ns(), LISTED, port) && raw.greet().size() == RM_REPLY_HEAD;
  }
  std::string client(const std::string& script, int port = 418, const char* phrase = "phrase") {
    return unit_.client(net_->ns(), port, script, phrase);
  }
};

// A C payload: flags, mode and the path with its NUL.
std::string open_payload(int flags, const std::string& path) { return num(flags) + num(0644) + path + '\0'; }

// A path of the configuration directory whose path part (path and NUL) has
// exactly bytes bytes.
std::string path_of(size_t bytes) {
  std::string p = "/Velmor/Ostrel/sg/";
  while (p.size() + 1 + 2 <= bytes - 1) p += "d/";
  while (p.size() + 1 < bytes) p += "f";
  return p;
}

TEST_F(Skerrowd, GreetingAndCommandLetters) {
  start();
  Raw raw;
  ASSERT_TRUE(raw.open(net_->ns(), LISTED, 418));
  std::string g = raw.greet();
  ASSERT_EQ(g.size(), 44u);
  EXPECT_TRUE(rm_digest_ok(reinterpret_cast<const unsigned char*>(g.data()), g.size()));
  EXPECT_EQ(g.substr(20), std::string("0") + std::string(11, '\0') + "0" + std::string(11, '\0'));
  EXPECT_TRUE(std::regex_match(g.substr(16, 4), std::regex("[ -~]{4}")));
  EXPECT_TRUE(unit_.log_has("115 skerrowd: remote management connection from host 192.0.2.2")) << unit_.log();

  struct Row {
    const char* id;
    char letter;
    std::string payload;
    const char* reply;
  };
  // The emulation runtime takes paths of at most 256 characters.
  const char* long_path_open = testing::emulation_build() ? "-1/27" : "-1/40";
  const Row rows[] = {
      {"k-21-bytes", 'K', "", "0/0"},
      {"letter-a", 'A', "", "-1/46"},
      {"letter-i", 'I', "x", "-1/46"},
      {"letter-z", 'Z', "", "-1/46"},
      {"d-no-file", 'D', "", "-1/4"},
      {"e-no-file", 'E', num(10), "-1/4"},
      {"h-no-file", 'H', num(0) + num(0), "-1/4"},
      {"c-tab", 'C', open_payload(0, "/Velmor/Ostrel/sg/a\tb"), "-1/20"},
      {"c-511", 'C', num(0) + num(0) + path_of(511) + '\0', long_path_open},
      {"c-512", 'C', num(0) + num(0) + path_of(512) + '\0', "-1/27"},
      {"d-after-512", 'D', "", "-1/4"},
      {"g-tab", 'G', "/Velmor/Ostrel/sg/a\tb", "-1/20"},
      {"g-512", 'G', std::string(512, 'g'), "-1/27"},
      {"c-open", 'C', open_payload(0, "/Velmor/Ostrel/sg/config.cf"), "fd"},
      {"c-while-open", 'C', open_payload(0, "/Velmor/Ostrel/sg/config.cf"), "-1/4"},
      {"e-4096", 'E', num(4096), "12/0"},
      {"e-4097", 'E', num(4097), "-1/20"},
      {"e-negative", 'E', num(-1), "-1/20"},
      {"h-rewind", 'H', num(2) + num(0), "2/0"},
      {"e-rest", 'E', num(100), "10/0"},
      {"d-close", 'D', "", "0/0"},
      {"f-no-file", 'F', num(1) + "x", "-1/4"},
  };
  for (const Row& row : rows) {
    std::string got = raw.ask(row.letter, row.payload);
    if (std::string(row.reply) == "fd") {
      EXPECT_GE(raw.number(20), 0) << row.id << " " << got;
    } else {
      EXPECT_EQ(got, row.reply) << row.id;
    }
    if (std::string(row.id) == "e-4096") {
      EXPECT_EQ(raw.data(), "# test unit\n");
    }
    if (std::string(row.id) == "e-rest") {
      EXPECT_EQ(raw.data(), "test unit\n");
    }
  }
  EXPECT_TRUE(unit_.log_has("401 Internal error: remote management attempted to use an illegal name "
                            "'/Velmor/Ostrel/sg/a\\tb'"))
      << unit_.log();
  EXPECT_TRUE(unit_.log_has("401 Internal error: bad filename provided"));

  // An E whose count field has 11 bytes ends the session.
  raw.ask('C', open_payload(0, "/Velmor/Ostrel/sg/config.cf"));
  EXPECT_GE(raw.number(20), 0);
  raw.send_record(raw.request('E', num(5).substr(0, 11)));
  EXPECT_TRUE(raw.closed());
  EXPECT_TRUE(unit_.wait_log("401 Internal error: bad command provided")) << unit_.log();
}

TEST_F(Skerrowd, DirectoriesNameAddressStatAndCommands) {
  start();
  unit_.file("/Velmor/Ostrel/sg/stat.me", std::string(300, 's'));
  chmod(unit_.path("/Velmor/Ostrel/sg/stat.me").c_str(), 0640);
  struct stat st;
  ASSERT_EQ(stat(unit_.path("/Velmor/Ostrel/sg/stat.me").c_str(), &st), 0);

  Raw raw;
  ASSERT_TRUE(open_raw(raw));
  EXPECT_EQ(raw.ask('O'), "17/0");
  EXPECT_EQ(raw.data(), "/Velmor/Ostrel /Velmor/Ostrel/sg /Velmor/Ostrel/sg");
  EXPECT_EQ(raw.ask('N'), "9/0");
  EXPECT_EQ(raw.data(), "unit.test");
  EXPECT_EQ(raw.ask('M'), "9/0");
  EXPECT_EQ(raw.data(), "192.0.2.1");
  // G: size, modification time and mode big-endian, then two zero bytes.
  EXPECT_EQ(raw.ask('G', "/Velmor/Ostrel/sg/stat.me"), "0/0");
  std::string d = raw.data();
  ASSERT_EQ(d.size(), 12u);
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
           (uint32_t(uint8_t(d[at + 2])) << 8) | uint8_t(d[at + 3]);
  };
  EXPECT_EQ(be32(0), 300u);
  EXPECT_EQ(be32(4), static_cast<uint32_t>(st.st_mtime));
  EXPECT_EQ((uint8_t(d[8]) << 8) | uint8_t(d[9]), static_cast<int>(st.st_mode & 0xffff));
  EXPECT_EQ(d.substr(10), std::string(2, '\0'));

  // J: a directory made, a file put in it, removed by a wildcard.
  EXPECT_EQ(raw.ask('J', std::string("mkdir /Velmor/Ostrel/sg/made") + '\0'), "0/0");
  EXPECT_TRUE(std::filesystem::is_directory(unit_.path("/Velmor/Ostrel/sg/made")));
  unit_.file("/Velmor/Ostrel/sg/made/one", "1");
  EXPECT_EQ(raw.ask('J', std::string("rm -f /Velmor/Ostrel/sg/made/* \n") + '\0'), "0/0");
  EXPECT_FALSE(std::filesystem::exists(unit_.path("/Velmor/Ostrel/sg/made/one")));

  // The key files and paths outside the two directories are refused.
  unit_.file("/Velmor/Ostrel/sg/fledgels", "x:00\n");
  unit_.file("/outside", "o");
  for (const std::string& path : {std::string("/Velmor/Ostrel/sg/skerrowkeys"), std::string("/Velmor/Ostrel/sg/fledgels"),
                                  std::string("/Velmor/Ostrel/sg/../sg/./skerrowkeys"), std::string("/outside"),
                                  std::string("/Velmor/Ostrel/../outside"), std::string("/Velmor/../../../etc/passwd")}) {
    EXPECT_EQ(raw.ask('G', path), "-1/1") << path;
    EXPECT_EQ(raw.ask('C', open_payload(0, path)), "-1/1") << path;
  }
  // B ends the session without a reply.
  raw.send_record(raw.request('B', "anything"));
  EXPECT_TRUE(raw.closed());
  EXPECT_TRUE(unit_.wait_log("116 skerrowd: remote management completed")) << unit_.log();
}

TEST_F(Skerrowd, RefusedRecordsEndTheSession) {
  start({}, 418, {"OSTREL_RM_LIMIT_MS=1500"});
  {
    // 20 bytes: no valid command.
    Raw raw;
    ASSERT_TRUE(open_raw(raw));
    raw.send_record(raw.request('K', "").substr(0, 20));
    EXPECT_TRUE(raw.closed());
    EXPECT_TRUE(unit_.wait_log("401 Internal error: no valid command provided (c: 20)")) << unit_.log();
  }
  {
    // A record under another key: its digest fails.
    Raw raw;
    ASSERT_TRUE(raw.open(net_->ns(), LISTED, 418, "a wrong pass phrase"));
    raw.greet();
    raw.send_record(raw.request('K', ""));
    EXPECT_TRUE(raw.closed());
    EXPECT_TRUE(unit_.wait_log("510 Remote Management - Incorrect Data Checksum")) << unit_.log();
  }
  {
    // A good digest over another challenge.
    Raw raw;
    ASSERT_TRUE(open_raw(raw));
    std::string rec = raw.request('K', "");
    rec[16] = rec[16] == '9' ? '8' : '9';
    unsigned char* r = reinterpret_cast<unsigned char*>(rec.data());
    MD5(r + 16, rec.size() - 16, r);
    raw.send_record(rec);
    EXPECT_TRUE(raw.closed());
    EXPECT_TRUE(unit_.wait_log("511 Remote Management - Incorrect Challenge")) << unit_.log();
  }
  {
    // A silent console: the read limit (shortened here) passes.
    Raw raw;
    ASSERT_TRUE(open_raw(raw));
    EXPECT_TRUE(raw.closed());
    EXPECT_TRUE(unit_.wait_log("401 Internal error: net read timed out")) << unit_.log();
  }
  {
    // The unlisted console is closed before any greeting.
    Raw raw;
    ASSERT_TRUE(raw.open(net_->ns(), UNLISTED, 418));
    EXPECT_TRUE(raw.closed());
    EXPECT_TRUE(unit_.wait_log("512 Unauthorized remote connect attempt from host 192.0.2.3")) << unit_.log();
  }
  {
    // A frame larger than the request buffer: its tail stays behind in the
    // leftover buffer when the digest fails.
    Raw raw;
    ASSERT_TRUE(open_raw(raw));
    raw.send_record(raw.request('F', num(4900) + std::string(4900, 'f')));
    EXPECT_TRUE(raw.closed());
  }
  // The daemon still serves, and the next console's first record is its own.
  Raw raw;
  ASSERT_TRUE(open_raw(raw));
  EXPECT_EQ(raw.ask('K'), "0/0");
}

TEST_F(Skerrowd, ClientModuleAgainstTheServer) {
  start();
  std::string out = client(
      "open /Velmor/Ostrel/sg/new.txt wct 640\n"
      "write hello\\nworld\n"
      "close\n"
      "stat /Velmor/Ostrel/sg/new.txt\n"
      "stat /Velmor/Ostrel/sg/missing\n"
      "noop\n"
      "read 0\n"
      "write \n"
      "open /Velmor/Ostrel/sg/new.txt r 0\n"
      "read 5\n"
      "seek 6 0\n"
      "read 100\n"
      "close\n"
      "addr\n"
      "host\n"
      "dirs\n"
      "cmd mkdir /Velmor/Ostrel/sg/bydir\n"
      "stat /Velmor/Ostrel/sg/skerrowkeys\n"
      "bye\n");
  struct stat st;
  ASSERT_EQ(stat(unit_.path("/Velmor/Ostrel/sg/new.txt").c_str(), &st), 0);
  char mode[16];
  snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
  std::string expect = "session 0 0\n"
                       "open 0 0\n"  // the first descriptor the daemon had free
                       "write 11 0\n"
                       "close 0 0\n"
                       "stat 0 0 size=11 mtime=" + std::to_string(st.st_mtime) + " mode=" + mode + "\n"
                       "stat -1 ENOENT\n"
                       "noop 0 0\n"
                       "read 0 0\n"
                       "write 0 0\n"
                       "open 0 0\n"
                       "read 5 0 [hello]\n"
                       "seek 6 0\n"
                       "read 5 0 [world]\n"
                       "close 0 0\n"
                       "addr 9 0 [192.0.2.1]\n"
                       "host 9 0 [unit.test]\n"
                       "dirs 50 0 [/Velmor/Ostrel /Velmor/Ostrel/sg /Velmor/Ostrel/sg]\n"
                       "cmd 0 0\n"
                       "stat -1 EACCES\n"
                       "bye 0 0\n";
  // Descriptor numbers depend on the daemon; compare the rest.
  std::string normalised = std::regex_replace(out, std::regex("open [0-9]+ 0"), "open 0 0");
  EXPECT_EQ(normalised, expect) << unit_.log();
  EXPECT_EQ(std::string(read_file(unit_.path("/Velmor/Ostrel/sg/new.txt"))), "hello\nworld");
  EXPECT_TRUE(std::filesystem::is_directory(unit_.path("/Velmor/Ostrel/sg/bydir")));
  EXPECT_TRUE(unit_.wait_log("116 skerrowd: remote management completed"));

  // A wrong pass phrase: the greeting's digest fails at the console.
  out = client("noop\n", 418, "wrong-phrase");
  EXPECT_EQ(out, "session -1 ECONNABORTED\n");
  EXPECT_NE(unit_.console_log().find("510 Remote Management - Incorrect Data Checksum"), std::string::npos);
}

TEST_F(Skerrowd, ReadOnlyScrydeckOnAPortFile) {
  unit_.file("/Velmor/Ostrel/sg/scry.cf", "4180 is the port\n");
  start({"/Velmor/Ostrel/sg/scry.cf"}, 4180);
  std::string out = client(
      "open /Velmor/Ostrel/sg/config.cf wc 644\n"
      "read 4\n"
      "write x\n"
      "cmd mkdir /Velmor/Ostrel/sg/never\n"
      "bye\n",
      4180);
  EXPECT_TRUE(std::regex_match(out, std::regex("session 0 0\nopen [0-9]+ 0\nread 4 0 \\[# te\\]\nwrite -1 EACCES\n"
                                               "cmd -1 EACCES\nbye 0 0\n")))
      << out;
  EXPECT_FALSE(std::filesystem::exists(unit_.path("/Velmor/Ostrel/sg/never")));
  EXPECT_TRUE(unit_.log_has("Scrydeck[")) << unit_.log();
  EXPECT_TRUE(unit_.log_has("115 Scrydeck: remote management connection from host 192.0.2.2"));
  EXPECT_TRUE(unit_.log_has("401 Internal error: remote user tried to open file '/Velmor/Ostrel/sg/config.cf' for "
                            "writing"));
}

TEST_F(Skerrowd, StartUpRefusals) {
  start();
  // A second copy finds the first on this host's name.
  pid_t second = unit_.start("second", {rmlab::test_bin("skerrowd")});
  EXPECT_EQ(unit_.wait_exit(second, 20000), std::optional<int>(1));
  EXPECT_TRUE(unit_.log_has("skerrowd[" + std::to_string(second) + "]: 303 skerrowd is already running"))
      << unit_.log();
  // Arguments.
  pid_t usage = unit_.start("usage", {rmlab::test_bin("skerrowd"), "1", "2"});
  EXPECT_EQ(unit_.wait_exit(usage, 10000), std::optional<int>(1));
  EXPECT_EQ(read_file(unit_.root() + "/usage.out"), "skerrowd <port #>|<configuration file>\n");
  unit_.file("/Velmor/Ostrel/sg/bad.cf", "port4180\n");
  pid_t bad = unit_.start("bad", {rmlab::test_bin("skerrowd"), "/Velmor/Ostrel/sg/bad.cf"});
  EXPECT_EQ(unit_.wait_exit(bad, 10000), std::optional<int>(1));
  EXPECT_EQ(read_file(unit_.root() + "/bad.out"), "invalid port number port4180 specified in /Velmor/Ostrel/sg/bad.cf\n");
  pid_t missing = unit_.start("missing", {rmlab::test_bin("skerrowd"), "/Velmor/Ostrel/sg/none.cf"});
  EXPECT_EQ(unit_.wait_exit(missing, 10000), std::optional<int>(1));
  EXPECT_EQ(read_file(unit_.root() + "/missing.out"), "cannot read configuration file /Velmor/Ostrel/sg/none.cf\n");
  // The switch off.
  unit_.file("/Velmor/Ostrel/sg/config.cf", "Scrydeck = off\n");
  pid_t off = unit_.start("off", {rmlab::test_bin("skerrowd"), "4181"});
  EXPECT_EQ(unit_.wait_exit(off, 10000), std::optional<int>(1));
  EXPECT_FALSE(unit_.log_has("Daemon listening on port(s): 4181/tcp"));
}

TEST_F(Skerrowd, LanNodeServesTheControllerOn415AndEverybodyReadOnly) {
  unit_.file("/Velmor/Ostrel/sg/ostrel.brool", "console2.test  \n");
  unit_.start_controlled({rmlab::test_bin("skerrowd")});
  ASSERT_TRUE(unit_.wait_log("122 Daemon listening on port(s): 418/tcp")) << unit_.log();
  ASSERT_TRUE(unit_.wait_log("122 Daemon listening on port(s): 415/tcp")) << unit_.log();
  // 415: the controlling unit writes; another address is closed at once.
  std::string out = client("open /Velmor/Ostrel/sg/pushed wct 644\nwrite pushed\nclose\nbye\n", 415);
  EXPECT_TRUE(std::regex_match(out, std::regex("session 0 0\nopen [0-9]+ 0\nwrite 6 0\nclose 0 0\nbye 0 0\n"))) << out;
  EXPECT_EQ(read_file(unit_.path("/Velmor/Ostrel/sg/pushed")), "pushed");
  EXPECT_TRUE(unit_.log_has("115 ostrelslave: remote management connection from host 192.0.2.2")) << unit_.log();
  Raw raw;
  ASSERT_TRUE(raw.open(net_->ns(), UNLISTED, 415));
  EXPECT_TRUE(raw.closed());
  EXPECT_TRUE(unit_.wait_log("512 Unauthorized remote connect attempt from host 192.0.2.3 (which is not the "
                             "controlling Ostrel)"))
      << unit_.log();
  // 418: read only.
  out = client("open /Velmor/Ostrel/sg/pushed w 0\nwrite x\ncmd mkdir /Velmor/Ostrel/sg/no\nbye\n", 418);
  EXPECT_TRUE(std::regex_match(out, std::regex("session 0 0\nopen [0-9]+ 0\nwrite -1 EACCES\ncmd -1 EACCES\nbye 0 0\n")))
      << out;
  EXPECT_EQ(read_file(unit_.path("/Velmor/Ostrel/sg/pushed")), "pushed");
}

// Command lines reach no key file and nothing outside the two directories,
// as source, target, pattern match, tree or redirection.
TEST_F(Skerrowd, CommandsReachNoProtectedFile) {
  start();
  const std::string keys = read_file(unit_.path("/Velmor/Ostrel/sg/skerrowkeys"));
  ASSERT_FALSE(keys.empty());
  unit_.file("/Velmor/Ostrel/sg/fledgels", "x:00\n");
  unit_.file("/outside", "o");
  std::filesystem::create_directories(unit_.path("/Velmor/Ostrel/sg/copies"));
  std::filesystem::create_symlink(unit_.path("/Velmor/Ostrel/sg/skerrowkeys"), unit_.path("/Velmor/Ostrel/sg/link"));
  // A program of the bin directory that takes file names (a fixture script
  // that succeeds whenever it runs).
  unit_.file("/Velmor/Ostrel/bin/copier", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(unit_.path("/Velmor/Ostrel/bin/copier"), std::filesystem::perms(0755));
  Raw raw;
  ASSERT_TRUE(open_raw(raw));
  struct Row {
    const char* id;
    const char* line;
    const char* reply;
  };
  const Row rows[] = {
      {"cp-keys", "cp /Velmor/Ostrel/sg/skerrowkeys /Velmor/Ostrel/sg/keys-copy \n", "-1/1"},
      {"cp-keys-dotted", "cp /Velmor/Ostrel/sg/../sg/skerrowkeys /Velmor/Ostrel/sg/copies", "-1/1"},
      {"cp-fledgels", "cp /Velmor/Ostrel/sg/fledgels /Velmor/Ostrel/sg/copies", "-1/1"},
      {"cp-pattern", "cp /Velmor/Ostrel/sg/skerrow* /Velmor/Ostrel/sg/copies", "-1/1"},
      {"cp-link", "cp /Velmor/Ostrel/sg/link /Velmor/Ostrel/sg/copies/link-copy", "-1/1"},
      {"cmd-cp", "cmd cp /Velmor/Ostrel/sg/skerrowkeys /Velmor/Ostrel/sg/copies", "-1/1"},
      {"cp-onto-keys", "cp /Velmor/Ostrel/sg/config.cf /Velmor/Ostrel/sg/skerrowkeys", "-1/1"},
      {"cp-outside", "cp /outside /Velmor/Ostrel/sg/copies", "-1/1"},
      {"cp-out-of-tree", "cp /Velmor/Ostrel/sg/config.cf /copied", "-1/1"},
      {"mv-keys", "mv /Velmor/Ostrel/sg/skerrowkeys /Velmor/Ostrel/sg/moved", "-1/1"},
      {"mv-tree", "mv /Velmor/Ostrel/sg /Velmor/Ostrel/moved-sg", "-1/1"},
      {"rm-keys", "rm -f /Velmor/Ostrel/sg/skerrowkeys", "-1/1"},
      {"rm-tree", "rm -rf /Velmor/Ostrel/sg", "-1/1"},
      {"rmdir-tree", "rmdir /Velmor/Ostrel/sg", "-1/1"},
      {"redirect-onto-keys", "ls /Velmor/Ostrel > /Velmor/Ostrel/sg/skerrowkeys", "-1/1"},
      {"program-keys", "copier /Velmor/Ostrel/sg/skerrowkeys /Velmor/Ostrel/sg/keys-copy", "-1/1"},
      {"cmd-program-keys", "cmd /c copier /Velmor/Ostrel/sg/skerrowkeys /Velmor/Ostrel/sg/keys-copy", "-1/1"},
      {"start-program-outside", "start copier /outside /Velmor/Ostrel/sg/copies", "-1/1"},
      {"cp-allowed", "cp /Velmor/Ostrel/sg/config.cf /Velmor/Ostrel/sg/copies", "0/0"},
      {"program-allowed", "copier /Velmor/Ostrel/sg/config.cf /Velmor/Ostrel/sg/copies", "0/0"},
  };
  for (const Row& row : rows) EXPECT_EQ(raw.ask('J', std::string(row.line) + '\0'), row.reply) << row.id;
  EXPECT_EQ(read_file(unit_.path("/Velmor/Ostrel/sg/skerrowkeys")), keys);
  EXPECT_EQ(read_file(unit_.path("/Velmor/Ostrel/sg/fledgels")), "x:00\n");
  EXPECT_FALSE(std::filesystem::exists(unit_.path("/Velmor/Ostrel/sg/keys-copy")));
  EXPECT_FALSE(std::filesystem::exists(unit_.path("/Velmor/Ostrel/sg/moved")));
  EXPECT_FALSE(std::filesystem::exists(unit_.path("/Velmor/Ostrel/moved-sg")));
  EXPECT_FALSE(std::filesystem::exists(unit_.path("/copied")));
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(unit_.path("/Velmor/Ostrel/sg/copies")))
    copies.push_back(e.path().filename());
  EXPECT_EQ(copies, std::vector<std::string>{"config.cf"});
}

// A push recorded on 415 and replayed from the controlling unit's address:
// never carried out; after 5 wrong answers the address is refused for the
// minute (shortened here) and then served again.
TEST_F(Skerrowd, ReplayedPushIsRefusedAndItsAddressLockedOut) {
  unit_.file("/Velmor/Ostrel/sg/ostrel.brool", "console2.test\n");
  unit_.start_controlled({rmlab::test_bin("skerrowd")}, {"OSTREL_RM_MINUTE_MS=4000"});
  ASSERT_TRUE(unit_.wait_log("122 Daemon listening on port(s): 415/tcp")) << unit_.log();
  const std::string made = unit_.path("/Velmor/Ostrel/sg/replayed");
  std::string recorded;
  {
    Raw raw;
    ASSERT_TRUE(open_raw(raw, 415));
    recorded = raw.request('J', std::string("mkdir /Velmor/Ostrel/sg/replayed") + '\0');
    raw.send_record(recorded);
    EXPECT_EQ(raw.record().size(), RM_REPLY_HEAD);
    EXPECT_EQ(raw.ask('K'), "0/0");
  }
  ASSERT_TRUE(std::filesystem::is_directory(made)) << unit_.log();
  std::filesystem::remove(made);

  // The same frame in new sessions. The sessions are served one after the
  // other, so the sixth connection comes after the fifth wrong answer.
  std::vector<bool> greeted;
  for (int i = 0; i < 300; i++) {
    Raw raw;
    ASSERT_TRUE(raw.open(net_->ns(), LISTED, 415)) << i;
    bool got = raw.greet().size() == RM_REPLY_HEAD;
    greeted.push_back(got);
    if (got) raw.send_record(recorded);
    EXPECT_TRUE(raw.closed()) << i;
  }
  EXPECT_FALSE(std::filesystem::exists(made)) << unit_.log();
  for (int i = 0; i < 5; i++) EXPECT_TRUE(greeted[i]) << i;
  EXPECT_FALSE(greeted[5]);
  size_t served = static_cast<size_t>(std::count(greeted.begin(), greeted.end(), true));
  size_t periods = testing::lines_with(unit_.log(), "512 Unauthorized remote connect attempts from host 192.0.2.2: "
                                                    "refused for a minute after 5 incorrect answers")
                       .size();
  EXPECT_GE(periods, 1u) << unit_.log();
  // Every served replay was one wrong answer, and every fifth one began a
  // refusal period with one line.
  EXPECT_EQ(testing::lines_with(unit_.log(), "511 Remote Management - Incorrect Challenge").size(), served);
  EXPECT_EQ(periods, served / 5) << unit_.log();

  // Once the minute is over the address is served again.
  Raw raw;
  EXPECT_TRUE(testing::eventually(
      [&] {
        raw.end();
        return open_raw(raw, 415);
      },
      20000, 200))
      << unit_.log();
  EXPECT_EQ(raw.ask('K'), "0/0");
}

// A console that never answers the challenge is dropped after 10 s, and
// the next one is served.
TEST_F(Skerrowd, SilentPeerIsDroppedAndTheNextServed) {
  start();
  Raw idle;
  ASSERT_TRUE(open_raw(idle));
  std::string out = client("noop\nbye\n");
  EXPECT_EQ(out, "session 0 0\nnoop 0 0\nbye 0 0\n") << unit_.log();
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(unit_.log_has("401 Internal error: net read timed out")) << unit_.log();
}

}  // namespace
}  // namespace ostrel
