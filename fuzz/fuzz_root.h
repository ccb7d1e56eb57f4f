// Shared set-up of the fuzz targets whose code logs: a private drive root,
// so log and event-log files land in a temporary directory, and one kernel
// object held for the whole run, so the object table of that root stays
// mapped instead of being dropped and mapped afresh (a fresh table costs
// page faults over its whole size) for every logged line. Also the
// configuration directory and the writing of input files under that root.
// The root lies in memory (/dev/shm) where the machine has it: a target
// that writes and reads back a file per input then waits for no disk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/base/paths.h"
#include "platform/sync/sync.h"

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

// A new directory for the run's files, in memory when it can be.
inline std::string scratch_dir(const char* name) {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string dir = std::string(base) + "/" + name + "-XXXXXX";
    if (mkdtemp(dir.data()) != nullptr) return dir;
  }
  abort();
}

inline void private_root() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string dir = scratch_dir("ostrel-fuzz");
  private_root_dir() = dir;
  atexit(remove_private_root);
  setenv("OSTREL_ROOT", dir.c_str(), 1);
  ostrel::drive_root_reset();
  static ostrel::HANDLE keep = ostrel::CreateEventA(nullptr, 1, 0, nullptr);
  (void)keep;
}

// The configuration directory under the private root.
inline void make_config_dir() {
  std::string root = ostrel::map_path("/");
  for (const char* part : {"Velmor", "Velmor/Ostrel", "Velmor/Ostrel/sg"}) mkdir((root + part).c_str(), 0700);
}

// The set-up of a target that reads configuration files: the private root
// with its configuration directory, then once the target's own set-up.
template <typename Setup>
inline void config_root(Setup setup) {
  private_root();
  static bool ready = false;
  if (ready) return;
  ready = true;
  make_config_dir();
  setup();
}
inline void config_root() {
  config_root([] {});
}

// Writes a file of the system (a path under the drive root), created 0600;
// a file that cannot be written ends the run.
inline void write_system_file(const char* system_path, const void* data, size_t size) {
  std::string path = ostrel::map_path(system_path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

}  // namespace ostrel_fuzz
