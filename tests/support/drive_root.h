// Test support: a drive root of the test's own, a fresh directory under /tmp
// that OSTREL_ROOT names for this process, removed again at the end with its
// object table. SHELL is set when the environment has none.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/paths.h"
#include "platform/sync/sync.h"

namespace ostrel::testing {

class DriveRoot {
 public:
  DriveRoot() = default;
  DriveRoot(const DriveRoot&) = delete;
  DriveRoot& operator=(const DriveRoot&) = delete;
  ~DriveRoot() { remove(); }

  // Makes /tmp/PREFIX-XXXXXX, with the configuration directory when asked,
  // and names it in OSTREL_ROOT; false when no directory could be made.
  bool make(const std::string& prefix, bool config_dir = true) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return false;
    path_ = tmpl;
    setenv("OSTREL_ROOT", path_.c_str(), 1);
    // Emulated programs take a user's shell from SHELL, which a login
    // session sets; a test run from a service or a CI job may have none.
    setenv("SHELL", "/bin/sh", 0);
    drive_root_reset();
    if (config_dir) std::filesystem::create_directories(path_ + "/Velmor/Ostrel/sg");
    return true;
  }

  // Removes the directory and everything in it, and the root's object table
  // in shared memory; OSTREL_ROOT is unset.
  void remove() {
    if (path_.empty()) return;
    sync_table_remove();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
    unsetenv("OSTREL_ROOT");
    drive_root_reset();
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ostrel::testing
