// Test support: one drive root for a whole test binary whose death tests
// re-run the binary.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"

namespace ostrel::testing {

// A gtest environment: the drive root with the configuration directory
// (and config.cf, when its text is given), named by OSTREL_ROOT, and the log
// opened under ident. The root is named in the environment variable too, so
// a death test's re-run of the binary finds the same root and writes to the
// same log file; only the process that made the root removes it.
class SharedDriveRoot : public ::testing::Environment {
 public:
  SharedDriveRoot(std::string variable, std::string ident, std::string config = "")
      : variable_(std::move(variable)), ident_(std::move(ident)), config_(std::move(config)) {}

  void SetUp() override {
    const char* inherited = getenv(variable_.c_str());
    if (inherited != nullptr) {
      root_ = inherited;
    } else {
      std::string tmpl = "/tmp/" + ident_ + ".XXXXXX";
      ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
      root_ = tmpl;
      owner_ = true;
      setenv(variable_.c_str(), root_.c_str(), 1);
      std::filesystem::create_directories(root_ + "/Velmor/Ostrel/sg");
      if (!config_.empty()) std::ofstream(root_ + "/Velmor/Ostrel/sg/config.cf") << config_;
    }
    setenv("OSTREL_ROOT", root_.c_str(), 1);
    drive_root_reset();
    openlog(ident_.c_str(), 0, LOG_LOCAL0);
  }
  void TearDown() override {
    closelog();
    if (owner_) {
      sync_table_remove();
      std::filesystem::remove_all(root_);
    }
  }

 private:
  std::string variable_, ident_, config_;
  std::string root_;
  bool owner_ = false;
};

}  // namespace ostrel::testing
