// The rule text, its load from the files, the restore of an interrupted
// push, the signature, and the line readers of fledgels and ostrel.brool.
#include "remote/rulekeeper.h"
#include "remote/pushcheck.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/daemon/log.h"
#include "lib/daemon/unixio.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

std::string md5_upper(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  char two[3];
  for (unsigned i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02X", md[i]);
    out += two;
  }
  return out;
}

std::string text_of(const RULE_TEXT& t) {
  std::string out;
  for (RULE_CHUNK* c = t.first; c != nullptr; c = c->next) out.append(c->text, c->length);
  return out;
}

class RuleText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("rulekeeper"));
    openlog("rulekeeper", 5, LOG_LOCAL0);
  }
  void TearDown() override {
    rules_free(&text_);
    closelog();
  }
  void file(const std::string& system_path, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(root_.path() + system_path).parent_path());
    std::ofstream(root_.path() + system_path, std::ios::binary) << body;
  }
  bool present(const std::string& system_path) { return std::filesystem::exists(root_.path() + system_path); }
  std::string read(const std::string& system_path) { return testing::read_file(root_.path() + system_path); }
  std::string log() { return read("/Velmor/Ostrel/sg/logfile"); }
  void managed(const std::string& sig) {
    file("/Velmor/Ostrel/sg/ostrel.brool", "bad!manager\n");
    file("/Velmor/Ostrel/sg/gateway.sig", sig);
  }

  testing::DriveRoot root_;
  RULE_TEXT text_;
};

TEST(LineReader, FoldsCrLfOnlyAtTheEnd) {
  FILE* f = tmpfile();
  fputs("a\r\nb\rc\r\nlast\r", f);
  rewind(f);
  char line[64];
  std::string seen;
  while (fgets_crlf(line, sizeof line, f) != nullptr) seen += std::string("[") + line + "]";
  fclose(f);
  EXPECT_EQ(seen, "[a\n][b\rc\n][last\r]");
}

TEST_F(RuleText, EmptyFileIsDenyAndCrLfBecomesLf) {
  file("/Velmor/Ostrel/sg/gateway.cf", "");
  ASSERT_EQ(rules_read_file(RK_GATEWAY_CF, &text_), 0);
  EXPECT_EQ(text_of(text_), "deny\n");
  rules_free(&text_);
  file("/Velmor/Ostrel/sg/gateway.cf", "<> allow (telnet)\r\n<> deny\r\n");
  ASSERT_EQ(load_rules(&text_, -1), 0);
  EXPECT_EQ(text_of(text_), "<> allow (telnet)\n<> deny\n");
  // One chunk per line.
  ASSERT_NE(text_.first, nullptr);
  EXPECT_EQ(text_.first->length, 18);
}

TEST_F(RuleText, LongLinesAreSplitIntoChunksOfTheReader) {
  std::string rule(10000, 'x');
  file("/Velmor/Ostrel/sg/gateway.cf", rule + "\n");
  ASSERT_EQ(rules_read_file(RK_GATEWAY_CF, &text_), 0);
  EXPECT_EQ(text_of(text_), rule + "\n");
  EXPECT_EQ(text_.first->length, 4095);
}

TEST_F(RuleText, MissingOrNonRegularFileFails) {
  EXPECT_EQ(load_rules(&text_, -1), -1);
  EXPECT_NE(log().find("403 Can't read config file /Velmor/Ostrel/sg/gateway.cf"), std::string::npos) << log();
  std::filesystem::create_directories(root_.path() + "/Velmor/Ostrel/sg/gateway.cf");
  EXPECT_EQ(load_rules(&text_, -1), -1);
  EXPECT_NE(log().find("402 Can't get config file /Velmor/Ostrel/sg/gateway.cf"), std::string::npos) << log();
  EXPECT_EQ(text_.first, nullptr);
}

TEST_F(RuleText, SignatureIsTheMd5OfTheLfText) {
  file("/Velmor/Ostrel/sg/gateway.cf", "<> allow\r\n<> deny\r\n");
  char digest[33];
  ASSERT_TRUE(config_signature((root_.path() + "/Velmor/Ostrel/sg/gateway.cf").c_str(), digest));
  EXPECT_EQ(std::string(digest), md5_upper("<> allow\n<> deny\n"));
  // A NUL ends what counts of its piece.
  file("/Velmor/Ostrel/sg/gateway.cf", std::string("ab\0cd\nef\n", 9));
  ASSERT_TRUE(config_signature((root_.path() + "/Velmor/Ostrel/sg/gateway.cf").c_str(), digest));
  EXPECT_EQ(std::string(digest), md5_upper("abef\n"));
}

TEST_F(RuleText, SignatureCheckOnAManagedUnit) {
  file("/Velmor/Ostrel/sg/gateway.cf", "<> allow\r\n");
  std::string good = md5_upper("<> allow\n");
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  // Without ostrel.brool every file passes.
  EXPECT_EQ(check_signature(), 1);
  struct Case {
    const char* what;
    std::string sig;
    int expected;
  } cases[] = {
      {"exact", good, 1},
      {"trailing line end", good + "\n", 0},
      {"trailing CR LF", good + "\r\n", 0},
      {"lowercase", lower, 0},
      {"short", good.substr(0, 31), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    managed(c.sig);
    EXPECT_EQ(check_signature(), c.expected) << c.what;
  }
  std::filesystem::remove(root_.path() + "/Velmor/Ostrel/sg/gateway.sig");
  EXPECT_EQ(check_signature(), 0) << "missing";
}

TEST_F(RuleText, ManagedUnitWithoutValidSignatureFetchesAndFails) {
  file("/Velmor/Ostrel/sg/gateway.cf", "<> allow\n");
  // A name the resolver refuses by its characters: no lookup leaves the test.
  managed("0123");
  EXPECT_EQ(load_rules(&text_, -1), -1);
  EXPECT_EQ(text_.first, nullptr);
  EXPECT_NE(log().find("430 Can't lookup Ostrel hostname bad!manager"), std::string::npos) << log();
  file("/Velmor/Ostrel/sg/ostrel.brool", "");
  EXPECT_EQ(load_rules(&text_, -1), -1);
  EXPECT_NE(log().find("402 Can't get config file /Velmor/Ostrel/sg/ostrel.brool"), std::string::npos) << log();
}

TEST_F(RuleText, LeftoverBackupsAreRestoredBeforeTheLoad) {
  std::string old_rules = "<> allow (old)\n";
  file("/Velmor/Ostrel/sg/ostrel.brool", "bad!manager\n");
  file("/Velmor/Ostrel/sg/gateway.cf", "<> allow (half pushed)\n");
  file("/Velmor/Ostrel/sg/gwpasswd", "new:xx\n");
  file("/Velmor/Ostrel/sg/old/gateway.cf", old_rules);
  file("/Velmor/Ostrel/sg/old/gwpasswd", "old:yy\n");
  file("/Velmor/Ostrel/sg/old/gateway.sig", md5_upper(old_rules));
  // While a remote-management session is open the backups are its push's
  // own: a load then leaves them and the half-written files alone.
  int session = pushed_set_hold();
  ASSERT_GE(session, 0);
  EXPECT_EQ(load_rules(&text_, -1), -1);
  EXPECT_EQ(read("/Velmor/Ostrel/sg/gwpasswd"), "new:xx\n");
  EXPECT_EQ(read("/Velmor/Ostrel/sg/old/gateway.sig"), md5_upper(old_rules));
  close(session);
  ASSERT_EQ(load_rules(&text_, -1), 0) << log();
  EXPECT_EQ(text_of(text_), old_rules);
  EXPECT_EQ(read("/Velmor/Ostrel/sg/gwpasswd"), "old:yy\n");
  EXPECT_EQ(read("/Velmor/Ostrel/sg/gateway.sig"), md5_upper(old_rules));
  EXPECT_TRUE(std::filesystem::is_empty(root_.path() + "/Velmor/Ostrel/sg/old"));
}

TEST(Fledgels, UnitNameOfALine) {
  struct Case {
    const char* line;
    const char* name;  // null: no unit
  } cases[] = {
      {"unit-b:0123456789ABCDEF\n", "unit-b"},
      {"unit-b:0123456789ABCDEF:more:fields\n", "unit-b"},
      {"unit-b 192.0.2.2:0123456789ABCDEF\n", "unit-b"},
      {":0123456789ABCDEF\n", nullptr},
      {"#unit-c:0123456789ABCDEF\n", nullptr},
      {"\n", nullptr},
      {" unit-b:00\n", nullptr},
      {"nocolon\n", "nocolon"},
  };
  for (const Case& c : cases) {
    char name[257] = "junk";
    bool found = fledgels_unit_name(c.line, name);
    EXPECT_EQ(found, c.name != nullptr) << c.line;
    if (c.name != nullptr && found) {
      EXPECT_STREQ(name, c.name) << c.line;
    }
  }
  std::string long_name(300, 'n');
  char name[257];
  ASSERT_TRUE(fledgels_unit_name((long_name + ":00\n").c_str(), name));
  EXPECT_EQ(strlen(name), 256u);
}

TEST(Fledgels, TheRestOfALongLineIsNoUnit) {
  FILE* f = tmpfile();
  std::string text = "unit-b:00\r\n" + std::string(600, 'k') + "tail:00\n# comment\nunit-c:11\n";
  fputs(text.c_str(), f);
  rewind(f);
  std::vector<std::string> names;
  char name[257];
  while (fledgels_next_unit(f, name)) names.push_back(name);
  fclose(f);
  // The long line gives its first 256 characters as a name, never "tail".
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "unit-b");
  EXPECT_EQ(names[1], std::string(256, 'k'));
  EXPECT_EQ(names[2], "unit-c");
}

TEST(Brool, FirstWordIsAtMost65Characters) {
  FILE* f = tmpfile();
  fputs("  unit-a.example  trailing words\n", f);
  rewind(f);
  char name[66];
  ASSERT_TRUE(brool_first_word(f, name));
  EXPECT_STREQ(name, "unit-a.example");
  fclose(f);
  f = tmpfile();
  fputs(std::string(80, 'a').c_str(), f);
  rewind(f);
  ASSERT_TRUE(brool_first_word(f, name));
  EXPECT_EQ(strlen(name), 65u);
  fclose(f);
  f = tmpfile();
  fwrite("\0\5 au", 1, 5, f);
  rewind(f);
  EXPECT_FALSE(brool_first_word(f, name));
  fclose(f);
  f = tmpfile();
  fputs(" \n\t", f);
  rewind(f);
  EXPECT_FALSE(brool_first_word(f, name));
  fclose(f);
}

}  // namespace
}  // namespace ostrel
