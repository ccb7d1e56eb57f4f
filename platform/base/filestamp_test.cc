// File stamps and values kept while their files keep them: every way a
// file can change (also the ways that keep its size and modification time)
// gives the value up, and a stamp taken too soon after the file's last
// change is not kept.
#include "platform/base/filestamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrel {
namespace {

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

// Sets the modification time back to what stamp had.
void restore_modified(const std::string& path, const FILE_STAMP& stamp) {
  timespec times[2] = {{0, UTIME_OMIT}, stamp.modified};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A stamp of path as if taken a minute after its last change (which lies
// in the test's last moment): one that has settled.
FILE_STAMP settled_stamp(const std::string& path) {
  FILE_STAMP s;
  EXPECT_TRUE(file_stamp(path, &s));
  s.taken = s.changed;
  s.taken.tv_sec += 60;
  EXPECT_TRUE(file_stamp_settled(s));
  return s;
}

class FileStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ostrel-filestamp.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/f";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_, path_;
};

TEST_F(FileStampTest, AValueIsKeptUntilItsFileChanges) {
  struct Case {
    const char* id;
    bool exists_before;
    void (*change)(const std::string& path, const FILE_STAMP& before);
    bool kept;
  };
  const Case cases[] = {
      {"unchanged", true, [](const std::string&, const FILE_STAMP&) {}, true},
      {"absent-stays-absent", false, [](const std::string&, const FILE_STAMP&) {}, true},
      {"same-size-in-place-time-put-back",
       true,
       [](const std::string& p, const FILE_STAMP& before) {
         write_file(p, "BBBB");
         restore_modified(p, before);
       },
       false},
      {"replaced-by-rename-same-size-time-put-back",
       true,
       [](const std::string& p, const FILE_STAMP& before) {
         write_file(p + ".new", "CCCC");
         restore_modified(p + ".new", before);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       },
       false},
      // The second replacement may take the inode the first one freed.
      {"replaced-twice",
       true,
       [](const std::string& p, const FILE_STAMP& before) {
         for (const char* text : {"DDDD", "AAAA"}) {
           write_file(p + ".new", text);
           restore_modified(p + ".new", before);
           ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
         }
       },
       false},
      {"removed", true, [](const std::string& p, const FILE_STAMP&) { unlink(p.c_str()); }, false},
      {"created", false, [](const std::string& p, const FILE_STAMP&) { write_file(p, "AAAA"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    unlink(path_.c_str());
    if (c.exists_before) write_file(path_, "AAAA");
    FILE_STAMP before = settled_stamp(path_);
    StampedValue<int> value;
    value.put({before}, std::make_shared<const int>(7));
    ASSERT_NE(value.find({path_}), nullptr);
    c.change(path_, before);
    auto found = value.find({path_});
    EXPECT_EQ(found != nullptr, c.kept);
  }
}

TEST_F(FileStampTest, AStampTakenTooSoonAfterAChangeIsNotKept) {
  struct Case {
    const char* id;
    timespec changed, taken;
    bool settled;
  };
  const Case cases[] = {
      {"same-instant", {100, 5}, {100, 5}, false},
      {"after-taken", {100, 6}, {100, 5}, false},
      {"same-second", {100, 4}, {100, 900000000}, false},
      {"second-before", {99, 900000000}, {100, 0}, false},
      {"two-seconds-before", {98, 999999999}, {100, 0}, true},
  };
  for (const Case& c : cases) {
    FILE_STAMP s;
    s.present = true;
    s.changed = c.changed;
    s.taken = c.taken;
    EXPECT_EQ(file_stamp_settled(s), c.settled) << c.id;
  }
  // A value with such a stamp is not kept at all.
  write_file(path_, "AAAA");
  FILE_STAMP fresh;
  ASSERT_TRUE(file_stamp(path_, &fresh));
  fresh.taken = fresh.changed;
  StampedValue<int> value;
  value.put({fresh}, std::make_shared<const int>(7));
  EXPECT_EQ(value.find({path_}), nullptr);
}

}  // namespace
}  // namespace ostrel
