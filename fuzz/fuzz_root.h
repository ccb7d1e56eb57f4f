// Shared set-up of the fuzz targets whose code logs: a private drive root,
// so log and event-log files land in a temporary directory, and one kernel
// object held for the whole run, so the object table of that root stays
// mapped instead of being dropped and mapped afresh (a fresh table costs
// page faults over its whole size) for every logged line.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/sync.h"

namespace ostrel_fuzz {

inline std::string& private_root_dir() {
  static std::string dir;
  return dir;
}

// Removes the private root when the run ends.
inline void remove_private_root() {
  std::error_code ec;
  std::filesystem::remove_all(private_root_dir(), ec);
}

inline void private_root() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/ostrel-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  private_root_dir() = dir;
  atexit(remove_private_root);
  setenv("OSTREL_ROOT", dir, 1);
  ostrel::drive_root_reset();
  static ostrel::HANDLE keep = ostrel::CreateEventA(nullptr, 1, 0, nullptr);
  (void)keep;
}

}  // namespace ostrel_fuzz
