// Test helper for the control-server, statistics, restart and command tests:
// a drive root of the test's own with a configuration directory, the log
// opened in it, and the log's lines.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "tests/support/files.h"

namespace ostrel {

class TempRoot {
 public:
  explicit TempRoot(const char* ident, const std::string& config = "") {
    char dir[] = "/tmp/ostrel-ctl-XXXXXX";
    if (!mkdtemp(dir)) abort();
    root_ = dir;
    setenv("OSTREL_ROOT", root_.c_str(), 1);
    drive_root_reset();
    std::filesystem::create_directories(root_ + "/Velmor/Ostrel/sg");
    write("/Velmor/Ostrel/sg/config.cf", config);
    config_cache_drop();
    openlog(ident, LOG_PID, LOG_LOCAL0);
  }
  ~TempRoot() {
    closelog();
    sync_table_remove();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& system_path) const { return root_ + system_path; }
  void write(const std::string& system_path, const std::string& text) const {
    std::ofstream(path(system_path), std::ios::binary) << text;
  }
  std::string log() const {
    const char* p = log_file_path();
    std::ifstream in(p && *p ? map_path(p) : std::string(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Log lines that contain the text.
  std::vector<std::string> lines_with(const std::string& text) const { return testing::lines_with(log(), text); }

 private:
  std::string root_;
};

}  // namespace ostrel
