// A drive root for the log writer's tests: config.cf, the stop event that
// the outside controller would hold, the device stand-in serving a file of
// packet-log records, and evrelayd started there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/daemon/config.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/emulation.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace ostrel::testing {

// A packet-log record as the driver stores it.
inline std::string record(uint32_t code, uint32_t count, std::vector<uint32_t> args) {
  uint32_t words[8] = {code, count};
  for (size_t i = 0; i < args.size() && i < 6; ++i) words[2 + i] = args[i];
  std::string out(32, '\0');
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>(words[i] >> (8 * b));
  return out;
}
inline uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; }
inline uint32_t net16(unsigned v) { return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }

class LogWriterLab {
 public:
  // config: the text of config.cf.
  bool make(const std::string& prefix, const std::string& config) {
    if (!drive_.make(prefix)) return false;
    // Against the emulation build (editpulse), the kernel service serves
    // the root.
    if (auto started = kernel_.start(root()); !started) {
      ADD_FAILURE() << started.message();
      return false;
    }
    config_cache_drop();
    std::ofstream(sg() + "/config.cf") << config;
    std::ofstream(root() + "/table");  // no transparency rows
    programs_.set_root(root());
    service_ = CreateEventA(nullptr, TRUE, FALSE, "OstrelServiceEvent");
    return service_ != nullptr;
  }
  ~LogWriterLab() {
    if (service_ != nullptr) {
      SetEvent(service_);
      if (evrelayd_ > 0) programs_.wait_exit(evrelayd_, 5000);
      programs_.stop_all(2000);
      CloseHandle(service_);
    }
  }

  const std::string& root() const { return drive_.path(); }
  std::string sg() const { return root() + "/Velmor/Ostrel/sg"; }
  std::string log_text() const { return read_file(sg() + "/logfile"); }
  std::string records_path() const { return root() + "/records"; }
  Programs& programs() { return programs_; }
  pid_t vpndev_pid() const { return vpndev_; }

  bool start_vpndev() {
    pid_t pid = programs_.start("vpndev", {test_bin("vpndev"), "-log", records_path(), root() + "/table"});
    vpndev_ = pid;
    return pid > 0 && eventually([&] { return read_file(root() + "/vpndev.out").find("ready") != std::string::npos; });
  }
  // env: extra environment entries for evrelayd alone ("NAME=VALUE").
  pid_t start_evrelayd(const std::vector<std::string>& env = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      std::string name = e.substr(0, eq);
      const char* old = getenv(name.c_str());
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), e.substr(eq + 1).c_str(), 1);
    }
    evrelayd_ = programs_.start("evrelayd", {test_bin("evrelayd")});
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
    return evrelayd_;
  }
  // Waits until the reader has set the device's threshold (it is running).
  bool reader_running() {
    return eventually([&] { return read_file(root() + "/vpndev.out").find("threshold") != std::string::npos; });
  }
  void append_records(const std::string& bytes) { std::ofstream(records_path(), std::ios::app | std::ios::binary) << bytes; }
  // Signals the stop event; evrelayd's exit status.
  std::optional<int> stop_evrelayd() {
    SetEvent(service_);
    return programs_.wait_exit(evrelayd_, 10000);
  }
  bool log_has(const std::string& piece, size_t count = 1, int ms = 20000) {
    return eventually([&] { return lines_with(log_text(), piece).size() >= count; }, ms, 20);
  }

 private:
  DriveRoot drive_;
  EmulationKernel kernel_;
  Programs programs_;
  HANDLE service_ = nullptr;
  pid_t evrelayd_ = -1;
  pid_t vpndev_ = -1;
};

}  // namespace ostrel::testing
