// File change watches: which changes of a watched file wake the
// descriptor, that writes to other files of its directory do not, and that
// a watch whose directory went away says so.
#include "platform/files/changewatch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/base/error.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class ChangeWatch : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/changewatch.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    write("users", "one\n");
    write("log", "");
  }
  void TearDown() override {
    file_change_watch_close(watch_);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path(name), std::ios::out | mode) << text;
  }
  // Whether the descriptor is readable now; the take agrees with it.
  bool reported() {
    pollfd p{file_change_watch_fd(watch_), POLLIN, 0};
    bool ready = poll(&p, 1, 0) == 1;
    EXPECT_EQ(file_change_watch_take(watch_), ready);
    return ready;
  }

  std::string dir_;
  FILE_CHANGE_WATCH* watch_ = nullptr;
};

TEST_F(ChangeWatch, ChangesOfTheFileWakeItAndOthersDoNot) {
  struct Case {
    const char* id;
    std::function<void(ChangeWatch*)> change;
    bool woken;
  };
  const Case cases[] = {
      {"other-file-written", [](ChangeWatch* t) { t->write("log", "line\n", std::ios::app); }, false},
      {"written-in-place", [](ChangeWatch* t) { t->write("users", "two\n"); }, true},
      {"appended", [](ChangeWatch* t) { t->write("users", "three\n", std::ios::app); }, true},
      {"mode-changed", [](ChangeWatch* t) { chmod(t->path("users").c_str(), 0600); }, true},
      {"replaced-by-rename",
       [](ChangeWatch* t) {
         t->write("users.new", "four\n");
         rename(t->path("users.new").c_str(), t->path("users").c_str());
       },
       true},
      // The file that replaced it is watched as the old one was.
      {"successor-written", [](ChangeWatch* t) { t->write("users", "five\n"); }, true},
      {"removed", [](ChangeWatch* t) { unlink(t->path("users").c_str()); }, true},
      {"created-again", [](ChangeWatch* t) { t->write("users", "six\n"); }, true},
      {"other-file-again", [](ChangeWatch* t) { t->write("log", "line\n", std::ios::app); }, false},
  };
  watch_ = file_change_watch_open({path("users"), path("absent")});
  ASSERT_NE(watch_, nullptr);
  EXPECT_FALSE(reported());
  for (const Case& c : cases) {
    c.change(this);
    EXPECT_EQ(reported(), c.woken) << c.id;
    EXPECT_FALSE(reported()) << c.id << ": taken once";
  }
  EXPECT_TRUE(file_change_watch_intact(watch_));
  // A file that did not exist when the watch opened is watched for.
  write("absent", "here\n");
  EXPECT_TRUE(reported());
  write("absent", "changed\n");
  EXPECT_TRUE(reported());
}

TEST_F(ChangeWatch, DirectoryGoneLeavesTheWatchNotIntact) {
  watch_ = file_change_watch_open({path("users")});
  ASSERT_NE(watch_, nullptr);
  fs::rename(dir_, dir_ + ".moved");
  dir_ += ".moved";
  EXPECT_TRUE(reported());
  EXPECT_FALSE(file_change_watch_intact(watch_));
}

TEST_F(ChangeWatch, OpenFails) {
  EXPECT_EQ(file_change_watch_open({dir_ + "/missing/users"}), nullptr);
  platform_fail_next("file_change_watch_open", ERROR_ACCESS_DENIED);
  EXPECT_EQ(file_change_watch_open({path("users")}), nullptr);
  watch_ = file_change_watch_open({path("users")});
  EXPECT_NE(watch_, nullptr);
}

}  // namespace
}  // namespace ostrel
