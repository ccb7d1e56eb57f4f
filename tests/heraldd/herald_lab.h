// A drive root for heraldd tests: notify.cf, config.cf, a recording client
// program, heraldd run by hand, and the shared log read back.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/drive_root.h"
#include "tests/support/emulation.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace ostrel::testing {

class HeraldLab {
 public:
  explicit HeraldLab(const char* prefix = "heraldd") {
    EXPECT_TRUE(root_.make(prefix));
    // One of heraldd's seconds lasts 100 ms in these tests.
    setenv("OSTREL_HERALDD_SECOND_MS", "100", 1);
    programs_.set_root(root_.path());
    std::filesystem::create_directories(root_.path() + "/Velmor/Ostrel/bin");
    std::filesystem::create_directories(root_.path() + "/Velmor/Ostrel/devices");
    // The client program: each call appends its arguments, one a line.
    write("/Velmor/Ostrel/bin/record",
          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.out\"\necho --- >> \"$0.out\"\n");
    chmod(host("/Velmor/Ostrel/bin/record").c_str(), 0755);
    // Against the emulation build, the kernel service serves the root.
    EXPECT_TRUE(kernel_.start(root_.path()));
  }

  std::string host(const std::string& system_path) const { return root_.path() + system_path; }
  void write(const std::string& system_path, const std::string& text) {
    std::ofstream(host(system_path), std::ios::binary) << text;
  }
  void schedule(const std::string& text) { write("/Velmor/Ostrel/sg/notify.cf", text); }
  void config(const std::string& text) { write("/Velmor/Ostrel/sg/config.cf", text); }
  std::string log() const { return read_file(host("/Velmor/Ostrel/sg/logfile")); }
  std::string recorded() const { return read_file(host("/Velmor/Ostrel/bin/record.out")); }
  size_t count(const std::string& piece) const { return lines_with(log(), piece).size(); }

  // heraldd with the arguments, to its end; its exit status. Its standard
  // error is in err().
  int heraldd(std::vector<std::string> args, int ms = 60000) {
    args.insert(args.begin(), test_bin("heraldd"));
    pid_t pid = programs_.start("heraldd", args);
    std::optional<int> status = programs_.wait_exit(pid, ms);
    return status ? *status : -1;
  }
  std::string err() const { return read_file(root_.path() + "/heraldd.err"); }

  const std::string& root() const { return root_.path(); }
  Programs& programs() { return programs_; }

 private:
  DriveRoot root_;
  // Ended after the programs.
  EmulationKernel kernel_;
  Programs programs_;
};

}  // namespace ostrel::testing
