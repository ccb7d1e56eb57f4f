// "ostrelctl check" over the demo's configuration and over broken copies of
// it: exit 0 for the demo, exit 1 with the expected "FILE:LINE:" line for
// each broken one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

struct CheckRun {
  int status = -1;
  std::string out;
};

CheckRun check(const std::string& dir, const std::string& scratch) {
  std::string out = scratch + "/check.out";
  std::string ctl = std::string(getenv("OSTREL_BIN")) + "/ostrelctl";
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(127);
    execl(ctl.c_str(), ctl.c_str(), "check", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CheckRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testing::read_file(out);
  return r;
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  // A copy of the demo's sg/ folder, with the rule and password files
  // private to root as an installation keeps them.
  std::string demo_copy(const std::string& name) {
    std::string dir = scratch_ + "/" + name;
    fs::copy(std::string(getenv("OSTREL_SOURCE")) + "/scripts/demo-root/sg", dir, fs::copy_options::recursive);
    for (const char* f : {"gateway.cf", "gwpasswd", "gwgroup"}) chmod((dir + "/" + f).c_str(), 0600);
    return dir;
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  std::string scratch_;
};

TEST_F(Check, TheDemoConfigurationPasses) {
  CheckRun r = check(demo_copy("demo"), scratch_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("0 problems in "), std::string::npos) << r.out;
}

TEST_F(Check, BrokenConfigurationsAreNamedByFileAndLine) {
  auto append_rule = [](const std::string& dir, const std::string& rule) {
    std::ofstream(dir + "/gateway.cf", std::ios::app) << rule << "\n";
  };
  struct Row {
    const char* id;
    std::function<void(const std::string&)> change;
    std::string expected;
  } rows[] = {
      {"keyword-typo", [&](const std::string& d) { append_rule(d, "192.0.2.0&8 alow 0 (ftp noauth)"); },
       "gateway.cf:18: "},
      {"cidr-address", [&](const std::string& d) { append_rule(d, "192.0.2.0/24 allow 0 (ftp noauth)"); },
       "gateway.cf:18: "},
      {"unknown-group", [&](const std::string& d) { append_rule(d, "192.0.2.0&8 allow 0 (ftp group=[nosuch] noauth)"); },
       "gateway.cf:18: "},
      {"missing-gateway-cf", [](const std::string& d) { fs::remove(d + "/gateway.cf"); }, "gateway.cf:0: missing\n"},
      {"missing-gsp-cf", [](const std::string& d) { fs::remove(d + "/gsp.cf"); }, "gsp.cf:0: missing\n"},
      {"world-writable-gwpasswd", [](const std::string& d) { chmod((d + "/gwpasswd").c_str(), 0666); },
       "gwpasswd:0: writable by group or others (mode 0666)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::string dir = demo_copy(row.id);
    row.change(dir);
    CheckRun r = check(dir, scratch_);
    EXPECT_EQ(r.status, 1) << r.out;
    bool found = r.out.rfind(row.expected, 0) == 0 || r.out.find("\n" + row.expected) != std::string::npos;
    EXPECT_TRUE(found) << r.out;
    EXPECT_NE(r.out.find(" in " + dir + "\n"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace ostrel
