// Restart checks: fork and limit levels, the causes of a due restart, a
// daemon that serves until its successor owns the sockets, and the drain
// that ends the process with status 0. The hand-over itself is replaced by
// a hook, and the clock is the test's; the end-to-end hand-over with a real
// successor is in tests/restartd.
//
// The restart state is process-wide, so each scenario runs in a child of its
// own (a death test) and reports a failed check on stderr with status 1.
#include "lib/daemon/restart.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/files/pipe.h"
#include "tests/support/child_check.h"
#include "tests/support/ctl_testutil.h"

namespace ostrel {
namespace {

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

std::atomic<int> hand_overs{0};
std::atomic<bool> release{true};
int counting_hand_over() {
  while (!release) ::usleep(1000);
  ++hand_overs;
  return 0;
}

// Waits (bounded) until the restart thread has run the hand-over n times
// and recorded the last one.
void await_hand_overs(int n) {
  for (int i = 0; i < 10000 && (hand_overs < n || csvr_daemon_handed_over() == 0); ++i) ::usleep(1000);
  REQUIRE_EQ(hand_overs.load(), n);
  REQUIRE_EQ(csvr_daemon_handed_over(), fake_now);
}

void start(const char* name) {
  csvr_daemon_set_clock(fake_clock);
  config_set_clock(fake_clock);  // the file change test's clock
  csvr_daemon_set_hand_over(counting_hand_over);
  char* argv[] = {const_cast<char*>(name), const_cast<char*>("7001"), nullptr};
  REQUIRE_EQ(csvr_daemon_init(2, argv), 0);
}

// Default levels: above 30 active connections a successor is started while
// this process keeps accepting; at 50 it stops accepting until one ends.
// The early successor shares the sockets until max_wait_time has passed;
// then this process drains and ends with status 0 after its last connection.
TEST(RestartCheckTest, ForkAndLimitLevelsThenDrain) {
  TempRoot root("restarttest");
  auto scenario = [&] {
        start("/opt/bin/restarttest.exe");
        csvr_daemon_count(30);
        REQUIRE_EQ(csvr_daemon_check(), 1);
        REQUIRE_EQ(csvr_daemon_successor_coming(), 0);  // no hand-over is on its way
        REQUIRE_EQ(hand_overs.load(), 0);
        csvr_daemon_count(1);
        REQUIRE_EQ(csvr_daemon_check(), 1);
        await_hand_overs(1);
        // Sharing the sockets with a successor for load, it still takes its
        // part of the new connections; stepped back, it leaves them.
        REQUIRE_EQ(csvr_daemon_leaving(), 0);
        csvr_daemon_step_back(true);
        REQUIRE_EQ(csvr_daemon_leaving(), 1);
        csvr_daemon_step_back(false);
        REQUIRE_EQ(csvr_daemon_room(), 19);
        csvr_daemon_count(19);
        REQUIRE_EQ(csvr_daemon_check(), 0);
        REQUIRE_EQ(csvr_daemon_room(), 0);
        csvr_daemon_count(-1);
        REQUIRE_EQ(csvr_daemon_check(), 1);
        fake_now += 7199;
        REQUIRE_EQ(csvr_daemon_check(), 1);
        REQUIRE_EQ(csvr_daemon_draining(), 0);
        fake_now += 1;
        REQUIRE_EQ(csvr_daemon_check(), -1);
        REQUIRE_EQ(csvr_daemon_draining(), 1);
        REQUIRE_EQ(csvr_daemon_leaving(), 1);
        REQUIRE_EQ(hand_overs.load(), 1);  // one successor only
        csvr_daemon_count(-48);
        REQUIRE_EQ(csvr_daemon_check(), -1);
        csvr_daemon_count(-1);
        csvr_daemon_check();  // the last connection has ended: exit 0
        fprintf(stderr, "still running\n");
        _exit(1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Loops that take places side by side stop at the limit level exactly,
// and a place given back (an accept that found none) leaves the count as
// it was.
TEST(RestartCheckTest, PlacesTakenSideBySideStopAtTheLimit) {
  TempRoot root("restarttest");
  auto scenario = [&] {
    start("/opt/bin/restarttest.exe");
    std::atomic<int> taken{0};
    std::vector<std::thread> loops;
    for (int t = 0; t < 4; ++t) {
      loops.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          if (csvr_daemon_take_room()) csvr_daemon_give_back();
          if (i % 20 == 0 && csvr_daemon_take_room()) ++taken;
        }
      });
    }
    for (auto& loop : loops) loop.join();
    REQUIRE_EQ(taken.load(), 50);
    REQUIRE_EQ(csvr_daemon_room(), 0);
    REQUIRE_EQ(csvr_daemon_take_room(), 0);
    csvr_daemon_count(-50);
    REQUIRE_EQ(csvr_daemon_room(), 50);
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// A successor's start over its predecessor's pipe: the listening socket
// that comes with the cookie takes the place of the predecessor's number;
// a pipe that ends without a cookie ends the successor with status 1 and
// its 401 line.
TEST(RestartCheckTest, SuccessorReadsItsCookieOrEndsWithStatusOne) {
  struct Row {
    const char* id;
    bool cookie;
    int status;
  };
  const Row rows[] = {{"cookie-with-socket", true, 0}, {"pipe-ends-without-cookie", false, 1}};
  for (const Row& r : rows) {
    TempRoot root("restarttest");
    std::string name = csvr_pipe_name("restarttest", static_cast<unsigned>(getpid()));
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   255, 1024, 1024, 30000, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << r.id;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    pid_t successor = fork();
    ASSERT_GE(successor, 0);
    if (successor == 0) {
      std::string arg = "-restart-pipe=" + name;
      char* argv[] = {const_cast<char*>("restarttest"), arg.data(), const_cast<char*>("7001"), nullptr};
      if (csvr_daemon_init(3, argv) != 1) _exit(5);
      int fd = -1, port = 0, type = 0;
      if (sscanf(csvr_daemon_listen_info(), "-listen-cookie=1,%d/%d/%d", &fd, &port, &type) != 3) _exit(6);
      struct stat st;
      _exit(fd != sock && port == 7001 && type == 1 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? 0 : 7);
    }
    if (!ConnectNamedPipe(pipe, nullptr)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED)) << r.id;
    }
    if (r.cookie) {
      // The predecessor's number for the socket (not one the successor has).
      std::string cookie = "-listen-cookie=1," + std::to_string(sock + 1000) + "/7001/1";
      DWORD written = 0;
      EXPECT_TRUE(pipe_write(pipe, cookie.c_str(), static_cast<DWORD>(cookie.size()), &written, &sock, 1)) << r.id;
    }
    CloseHandle(pipe);
    close(sock);
    int status = 0;
    ASSERT_EQ(waitpid(successor, &status, 0), successor);
    EXPECT_TRUE(WIFEXITED(status)) << r.id;
    EXPECT_EQ(WEXITSTATUS(status), r.status) << r.id;
    EXPECT_EQ(root.lines_with("401 Internal error: Failed to read from named pipe").size(), r.cookie ? 0u : 1u) << r.id;
  }
}

// A due daemon whose hand-over has not succeeded keeps accepting (within its
// limit); after the hand-over both accept for 10 seconds, then it drains.
TEST(RestartCheckTest, DueDaemonServesUntilHandedOver) {
  TempRoot root("restarttest", "restarttest.csvr.max_time = 60\nrestarttest.csvr.limit_level = 5\n");
  auto scenario = [&] {
        release = false;
        start("restarttest");
        csvr_daemon_count(2);
        fake_now += 59;
        REQUIRE_EQ(csvr_daemon_check(), 1);
        fake_now += 1;
        REQUIRE_EQ(csvr_daemon_check(), 1);  // due; the hand-over is under way
        fake_now += 1000;
        REQUIRE_EQ(csvr_daemon_check(), 1);
        csvr_daemon_count(3);
        REQUIRE_EQ(csvr_daemon_check(), 0);  // the limit still holds
        csvr_daemon_count(-3);
        REQUIRE_EQ(csvr_daemon_draining(), 0);
        release = true;
        await_hand_overs(1);
        fake_now += 9;
        REQUIRE_EQ(csvr_daemon_check(), 1);
        fake_now += 1;
        REQUIRE_EQ(csvr_daemon_check(), -1);
        csvr_daemon_count(-2);
        csvr_daemon_check();
        fprintf(stderr, "still running\n");
        _exit(1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// More connections than max_connections make the restart due.
TEST(RestartCheckTest, ConnectionCountMakesItDue) {
  TempRoot root("restarttest", "restarttest.csvr.max_connections = 5\n");
  auto scenario = [&] {
        start("restarttest");
        csvr_daemon_count(3);
        csvr_daemon_count(-3);
        csvr_daemon_count(2);
        REQUIRE_EQ(csvr_daemon_check(), 1);
        REQUIRE_EQ(csvr_daemon_successor_coming(), 0);  // no hand-over is on its way
        REQUIRE_EQ(hand_overs.load(), 0);
        csvr_daemon_count(1);  // 6 in all, 3 active
        REQUIRE_EQ(csvr_daemon_check(), 1);
        await_hand_overs(1);
        fake_now += 10;
        REQUIRE_EQ(csvr_daemon_check(), -1);
        _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// A watched file is tested at most every 15 seconds; a change makes the
// restart due at the next test.
TEST(RestartCheckTest, WatchedFileChangeMakesItDue) {
  TempRoot root("restarttest");
  root.write("/Velmor/Ostrel/sg/watched.cf", "one\n");
  auto scenario = [&] {
        start("restarttest");
        csvr_daemon_watch_file("/Velmor/Ostrel/sg/watched.cf");
        csvr_daemon_count(1);
        root.write("/Velmor/Ostrel/sg/watched.cf", "two lines\nnow\n");
        fake_now += 14;
        REQUIRE_EQ(csvr_daemon_check(), 1);
        REQUIRE_EQ(csvr_daemon_successor_coming(), 0);  // no hand-over is on its way
        REQUIRE_EQ(hand_overs.load(), 0);
        fake_now += 1;
        REQUIRE_EQ(csvr_daemon_check(), 1);
        await_hand_overs(1);
        _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Processes that join room NAME, the i-th at time t + i * step, each
// publishing what publish(i) says, and stay in it until `release` is
// closed; their pids in order. For a scenario's child: a failure ends it.
struct HeldMembers {
  std::vector<pid_t> pids;
  int release = -1;
};

template <typename Publish>
HeldMembers hold_room_members(const char* name, int64_t t, size_t count, Publish publish, int64_t step = 0) {
  int told[2], hold[2];
  if (pipe(told) != 0 || pipe(hold) != 0) _exit(2);
  HeldMembers members;
  for (size_t i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(hold[1]);
      if (!csvr_room_join(name, t + static_cast<int64_t>(i) * step)) _exit(3);
      publish(i);
      char c = 1;
      if (write(told[1], &c, 1) != 1) _exit(4);
      ssize_t n = read(hold[0], &c, 1);  // until the test lets it go
      (void)n;
      csvr_room_leave();
      _exit(0);
    }
    members.pids.push_back(pid);
    char c;
    REQUIRE_EQ(read(told[0], &c, 1), 1);
  }
  close(hold[0]);
  members.release = hold[1];
  return members;
}

// When an idle copy started for load ends: after the long wait whatever
// the others hold, after the short one only while the older processes have
// room for a process's worth; a short max_wait_time shortens both.
TEST(RestartCheckTest, IdleLoadCopyLeavesSoonerWhileEldersHaveRoom) {
  struct Row {
    const char* id;
    long idle, max_wait, elder_room, limit;
    bool leaves;
  };
  const Row rows[] = {
      {"busy-moment", 0, 7200, 500, 50, false},
      {"short-wait-not-over", 1, 7200, 500, 50, false},
      {"elders-have-room", 2, 7200, 50, 50, true},
      {"elders-short-of-a-process", 2, 7200, 49, 50, false},
      {"elders-full", 9, 7200, 0, 50, false},
      {"long-wait-over", 10, 7200, 0, 50, true},
      {"quarter-of-max-wait", 2, 8, 0, 50, true},
      {"quarter-below-short-wait", 1, 4, 50, 50, true},
      {"no-limit-told", 3, 7200, 0, 0, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(csvr_load_copy_leaves(r.idle, r.max_wait, r.elder_room, r.limit), r.leaves) << r.id;
}

// The room of the other processes that share the sockets: what those that
// accept have left below their limit, not this process's own, not one that
// drains or is full, and nothing of one that left or stopped beating.
TEST(RestartRoomTest, OthersRoomCountsLivingProcessesThatAccept) {
  TempRoot root("roomtest");
  auto scenario = [&] {
    const int64_t t = 1000000;
    struct Other {
      long active, limit;
      bool accepting;
    };
    // 20 places left; a full one; one that drains; one killed in its slot.
    const Other others[] = {{30, 50, true}, {50, 50, true}, {5, 50, false}, {1, 4, true}};
    HeldMembers held = hold_room_members("roomtest", t, 4, [&](size_t i) {
      csvr_room_publish_count(others[i].active);
      csvr_room_publish_state(others[i].active, others[i].limit, others[i].accepting, t);
    });
    const std::vector<pid_t>& pids = held.pids;
    REQUIRE_EQ(csvr_room_join("roomtest", t), 1);
    csvr_room_publish_state(10, 50, true, t);
    REQUIRE_EQ(csvr_room_elsewhere(t + 100), 20 + 3);
    kill(pids[3], SIGKILL);
    waitpid(pids[3], nullptr, 0);
    REQUIRE_EQ(csvr_room_elsewhere(t + 100), 23);  // its beat is still fresh
    REQUIRE_EQ(csvr_room_elsewhere(t + 2999), 23);
    REQUIRE_EQ(csvr_room_elsewhere(t + 3000), 0);  // every other beat is old now
    // The others leave their slots as they end.
    close(held.release);
    for (size_t i = 0; i < 3; ++i) waitpid(pids[i], nullptr, 0);
    REQUIRE_EQ(csvr_room_elsewhere(t + 100), 3);
    // A process that joins later is counted; the killed one stays out.
    pid_t late = fork();
    if (late == 0) {
      if (!csvr_room_join("roomtest", t + 5000)) _exit(3);
      csvr_room_publish_state(0, 50, true, t + 5000);
      _exit(0);  // no leave: its slot stays as it was told
    }
    waitpid(late, nullptr, 0);
    REQUIRE_EQ(csvr_room_elsewhere(t + 5000), 50);
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// The room of those whose first loop is on time: waiting for events, or in
// a turn younger than the late mark; not one in a turn older than that,
// nor one that holds back from new connections.
TEST(RestartRoomTest, OnTimeRoomLeavesOutLateAndHoldingLoops) {
  TempRoot root("roomturn");
  auto scenario = [&] {
    const int64_t t = 1000000;
    // Room 10, 20, 40 and 80: waiting, in a turn of 1 ms, in one of 9 ms,
    // holding back.
    const int64_t turns[] = {0, t - 1, t - 9, -1};
    HeldMembers held = hold_room_members("roomturn", t, 4, [&](size_t i) {
      csvr_room_publish_state(100 - (10L << i), 100, true, t);
      csvr_room_publish_turn(turns[i]);
    });
    REQUIRE_EQ(csvr_room_join("roomturn", t), 1);
    csvr_room_publish_state(0, 100, true, t);
    csvr_room_publish_turn(t - 50);  // its own lateness is no one else's room
    REQUIRE_EQ(csvr_room_on_time_elsewhere(t, 5), 10 + 20);
    REQUIRE_EQ(csvr_room_on_time_elsewhere(t, 10), 10 + 20 + 40);
    REQUIRE_EQ(csvr_room_on_time_elsewhere(t + 4, 5), 10);
    // The plain sum counts every one that accepts, late or not.
    REQUIRE_EQ(csvr_room_elsewhere(t), 10 + 20 + 40 + 80);
    close(held.release);
    for (pid_t pid : held.pids) waitpid(pid, nullptr, 0);
    REQUIRE_EQ(csvr_room_on_time_elsewhere(t, 5), 0);
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// The spare room of the older processes: only of those that joined before
// this one and were busy less than the mark asked for; not of one handing
// its sockets over, however early it joined, nor of one that holds back.
TEST(RestartRoomTest, OlderSpareRoomCountsEarlierIdleProcesses) {
  TempRoot root("roomspare");
  auto scenario = [&] {
    const int64_t t = 1000000, now = t + 50;
    // Joined at t, t+10, ..., t+40 with room 10, 20, 40, 80 and 160: idle;
    // idle but holding back; busy 0.6; idle but handing over; idle but
    // joined after this process.
    const int64_t turns[] = {0, -1, 0, 0, 0};
    const double busy[] = {0.1, 0.1, 0.6, 0.1, 0.1};
    HeldMembers held = hold_room_members(
        "roomspare", t, 5,
        [&](size_t i) {
          csvr_room_publish_state(200 - (10L << i), 200, true, now);
          csvr_room_publish_turn(turns[i]);
          csvr_room_publish_busy(busy[i]);
          if (i == 3) csvr_room_publish_leaving();
        },
        10);
    REQUIRE_EQ(csvr_room_join("roomspare", t + 35), 1);
    csvr_room_publish_state(0, 200, true, now);
    csvr_room_publish_busy(0);
    REQUIRE_EQ(csvr_room_older_spare(now, 0.5), 10);
    REQUIRE_EQ(csvr_room_older_spare(now, 0.7), 10 + 40);
    REQUIRE_EQ(csvr_room_older_spare(now, 0.6), 10);  // busy at the mark is not below it
    // The one handing over still takes connections until its successor
    // has the sockets.
    REQUIRE_EQ(csvr_room_on_time_elsewhere(now, 5), 10 + 40 + 80 + 160);
    close(held.release);
    for (pid_t pid : held.pids) waitpid(pid, nullptr, 0);
    REQUIRE_EQ(csvr_room_older_spare(now, 1), 0);
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel
