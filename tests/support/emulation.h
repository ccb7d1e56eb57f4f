// Test support for the end-to-end tests that run once more against the
// emulation build (ctest label "emulation"): OSTREL_EMULATION_BIN names the
// directory of the programs built over the runtime, which test_bin prefers
// (run_input.h), and each drive root such a test runs them in has the
// kernel service zankeeper serving while they run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "emulation/kernel/zk_interface.h"
#include "platform/base/paths.h"
#include "platform/process/thread.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/run_input.h"

namespace ostrel::testing {

// True when the test runs against the emulation build.
inline bool emulation_build() {
  const char* dir = getenv("OSTREL_EMULATION_BIN");
  return dir && *dir;
}

// zankeeper in one drive root, for as long as the object lives.
class EmulationKernel {
 public:
  EmulationKernel() = default;
  EmulationKernel(const EmulationKernel&) = delete;
  EmulationKernel& operator=(const EmulationKernel&) = delete;
  ~EmulationKernel() { stop(); }

  // Installs and starts zankeeper in root when the test runs against the
  // emulation build (else does nothing) and waits until it serves; a
  // failure says why, with what the service wrote.
  ::testing::AssertionResult start(const std::string& root) {
    if (!emulation_build()) return ::testing::AssertionSuccess();
    root_ = root;
    // The stand-in programs are shell scripts, whose first line the runtime
    // resolves on its drive: the drive has the host's shell.
    std::error_code ec;
    std::filesystem::create_directories(root + "/bin", ec);
    if (!std::filesystem::exists(root + "/bin/sh")) std::filesystem::create_symlink("/bin/sh", root + "/bin/sh", ec);
    if (ec) return ::testing::AssertionFailure() << "cannot give " << root << " a shell: " << ec.message();
    std::string keeper = test_bin_native("zankeeper");
    if (access(keeper.c_str(), X_OK) != 0)
      return ::testing::AssertionFailure() << "the kernel service " << keeper << " is not built";
    // The service's installation in the root (its registry key with the
    // default limits), as the controller makes it before a start.
    pid_t install = spawn_in_root(root, {keeper, "install"}, root + "/zankeeper.out", root + "/zankeeper.out");
    int status = -1;
    if (install <= 0 || waitpid(install, &status, 0) != install || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return ::testing::AssertionFailure() << "\"zankeeper install\" failed in " << root << ": "
                                           << read_file(root + "/zankeeper.out");
    pid_ = spawn_in_root(root, {keeper}, root + "/zankeeper.out", root + "/zankeeper.out");
    if (pid_ <= 0) return ::testing::AssertionFailure() << "cannot start " << keeper;
    bool serving = in_root([&] {
      return eventually([&] {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return zan::KernelDeregisterProcess(GetCurrentProcessId()) == RPC_S_OK;
      }, 20000, 20);
    });
    if (!serving || pid_ < 0) {
      std::string said = read_file(root + "/zankeeper.out");
      stop();
      return ::testing::AssertionFailure() << "the kernel service zankeeper "
                                           << (serving ? "ended at its start" : "did not serve within 20 s")
                                           << " in " << root << ": " << said;
    }
    return ::testing::AssertionSuccess();
  }

  // Asks the service to end and waits for it (SIGKILL after 5 s).
  void stop() {
    if (pid_ <= 0) return;
    in_root([] { return zan::KernelShutdown() == RPC_S_OK; });
    if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000, 10)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  // The host build's program of the name (the kernel service is one).
  static std::string test_bin_native(const char* name) {
    const char* dir = getenv("OSTREL_BIN");
    return std::string(dir ? dir : ".") + "/" + name;
  }

  // Runs f with this process's drive root at the service's root: the
  // service's endpoint is found under the caller's root.
  template <typename F>
  bool in_root(F f) {
    const char* before = getenv("OSTREL_ROOT");
    std::string saved = before ? before : "";
    setenv("OSTREL_ROOT", root_.c_str(), 1);
    drive_root_reset();
    bool result = f();
    if (before) {
      setenv("OSTREL_ROOT", saved.c_str(), 1);
    } else {
      unsetenv("OSTREL_ROOT");
    }
    drive_root_reset();
    return result;
  }

  std::string root_;
  pid_t pid_ = -1;
};

}  // namespace ostrel::testing
