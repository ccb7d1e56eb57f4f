// Helpers of the resolver, address-map, connection and query tests: a
// private drive root with its log file, and file writing under it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "tests/support/files.h"

namespace ostrel::testing_support {

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/ostrel-netinfo-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("OSTREL_ROOT", dir_.c_str(), 1);
    drive_root_reset();
    mkdir_p("/Velmor/Ostrel/sg");
    config_cache_drop();
    openlog("netinfo-test", 0, LOG_LOCAL0);
  }
  ~TempRoot() {
    sync_table_remove();
    remove_tree(dir_);
  }
  const std::string& dir() const { return dir_; }

  void write(const std::string& system_path, const std::string& text) {
    std::ofstream(map_path(system_path)) << text;
  }
  std::string log() const { return ostrel::testing::read_file(map_path(log_file_path())); }
  static void mkdir_p(const std::string& system_path) {
    std::string path = map_path(system_path);
    for (size_t i = 1; i <= path.size(); i++) {
      if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
  }

 private:
  static void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string dir_;
};

}  // namespace ostrel::testing_support
