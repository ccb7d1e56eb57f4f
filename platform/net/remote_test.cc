// Remote entries: a registered routine started by token with its
// parameter, an unknown token refused, the sender reported, the socket in a
// directory closed to others.
#include "platform/net/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/process/exitcode.h"
#include "platform/process/fork.h"
#include "platform/process/hostsignals.h"
#include "platform/base/error.h"
#include "platform/base/procstat.h"
#include "platform/system/eventlog.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

std::atomic<uintptr_t> g_parameter{0};

DWORD entry(void* parameter) {
  g_parameter.store(reinterpret_cast<uintptr_t>(parameter));
  return 0;
}

TEST(RemoteTest, StartsTheRegisteredRoutineAndRefusesOtherTokens) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("remote", false));
  uint32_t token = RegisterRemoteEntry(entry);
  ASSERT_GT(token, 1u);
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  DWORD tid = 0;
  HANDLE h = CreateRemoteThread(process, nullptr, 0, token, reinterpret_cast<void*>(42), 0, &tid);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(testing::eventually([] { return g_parameter.load() == 42; }));
  // Any other number is no entry.
  EXPECT_EQ(CreateRemoteThread(process, nullptr, 0, token + 1, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Both requests are in the event log with their sender.
  std::vector<EventRecord> records;
  ASSERT_TRUE(eventlog_read(kRemoteEventSource, 0, &records));
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> accepted = {std::to_string(getpid()), std::to_string(getuid()), std::to_string(token)};
  EXPECT_EQ(records[0].event_id, kRemoteEventAccepted);
  EXPECT_EQ(records[0].strings, accepted);
  EXPECT_EQ(records[1].event_id, kRemoteEventRefused);
  EXPECT_EQ(records[1].type, "Warning");
  EXPECT_EQ(records[1].strings[2], std::to_string(token + 1));  // The directory is root's (the owner's) alone.
  struct stat st;
  ASSERT_EQ(stat(private_run_directory("remote").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  CloseHandle(process);
  CloseRemoteEntries();
  // Without a listener the target has no entries.
  EXPECT_EQ(CreateRemoteThread(GetCurrentProcess(), nullptr, 0, token, nullptr, 0, nullptr), nullptr);
}

// Runs body in a child process of its own (a listener and a host-signal
// thread are a process's), bounded in time; its exit status.
int in_child(int (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A request to a listener that starts its thread at the first request:
// 0 when it was served with its parameter.
int request(uint32_t token, uintptr_t parameter) {
  DWORD tid = 0;
  HANDLE h = CreateRemoteThread(GetCurrentProcess(), nullptr, 0, token, reinterpret_cast<void*>(parameter), 0, &tid);
  if (!h || tid == 0) return 2;
  CloseHandle(h);
  return testing::eventually([parameter] { return g_parameter.load() == parameter; }) ? 0 : 3;
}

// A file left under the name of this process's socket (a process of the
// same pid and start time before a restart of the host) is taken away: the
// listener starts and serves.
TEST(RemoteTest, AFileLeftUnderTheSocketsNameGivesWay) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("remote-stale", false));
  EXPECT_EQ(in_child([] {
              int pid = static_cast<int>(getpid());
              std::string path = private_run_directory("remote") + "/" + std::to_string(pid) + "-" +
                                 std::to_string(static_cast<unsigned long long>(process_start_time(pid)));
              FILE* left = fopen(path.c_str(), "w");
              if (!left) return 4;
              fclose(left);
              uint32_t token = RegisterRemoteEntry(entry);
              if (token <= 1) return 5;
              int served = request(token, 77);
              CloseRemoteEntries();
              return served;
            }),
            0);
}

// A listener whose thread waits for the first request serves it: one that
// comes once the host-signal thread has armed the socket wakes it, and one
// that came before that thread started waits in the socket and is served
// when it starts. A process that nobody asks starts no listening thread.
TEST(RemoteTest, ADeferredListenerServesEarlyAndLateRequests) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("remote-deferred", false));
  EXPECT_EQ(in_child([] {
              if (!host_signals_deliver(nullptr)) return 1;
              if (!testing::eventually([] { return host_signals_taker() != 0; })) return 1;
              int threads = process_thread_count();
              remote_entries_defer_listener();
              uint32_t token = RegisterRemoteEntry(entry);
              if (token <= 1) return 1;
              // No thread of its own yet.
              if (process_thread_count() != threads) return 4;
              return request(token, 42);
            }),
            0);
  EXPECT_EQ(in_child([] {
              remote_entries_defer_listener();
              uint32_t token = RegisterRemoteEntry(entry);
              if (token <= 1) return 1;
              std::atomic<int> served{-1};
              std::atomic<pid_t> sender_tid{0};
              std::thread sender([&] {
                sender_tid = static_cast<pid_t>(syscall(SYS_gettid));
                served = request(token, 43);
              });
              // The request waits in the socket: its sender waits for the
              // answer (recvfrom) before the host-signal thread starts.
              if (!testing::eventually([&sender_tid] {
                    std::string path = "/proc/self/task/" + std::to_string(sender_tid.load()) + "/syscall";
                    return sender_tid.load() != 0 && testing::read_file(path).rfind("45 ", 0) == 0;
                  }))
                return 5;
              if (!host_signals_deliver(nullptr)) return 1;
              sender.join();
              return served.load();
            }),
            0);
  // The child of a fork waits for its first request too, under its own
  // pid, and serves it once it starts its own host-signal thread.
  EXPECT_EQ(in_child([] {
              if (!host_signals_deliver(nullptr)) return 1;
              remote_entries_defer_listener();
              uint32_t token = RegisterRemoteEntry(entry);
              if (token <= 1) return 1;
              int pid = process_fork();
              if (pid < 0) return 1;
              if (pid > 0) {
                int status = 0;
                if (waitpid(pid, &status, 0) != pid) return 1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
              }
              if (process_thread_count() != 1) _exit(4);
              if (!host_signals_deliver(nullptr)) _exit(1);
              _exit(request(token, 44));
            }),
            0);
}

// The host-signal thread starting at the same time as a deferred socket is
// made, or after one was closed, leaves no request unserved: the socket is
// armed by one or the other, and a closed one by neither.
TEST(RemoteTest, AHostSignalThreadStartingBesideTheSocketsMakingOrEnd) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("remote-race", false));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(in_child([] {
                remote_entries_defer_listener();
                std::atomic<bool> started{false};
                std::thread starter([&started] { started = host_signals_deliver(nullptr); });
                uint32_t token = RegisterRemoteEntry(entry);
                starter.join();
                if (token <= 1 || !started) return 1;
                return request(token, 50);
              }),
              0);
  }
  EXPECT_EQ(in_child([] {
              remote_entries_defer_listener();
              if (RegisterRemoteEntry(entry) <= 1) return 1;
              CloseRemoteEntries();
              if (!host_signals_deliver(nullptr)) return 1;
              if (!testing::eventually([] { return host_signals_taker() != 0; })) return 1;
              uint32_t token = RegisterRemoteEntry(entry);
              if (token <= 1) return 1;
              return request(token, 51);
            }),
            0);
}

}  // namespace
}  // namespace ostrel
