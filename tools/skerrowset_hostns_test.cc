// skerrowset run on a terminal, as a host of its own (host name fw1.test,
// the hosts file tools/testdata/hosts), so that this test and the tool
// build the same host-identity key and the key-file lookup reads what the
// tool wrote.
#include "tools/skerrowset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib/auth/auth.h"
#include "tests/support/drive_root.h"
#include "tests/support/emulation.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace ostrel {
namespace {

using testing::PtyProcess;
using testing::read_file;
using testing::test_bin;

const char* PROMPT_TAIL = "'s passphrase: ";

class Skerrowset : public ::testing::Test {
 protected:
  void SetUp() override {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    ASSERT_STREQ(host, "fw1.test") << "run through scripts/in-hostns";
    ASSERT_TRUE(root_.make("skerrowset"));
    sg_ = root_.path() + "/Velmor/Ostrel/sg";
    // Against the emulation build, the kernel service serves the root.
    ASSERT_TRUE(kernel_.start(root_.path()));
  }
  void TearDown() override { kernel_.stop(); }
  std::string keys() const { return sg_ + "/skerrowkeys"; }
  std::string text() const { return read_file(keys()); }
  std::string log() const { return read_file(sg_ + "/logfile"); }
  ino_t inode() const {
    struct stat st;
    return stat(keys().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void start(PtyProcess& p, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), test_bin("skerrowset"));
    ASSERT_TRUE(p.start(args, {"OSTREL_ROOT=" + root_.path()}, input));
  }
  // Answers the pass-phrase prompt and its verification.
  void phrases(PtyProcess& p, const std::string& name, const std::string& first, const std::string& second) {
    ASSERT_TRUE(p.expect(name + PROMPT_TAIL)) << p.output();
    ASSERT_TRUE(p.send_secret(first + "\n"));
    ASSERT_TRUE(p.expect("Verify new password: ")) << p.output();
    ASSERT_TRUE(p.send_secret(second + "\n"));
  }
  // Runs skerrowset with the pass phrase on standard input; its status.
  int with_stdin(std::vector<std::string> args, const std::string& phrase, PtyProcess& p) {
    args.push_back("-");
    start(p, args, phrase + "\n");
    return p.wait().value_or(-1);
  }
  std::string lookup(const std::string& peer) {
    char out[GETPASS_KEY_SIZE] = "";
    return getpassrmgt(peer.c_str(), out, "test") == 1 ? out : "(none)";
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(sg_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::DriveRoot root_;
  std::string sg_;
  testing::EmulationKernel kernel_;
};

TEST_F(Skerrowset, AddCreatesTheFileThatTheLookupReads) {
  PtyProcess p;
  start(p, {"-a", "203.0.113.7"});
  ASSERT_TRUE(p.expect("Enter Skerrow/Key pairs for Remote Management\nCreating skerrow keys file\n"));
  ASSERT_TRUE(p.expect("Enter up to 64 characters for 4.x Ostrels, and up to 8 characters for 3.x.\n"
                       "                203.0.113.7's passphrase: "));
  ASSERT_TRUE(p.send_secret("a shared phrase\n"));
  ASSERT_TRUE(p.expect("Verify new password: "));
  ASSERT_TRUE(p.send_secret("a shared phrase\n"));
  ASSERT_TRUE(p.expect("Skerrow 203.0.113.7 (203.0.113.7)  password added.\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.output().find("a shared phrase"), std::string::npos) << "the phrase was shown";
  EXPECT_TRUE(std::regex_match(text(), std::regex("203\\.0\\.113\\.7:[0-9A-F]{32}:::\n"))) << text();
  struct stat st;
  ASSERT_EQ(stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(lookup("203.0.113.7"), "a shared phrase");
  EXPECT_NE(log().find(" skerrowset: 204 skerrowset: 203.0.113.7 password added to /Velmor/Ostrel/sg/skerrowkeys\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("a shared phrase"), std::string::npos);
}

TEST_F(Skerrowset, PhraseLengthsGiveWholeBlocks) {
  struct Row {
    const char* peer;
    size_t length;
    size_t digits;
  } rows[] = {{"203.0.113.20", 8, 16}, {"203.0.113.21", 9, 32}, {"203.0.113.22", 70, 128}, {"203.0.113.23", 1, 16}};
  for (const Row& r : rows) {
    std::string phrase;
    for (size_t i = 0; i < r.length; i++) phrase += static_cast<char>('!' + (i * 7) % 90);
    PtyProcess p;
    ASSERT_EQ(with_stdin({"-c", r.peer}, phrase, p), 0) << p.output();
    std::smatch m;
    std::string t = text();
    ASSERT_TRUE(std::regex_search(t, m, std::regex(std::string(r.peer) + ":([0-9A-F]*):::\n"))) << t;
    EXPECT_EQ(m[1].length(), static_cast<long>(r.digits)) << r.peer;
    EXPECT_EQ(lookup(r.peer), phrase.substr(0, 64)) << r.peer;
  }
}

TEST_F(Skerrowset, ANameWithTwoAddressesGetsTwoLinesWithOneKey) {
  PtyProcess p;
  ASSERT_EQ(with_stdin({"two.test"}, "phrase-for-two", p), 0) << p.output();
  EXPECT_NE(p.output().find("Skerrow two.test (203.0.113.8)  password added.\n"), std::string::npos);
  EXPECT_NE(p.output().find("Skerrow two.test (203.0.113.9)  password added.\n"), std::string::npos);
  std::smatch m;
  std::string t = text();
  ASSERT_TRUE(std::regex_match(t, m, std::regex("203\\.0\\.113\\.8:([0-9A-F]{32}):::\n203\\.0\\.113\\.9:([0-9A-F]{32}):::\n")))
      << t;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(lookup("203.0.113.9"), "phrase-for-two");
}

TEST_F(Skerrowset, ChangesInPlaceOrByRenameAndDeletes) {
  std::ofstream(keys()) << "# peers\n203.0.113.70:0011223344556677:::\n";
  chmod(keys().c_str(), 0640);
  {
    PtyProcess p;
    ASSERT_EQ(with_stdin({"-a", "203.0.113.7"}, "eight-ch", p), 0) << p.output();
  }
  std::string added = text();
  ino_t was = inode();
  {
    // As many blocks: the field is overwritten in the same file.
    PtyProcess p;
    start(p, {"-c", "203.0.113.7"});
    phrases(p, "203.0.113.7", "other-8c", "other-8c");
    ASSERT_TRUE(p.expect("Skerrow 203.0.113.7 (203.0.113.7)  password changed.\n")) << p.output();
    EXPECT_EQ(p.wait(), 0);
  }
  EXPECT_EQ(inode(), was);
  EXPECT_EQ(text().size(), added.size());
  EXPECT_EQ(lookup("203.0.113.7"), "other-8c");
  EXPECT_EQ(lookup("203.0.113.70"), "(none)");  // the neighbour's line is untouched
  EXPECT_NE(log().find("203 skerrowset: 203.0.113.7 password changed in /Velmor/Ostrel/sg/skerrowkeys"),
            std::string::npos);
  {
    // More blocks: a new copy renamed over the file, with its mode.
    PtyProcess p;
    ASSERT_EQ(with_stdin({"-c", "203.0.113.7"}, "a longer pass phrase", p), 0) << p.output();
    EXPECT_NE(p.output().find("password changed.\n"), std::string::npos);
  }
  EXPECT_NE(inode(), was);
  struct stat st;
  ASSERT_EQ(stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(lookup("203.0.113.7"), "a longer pass phrase");
  EXPECT_EQ(files(), (std::vector<std::string>{"logfile", "skerrowkeys"}));
  EXPECT_EQ(text().substr(0, 42), "# peers\n203.0.113.70:0011223344556677:::\n2");
  {
    PtyProcess p;
    start(p, {"-l"});
    ASSERT_TRUE(p.expect("\n\n# peers\n203.0.113.70:0011223344556677:::\n203.0.113.7:")) << p.output();
    EXPECT_EQ(p.wait(), 0);
  }
  {
    PtyProcess p;
    start(p, {"-d", "203.0.113.7"});
    EXPECT_EQ(p.wait(), 0) << p.output();
  }
  EXPECT_EQ(text(), "# peers\n203.0.113.70:0011223344556677:::\n");
  EXPECT_EQ(lookup("203.0.113.7"), "(none)");
  EXPECT_EQ(files(), (std::vector<std::string>{"logfile", "skerrowkeys"}));
}

TEST_F(Skerrowset, RefusalsAndTheirMessages) {
  struct Row {
    const char* id;
    std::vector<std::string> args;
    const char* first;  // typed pass phrase, or null
    const char* second;
    const char* message;
  } rows[] = {
      {"localhost", {"-a", "localhost"}, nullptr, nullptr,
       "The system name specified refers to the local host.  Skerrowset does\n"
       "not need to be run to enable Skerrow access to the local host.\n"},
      {"own-name", {"-a", "FW1.test"}, nullptr, nullptr, "refers to the local host."},
      {"invalid", {"-a", "bad\001na\"me"}, nullptr, nullptr,
       "Skerrow name/address contains invalid characters: bad\\001na\\\"me\n"},
      {"unknown", {"-a", "nosuch.test"}, nullptr, nullptr,
       "Lookup of nosuch.test failed\nSkerrow name not found. Cannot add/change nosuch.test\n"},
      {"mismatch", {"-a", "203.0.113.7"}, "phrase-one", "phrase-two", "Verify password doesn't match.\n"},
      {"blank", {"-a", "203.0.113.7"}, "", "", "Password blank, not changed for 203.0.113.7\n"},
      {"control-character", {"-a", "203.0.113.7"}, "tab\there", "tab\there", "Password not changed\n"},
      {"literal-phrase", {"-a", "203.0.113.7", "secret"}, nullptr, nullptr,
       "A pass phrase on the command line is refused: give \"-\" and write it to standard input\n"},
      {"delete-unknown", {"-d", "nosuch.test"}, nullptr, nullptr, "Skerrow name not found. Cannot delete nosuch.test\n"},
  };
  for (const Row& r : rows) {
    PtyProcess p;
    start(p, r.args);
    if (r.first) phrases(p, "203.0.113.7", r.first, r.second);
    EXPECT_TRUE(p.expect(r.message)) << r.id << "\n" << p.output();
    EXPECT_EQ(p.wait(), 1) << r.id;
    EXPECT_EQ(text(), "") << r.id;
  }
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

TEST_F(Skerrowset, TheFirstWordOfANameCounts) {
  PtyProcess p;
  ASSERT_EQ(with_stdin({"-a", "peer7.test and more"}, "first-word", p), 0) << p.output();
  EXPECT_NE(p.output().find("Skerrow peer7.test (203.0.113.7)  password added.\n"), std::string::npos) << p.output();
  EXPECT_EQ(lookup("203.0.113.7"), "first-word");
}

TEST_F(Skerrowset, MenuRunsUntilQuit) {
  PtyProcess p;
  start(p, {});
  ASSERT_TRUE(p.expect("\n\nEnter one of the Skerrowset options shown below:\n\n(A)dd new Host and password\n"
                       "(C)hange existing Host's password\n(D)elete existing Host from list\n"
                       "(L)ist existing Skerrowset Host entries\n(Q)uit\n\nSkerrowset Option: "));
  p.send("l\n");
  ASSERT_TRUE(p.expect("\nSkerrow keys file is empty\n"));
  ASSERT_TRUE(p.expect("Skerrowset Option: "));
  p.send("x\n");
  ASSERT_TRUE(p.expect("Option not recognized\n"));
  p.send("a\n");
  ASSERT_TRUE(p.expect("Skerrow name: "));
  p.send("203.0.113.30\n");
  phrases(p, "203.0.113.30", "menu-phrase", "menu-phrase");
  ASSERT_TRUE(p.expect("password added.\n")) << p.output();
  ASSERT_TRUE(p.expect("Skerrowset Option: "));
  p.send("D\n");
  ASSERT_TRUE(p.expect("Skerrow name to delete: "));
  p.send("203.0.113.30\n");
  ASSERT_TRUE(p.expect("Skerrowset Option: "));
  p.send("q\n");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(text(), "");
}

TEST_F(Skerrowset, AKeyFileThatCannotBeOpenedEndsTheRun) {
  std::filesystem::create_directory(keys());
  PtyProcess p;
  start(p, {"-l"});
  EXPECT_TRUE(p.expect("Can't open skerrow file /Velmor/Ostrel/sg/skerrowkeys\n")) << p.output();
  EXPECT_EQ(p.wait(), 1);
}

TEST_F(Skerrowset, AHostWhoseNameDoesNotResolveCannotKeyTheFile) {
  ASSERT_EQ(sethostname("nowhere.test", 12), 0);
  PtyProcess p;
  start(p, {"-a", "203.0.113.7"});
  EXPECT_TRUE(p.expect("Unable to determine Ostrel's name & IP address, These must be set\n")) << p.output();
  EXPECT_EQ(p.wait(), 1);
  ASSERT_EQ(sethostname("fw1.test", 8), 0);
}

}  // namespace
}  // namespace ostrel
