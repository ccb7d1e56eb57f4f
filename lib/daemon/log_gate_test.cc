// The rotation gate between writers that take no mutex and a rotation.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/daemon/log.h"
#include "lib/daemon/log_internal.h"
#include "platform/process/fork.h"
#include "tests/support/drive_root.h"

extern char** environ;

namespace ostrel {
namespace {

class LogGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-loggate"));
    gate_ = log_gate_open();
    ASSERT_NE(gate_, nullptr);
  }
  void TearDown() override {
    log_gate_close(gate_);
    drive_.remove();
  }
  // The process id of a process that has ended and been reaped.
  static pid_t dead_pid() {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    waitpid(pid, nullptr, 0);
    return pid;
  }

  testing::DriveRoot drive_;
  LogGate* gate_ = nullptr;
};

// A rotation begun while a writer holds its slot returns only after the
// writer left it; while it is under way no writer gets a slot, and after it
// ended they do again.
TEST_F(LogGateTest, ARotationWaitsForTheWriterInItsSlotAndKeepsNewOnesOut) {
  uint32_t* slot = log_gate_enter(gate_);
  ASSERT_NE(slot, nullptr);
  std::atomic<bool> left{false};
  std::atomic<bool> raised{false};
  auto rotation = std::async(std::launch::async, [&] {
    LOG_ROTATION r{};
    raised = true;
    bool drained = log_rotation_begin(&r);
    bool writer_had_left = left.load();
    uint32_t* during = log_gate_enter(gate_);
    log_rotation_end(&r);
    return drained && writer_had_left && during == nullptr;
  });
  while (!raised) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  left = true;
  log_gate_leave(slot);
  ASSERT_EQ(rotation.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(rotation.get());
  uint32_t* after = log_gate_enter(gate_);
  EXPECT_NE(after, nullptr);
  log_gate_leave(after);
}

// A writer killed in its slot (here: a slot naming an ended process) does
// not hold rotations up: the rotation empties the slot and counts it as
// drained, which a wait that ran out would not.
TEST_F(LogGateTest, TheSlotOfADeadWriterIsEmptiedByTheRotation) {
  pid_t dead = dead_pid();
  ASSERT_GT(dead, 0);
  uint32_t* slot = log_gate_enter(gate_);
  ASSERT_NE(slot, nullptr);
  std::atomic_ref<uint32_t>(*slot).store(static_cast<uint32_t>(dead));
  LOG_ROTATION r{};
  EXPECT_TRUE(log_rotation_begin(&r));
  log_rotation_end(&r);
  EXPECT_EQ(std::atomic_ref<uint32_t>(*slot).load(), 0u);
}

// A rotator that dies holding the log-file mutex leaves the gate raised:
// writers take the mutex then, and the one that gets it lowers the gate.
TEST_F(LogGateTest, AGateLeftRaisedByADeadRotatorIsLoweredByTheNextMutexHolder) {
  int child = process_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LOG_ROTATION r{};
    log_rotation_begin(&r);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(log_gate_enter(gate_), nullptr);
  log_gate_clear_stale(gate_);
  uint32_t* slot = log_gate_enter(gate_);
  EXPECT_NE(slot, nullptr);
  log_gate_leave(slot);
}

}  // namespace
}  // namespace ostrel
