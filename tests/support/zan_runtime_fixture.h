// Test support for tests that run programs over the emulation runtime: a
// drive root of the test's own, the kernel service zankeeper serving in it,
// and programs started there with their output in files of the root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulation/kernel/zk_interface.h"
#include "platform/process/thread.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/zankeeper.h"

namespace ostrel::testing {

// How a program ended (-1: it did not exit in time) and what it wrote.
struct ProgramResult {
  int status = -1;
  std::vector<std::string> out;
  std::string err;
};

class ZanRuntimeFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_keeper();
    programs_.stop_all(2000);
  }

  // Makes the drive root /tmp/PREFIX-XXXXXX, without the configuration
  // directory; open_to_users: every user may search and read it (0755), for
  // programs that drop to a user and still reach the root's tables.
  void make_root(const std::string& prefix, bool open_to_users = false) {
    ASSERT_TRUE(drive_.make(prefix, false));
    if (open_to_users) {
      ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
    }
    programs_.set_root(drive_.path());
  }

  // zankeeper as a console program writing the events up to log_level (see
  // set_zankeeper_log_level), serving once this returns.
  void start_keeper(DWORD log_level = 3) {
    ASSERT_TRUE(set_zankeeper_log_level(log_level));
    keeper_ = programs_.start("keeper", {test_bin("zankeeper")});
    ASSERT_GT(keeper_, 0);
    ASSERT_TRUE(eventually([] { return zan::KernelDeregisterProcess(GetCurrentProcessId()) == RPC_S_OK; }));
  }

  // Asks the service to end and waits for it.
  void stop_keeper() {
    if (keeper_ <= 0) return;
    zan::KernelShutdown();
    programs_.wait_exit(keeper_, 5000);
    keeper_ = -1;
  }

  // Starts args as NAME; a program named without a directory is one of the
  // built test programs.
  pid_t start(const std::string& name, std::vector<std::string> args) {
    if (!args.empty() && args[0].find('/') == std::string::npos) args[0] = test_bin(args[0].c_str());
    return programs_.start(name, std::move(args));
  }

  // The lines NAME wrote to its standard output (a last unended one too),
  // and its standard error.
  std::vector<std::string> out(const std::string& name) {
    return split_lines(read_file(drive_.path() + "/" + name + ".out"), true);
  }
  std::string err(const std::string& name) { return read_file(drive_.path() + "/" + name + ".err"); }

  // Starts args as NAME and waits (at most 90 seconds) for its end: a
  // program of several hundred forks, built with the sanitizers, took over
  // 30 on a machine whose processors all ran other tests.
  ProgramResult run(const std::string& name, std::vector<std::string> args) {
    ProgramResult r;
    pid_t pid = start(name, std::move(args));
    std::optional<int> status = programs_.wait_exit(pid, 90000);
    r.status = status ? *status : -1;
    r.out = out(name);
    r.err = err(name);
    return r;
  }

  DriveRoot drive_;
  Programs programs_;
  pid_t keeper_ = -1;
};

}  // namespace ostrel::testing
