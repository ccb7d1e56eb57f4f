// The field rewrites of the password tools: the field span and the line
// matchers as tables, and the file strategies on real files.
#include "tools/rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/drive_root.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

std::string said;
void capture(const char* text) { said += text; }
const REWRITE_TEXTS TEXTS = {capture, "reading skerrow", "Couldn't find Skerrow %s in skerrow's file\n",
                             "Can't open Skerrow keys file for updating\n"};

TEST(RewriteField, KeepsEverythingButTheField) {
  struct Row {
    const char* line;
    const char* replaced;
  } rows[] = {
      {"a:b:c", "a:NEW:c"},
      {"a:  b  :c", "a:  NEW  :c"},        // white space around the field stays
      {"a:b", "a:NEW"},                    // no second ':'
      {"a:b  ", "a:NEW  "},
      {"a:", "a:NEW"},
      {"a::x", "a:NEW:x"},
      {"a:  :x", "a:  NEW:x"},
      {"  peer :\tOLD\t: rest:more", "  peer :\tNEW\t: rest:more"},
      {"no colon", "no colon"},
  };
  for (const Row& r : rows) EXPECT_EQ(rewrite_replace_field(r.line, "NEW"), r.replaced) << r.line;
}

TEST(RewriteField, Matchers) {
  struct Row {
    const char* line;
    const char* name;
    bool peer;
    bool user;
  } rows[] = {
      {"203.0.113.7:K:::", "203.0.113.7", true, true},
      {"203.0.113.7\t:K:::", "203.0.113.7", true, false},
      {"  203.0.113.7 :K:", "203.0.113.7", true, false},
      {"203.0.113.70:K:", "203.0.113.7", false, false},   // a longer name is another peer
      {"#203.0.113.7:K:", "203.0.113.7", false, false},
      {"Peer.Example:K:", "peer.example", true, false},
      {"alice:x:1:1:A", "alice", true, true},
      {"Alice:x:1:1:A", "alice", true, false},            // user names match exactly
      {"alice :x:1:1:A", "alice", true, false},
      {"alice", "alice", false, false},                   // no ':'
      {"", "alice", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rewrite_match_peer(r.line, r.name), r.peer) << r.line;
    EXPECT_EQ(rewrite_match_user(r.line, r.name), r.user) << r.line;
  }
}

class RewriteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("rewrite"));
    path_ = root_.path() + "/Velmor/Ostrel/sg/skerrowkeys";
    said.clear();
  }
  void write(const std::string& text) {
    std::ofstream(path_) << text;
    chmod(path_.c_str(), 0600);
  }
  ino_t inode() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  size_t entries() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(root_.path() + "/Velmor/Ostrel/sg")) n += e.exists();
    return n;
  }
  testing::DriveRoot root_;
  std::string path_;
};

TEST_F(RewriteFile, ACopyOverTheFileWhenNoBackupCanBeLinked) {
  write("203.0.113.1:AAAA:::\n203.0.113.2:BBBB:::\n");
  ino_t was = inode();
  // A directory where the backup link would go: the second strategy cannot
  // link, so the third writes the change over the file itself.
  std::filesystem::create_directories(path_ + "-BACKUP/keep");
  EXPECT_EQ(rewrite_set_field(path_, rewrite_match_peer, "203.0.113.2", "CCCCCCCC", "", TEXTS), REWRITE_CHANGED);
  EXPECT_EQ(testing::read_file(path_), "203.0.113.1:AAAA:::\n203.0.113.2:CCCCCCCC:::\n");
  EXPECT_EQ(inode(), was);
  EXPECT_EQ(entries(), 2u);  // no copy left beside the file and the directory
  EXPECT_EQ(said, "");
}

TEST_F(RewriteFile, AppendsDeletesAndReports) {
  write("203.0.113.1:AAAA:::");  // no line feed at the end
  EXPECT_EQ(rewrite_set_field(path_, rewrite_match_peer, "203.0.113.2", "BB", "203.0.113.2:BB:::\n", TEXTS),
            REWRITE_APPENDED);
  EXPECT_EQ(testing::read_file(path_), "203.0.113.1:AAAA:::\n203.0.113.2:BB:::\n");
  EXPECT_EQ(rewrite_set_field(path_, rewrite_match_peer, "203.0.113.3", "CC", "", TEXTS), REWRITE_FAILED);
  EXPECT_EQ(said, "Couldn't find Skerrow 203.0.113.3 in skerrow's file\n");
  EXPECT_EQ(rewrite_delete_line(path_, rewrite_match_peer, "203.0.113.3", TEXTS), REWRITE_NO_LINE);
  EXPECT_EQ(rewrite_delete_line(path_, rewrite_match_peer, "203.0.113.1", TEXTS), REWRITE_CHANGED);
  EXPECT_EQ(testing::read_file(path_), "203.0.113.2:BB:::\n");
  said.clear();
  EXPECT_EQ(rewrite_set_field(path_ + ".missing", rewrite_match_peer, "x", "y", "", TEXTS), REWRITE_FAILED);
  EXPECT_EQ(said, "Can't open Skerrow keys file for updating\n");
}

}  // namespace
}  // namespace ostrel
