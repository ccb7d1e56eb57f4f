// fcntl and record locks of programs over the runtime. Pairs of programs
// lock one file between them; every scenario runs once with two runtime
// builds and once with two native builds (the oracle), and both must print
// the same lines. Then what only the runtime has: a holder killed outright,
// the edge cases of both lock routes, and the read that waits for another
// program's mandatory lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/filesec.h"
#include "platform/security/netapi.h"
#include "platform/security/security.h"
#include "tests/support/zan_fed_programs.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;

class LockTest : public testing::ZanFedProgramsFixture {
 protected:
  void SetUp() override {
    make_root("zanlock");
    root_ = drive_.path();
    start_keeper(1);
  }

  Lines run(const std::string& d, const std::string& program, const Lines& args, const Lines& env = {}) {
    int feed = -1;
    std::string out = d + "/run.out";
    pid_t pid = launch(d, program, args, out, &feed, env);
    EXPECT_EQ(finish(pid), 0) << program;
    return lines(out);
  }

  bool has_line(const std::string& path, const std::string& line) {
    Lines got = lines(path);
    return std::find(got.begin(), got.end(), line) != got.end();
  }

  void feed(int fd) { ASSERT_EQ(write(fd, "go\n", 3), 3); }

};

TEST_F(LockTest, DescriptorControlAsNative) {
  Lines zan = run(dir("flags-zan"), "zt_lock", {"flags", "f"});
  Lines native = run(dir("flags-native"), "zt_lock_native", {"flags", "f"});
  EXPECT_EQ(zan, native);
  EXPECT_EQ(native, (Lines{"append 0 nonblock 0 rdwr 1", "setfl 0", "append 1 nonblock 1 rdwr 1", "end 4",
                           "setfl off 0", "append 0 nonblock 0", "getfd 0", "setfd 0", "getfd 1", "setfd 0 0",
                           "getfd 0", "dupfd 5 gives 6 or more 1", "dup getfd 0", "dupfd closed -1 EBADF",
                           "getfl closed -1 EBADF", "bad command -1 EINVAL", "close dup 0"}));
}

// One scenario of two programs of one build (program is zt_lock or
// zt_lock_native): a holder that takes its locks and waits, and testers run
// against it. Its transcript: every line of every program, in order.
struct Scenario {
  const char* id;
  Lines holder;                // steps up to its "say ready"; then it waits
  std::vector<Lines> testers;  // run one after another while it holds
  Lines after;                 // the holder's steps once fed (ending in a wait)
  std::vector<Lines> late;     // run after those steps, when the holder said "done"
  Lines expected;
};

TEST_F(LockTest, LocksBetweenTwoProgramsAsNative) {
  const std::vector<Scenario> scenarios = {
      {"held",
       {"lock", "w", "0", "10"},
       {{"lock", "w", "0", "10", "get", "w", "5", "10", "get", "r", "20", "5", "lockf", "test", "10", "seek", "20",
         "lockf", "test", "10"}},
       {},
       {},
       {"lock w 0 10 0", "ready", "done", "open 0", "lock w 0 10 -1 refused", "get w 5 10: w 0 10 peer",
        "get r 20 5: u 20 5 none", "lockf test 10 -1 refused", "lockf test 10 0"}},
      {"readers",
       {"lock", "r", "0", "10"},
       {{"lock", "r", "0", "10", "lock", "w", "5", "1", "get", "r", "0", "10", "get", "w", "0", "10"}},
       {},
       {},
       {"lock r 0 10 0", "ready", "done", "open 0", "lock r 0 10 0", "lock w 5 1 -1 refused",
        "get r 0 10: u 0 10 none", "get w 0 10: r 0 10 peer"}},
      {"backwards",
       {"lock", "w", "10", "-5", "lock", "w", "2", "-5"},
       {{"get", "w", "0", "100", "get", "w", "4", "1", "get", "w", "10", "1", "get", "w", "9", "1"}},
       {},
       {},
       {"lock w 10 -5 0", "lock w 2 -5 -1 EINVAL", "ready", "done", "open 0", "get w 0 100: w 5 5 peer",
        "get w 4 1: u 4 1 none", "get w 10 1: u 10 1 none", "get w 9 1: w 5 5 peer"}},
      // A signal ends a wait for a held range.
      {"interrupted",
       {"lock", "w", "0", "10"},
       {{"alarm", "1", "lockw", "w", "5", "1", "lock", "w", "5", "1"}},
       {},
       {},
       {"lock w 0 10 0", "ready", "done", "open 0", "lockw w 5 1 -1 EINTR", "lock w 5 1 -1 refused"}},
      // Closing any other descriptor of the file ends the holder's locks.
      {"close-other",
       {"lock", "w", "0", "10"},
       {{"lock", "w", "0", "10"}},
       {"close-other"},
       {{"lock", "w", "0", "10"}},
       {"lock w 0 10 0", "ready", "close-other 0", "done", "open 0", "lock w 0 10 -1 refused", "open 0",
        "lock w 0 10 0"}},
      // A close before the holder's first lock ends nothing; one after it
      // ends the lock.
      {"close-before-lock",
       {"close-other", "lock", "w", "0", "10"},
       {{"lock", "w", "0", "10"}},
       {"close-other"},
       {{"lock", "w", "0", "10"}},
       {"close-other 0", "lock w 0 10 0", "ready", "close-other 0", "done", "open 0", "lock w 0 10 -1 refused",
        "open 0", "lock w 0 10 0"}},
      // A holder that unlocks a second after it is fed: the waiting tester
      // gets the range then.
      {"wait",
       {"lock", "w", "0", "10"},
       {},
       {"sleep", "1", "lock", "u", "0", "10"},
       {},
       {"lock w 0 10 0", "ready", "lock u 0 10 0", "done", "open 0", "lock w 0 10 -1 refused", "lockw w 0 10 0"}},
  };
  for (const char* program : {"zt_lock", "zt_lock_native"}) {
    for (const Scenario& s : scenarios) {
      std::string d = dir(std::string(s.id) + "-" + program);
      Lines holder_args{"open", "f"};
      holder_args.insert(holder_args.end(), s.holder.begin(), s.holder.end());
      for (const char* step : {"say", "ready", "wait"}) holder_args.push_back(step);
      holder_args.insert(holder_args.end(), s.after.begin(), s.after.end());
      for (const char* step : {"say", "done", "wait"}) holder_args.push_back(step);
      int holder_feed = -1;
      pid_t holder = launch(d, program, holder_args, d + "/holder.out", &holder_feed);
      ASSERT_GT(holder, 0);
      ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/holder.out", "ready"); })) << s.id;
      Lines transcript;
      auto tester = [&](const Lines& steps) {
        Lines args{"open", "f", "peer", std::to_string(holder)};
        args.insert(args.end(), steps.begin(), steps.end());
        Lines got = run(d, program, args);
        transcript.insert(transcript.end(), got.begin(), got.end());
      };
      for (const Lines& t : s.testers) tester(t);
      pid_t waiting = -1;
      int waiting_feed = -1;
      if (std::string(s.id) == "wait") {
        // The tester finds the range held, then waits for it.
        waiting = launch(d, program, {"open", "f", "lock", "w", "0", "10", "lockw", "w", "0", "10"},
                        d + "/waiting.out", &waiting_feed);
        ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/waiting.out", "lock w 0 10 -1 refused"); }));
      }
      feed(holder_feed);
      ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/holder.out", "done"); })) << s.id;
      for (const Lines& t : s.late) tester(t);
      if (waiting > 0) {
        EXPECT_EQ(finish(waiting), 0);
        Lines got = lines(d + "/waiting.out");
        transcript.insert(transcript.end(), got.begin(), got.end());
      }
      feed(holder_feed);
      EXPECT_EQ(finish(holder), 0);
      Lines all = lines(d + "/holder.out");
      all.erase(all.begin());  // its open
      // The holder's lines first, then the testers'.
      all.insert(all.end(), transcript.begin(), transcript.end());
      EXPECT_EQ(all, s.expected) << s.id << " " << program;
      // The holder's locks ended with it.
      EXPECT_EQ(run(d, program, {"open", "f", "lock", "w", "0", "100"}), (Lines{"open 0", "lock w 0 100 0"}))
          << s.id << " " << program;
    }
  }
}

// Each of two programs holds a range and then waits for the other's: one
// of them is refused with EDEADLK, and the other gets the range once that
// one ended.
TEST_F(LockTest, DeadlockRefusedAsNative) {
  for (const char* program : {"zt_lock", "zt_lock_native"}) {
    std::string d = dir(std::string("deadlock-") + program);
    int feed_a = -1, feed_b = -1;
    pid_t a = launch(d, program, {"open", "f", "lock", "w", "0", "10", "say", "ready", "wait", "lockw", "w", "10", "10"},
                    d + "/a.out", &feed_a);
    pid_t b = launch(d, program, {"open", "f", "lock", "w", "10", "10", "say", "ready", "wait", "lockw", "w", "0", "10"},
                    d + "/b.out", &feed_b);
    ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/a.out", "ready") && has_line(d + "/b.out", "ready"); }));
    feed(feed_a);
    feed(feed_b);
    EXPECT_EQ(finish(a), 0);
    EXPECT_EQ(finish(b), 0);
    Lines la = lines(d + "/a.out"), lb = lines(d + "/b.out");
    ASSERT_EQ(la.size(), 4u) << program;
    ASSERT_EQ(lb.size(), 4u) << program;
    bool a_refused = la[3] == "lockw w 10 10 -1 EDEADLK", b_refused = lb[3] == "lockw w 0 10 -1 EDEADLK";
    EXPECT_NE(a_refused, b_refused) << program << ": " << la[3] << " / " << lb[3];
    EXPECT_EQ(a_refused ? lb[3] : la[3], a_refused ? "lockw w 0 10 0" : "lockw w 10 10 0") << program;
  }
}

// A holder killed outright loses its locks through the kernel service.
TEST_F(LockTest, KilledHolderLosesItsLocks) {
  std::string d = dir("killed");
  int feed_holder = -1;
  pid_t holder = launch(d, "zt_lock", {"open", "f", "lock", "w", "0", "10", "say", "ready", "wait"}, d + "/holder.out",
                       &feed_holder);
  ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/holder.out", "ready"); }));
  EXPECT_EQ(run(d, "zt_lock", {"open", "f", "lock", "w", "0", "10"}), (Lines{"open 0", "lock w 0 10 -1 refused"}));
  kill(holder, SIGKILL);
  EXPECT_EQ(finish(holder), 128 + SIGKILL);
  EXPECT_TRUE(testing::eventually([&] {
    return run(d, "zt_lock", {"open", "f", "lock", "w", "0", "10"}) == Lines{"open 0", "lock w 0 10 0"};
  }, 20000, 50));
}

// A program's first lock call: in a fork child (its lock ends with it), by
// two threads at once, and a lock that the image before an exec took,
// which ends with the new image although that one never locks.
TEST_F(LockTest, FirstLockInAChildInThreadsAndAcrossExecAsNative) {
  mkdir((root_ + "/bin").c_str(), 0755);
  ASSERT_EQ(symlink(testing::test_bin("zt_lock").c_str(), (root_ + "/bin/zt_lock").c_str()), 0);
  for (std::string program : {"zt_lock", "zt_lock_native"}) {
    SCOPED_TRACE(program);
    std::string d = dir("first-" + program);
    EXPECT_EQ(run(d, program, {"open", "f", "fork-lock", "w", "0", "10", "lock", "w", "0", "10"}),
              (Lines{"open 0", "child lock 0", "child status 0", "lock w 0 10 0"}));

    const Lines free = {"open 0", "lock w 0 30 0"};
    int feed_holder = -1;
    pid_t holder = launch(d, program, {"open", "f", "threads-lock", "say", "ready", "wait"}, d + "/threads.out",
                          &feed_holder);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/threads.out", "ready"); }));
    EXPECT_EQ(lines(d + "/threads.out"), (Lines{"open 0", "threads 0 0", "ready"}));
    EXPECT_EQ(run(d, program, {"open", "f", "get", "w", "0", "10", "get", "w", "10", "20"}),
              (Lines{"open 0", "get w 0 10: w 0 10 other", "get w 10 20: w 20 10 other"}));
    feed(feed_holder);
    EXPECT_EQ(finish(holder), 0);
    EXPECT_EQ(run(d, program, {"open", "f", "lock", "w", "0", "30"}), free);

    std::string image = program == "zt_lock" ? "/bin/zt_lock" : testing::test_bin("zt_lock_native");
    holder = launch(d, program, {"open", "f", "lock", "w", "0", "30", "exec", image, "say", "ready", "wait"},
                    d + "/exec.out", &feed_holder);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/exec.out", "ready"); }));
    EXPECT_EQ(run(d, program, {"open", "f", "get", "w", "0", "10", "get", "w", "10", "10"}),
              (Lines{"open 0", "get w 0 10: w 0 30 other", "get w 10 10: w 0 30 other"}));
    feed(feed_holder);
    EXPECT_EQ(finish(holder), 0);
    EXPECT_EQ(run(d, program, {"open", "f", "lock", "w", "0", "30"}), free);
  }
}

// A program stopped by SIGTSTP while it takes and gives back locks without
// end is never stopped inside the lock tables: another program's locks go
// through every time.
TEST_F(LockTest, StoppedLockerDoesNotHoldTheTables) {
  std::string d = dir("stopped");
  int feed_spinner = -1;
  pid_t spinner = launch(d, "zt_lockrt", {"spin"}, d + "/spin.out", &feed_spinner);
  ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/spin.out", "ready"); }));
  int feed_stopper = -1;
  pid_t stopper =
      launch(d, "zt_lockrt", {"stopper", std::to_string(spinner), "20"}, d + "/stopper.out", &feed_stopper);
  bool ended = testing::eventually([&] { return !lines(d + "/stopper.out").empty(); }, 60000);
  if (!ended) kill(stopper, SIGKILL);
  kill(spinner, SIGKILL);
  finish(stopper);
  finish(spinner);
  EXPECT_EQ(lines(d + "/stopper.out"), (Lines{"through 20"}));
}

// Children keep ending while a program that works on locks is stopped: the
// kernel service's checks at each end (which wait for the lock tables'
// sections) are never held up by it.
TEST_F(LockTest, ChildrenEndWhileALockerIsStopped) {
  std::string d = dir("children");
  ASSERT_EQ(symlink(testing::test_bin("zt_lockrt").c_str(), (d + "/zt_lockrt").c_str()), 0);
  int feed_spinner = -1;
  pid_t spinner = launch(d, "zt_lockrt", {"spin"}, d + "/spin.out", &feed_spinner);
  ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/spin.out", "ready"); }));
  int feed = -1;
  // A few rounds suffice: the first stop that lands inside a section held
  // every child's end before; each round is a spawn, slow on a busy machine.
  pid_t spawner = launch(d, "zt_lockrt", {"stopspawn", std::to_string(spinner), "8"}, d + "/spawner.out", &feed);
  bool ended = testing::eventually([&] { return !lines(d + "/spawner.out").empty(); }, 60000);
  if (!ended) kill(spawner, SIGKILL);
  kill(spinner, SIGKILL);
  finish(spawner);
  finish(spinner);
  EXPECT_EQ(lines(d + "/spawner.out"), (Lines{"reaped 8"}));
}

// The edge cases of fcntl on the lock table's route and on the NT route
// (byte-range locks, which also keep other opens from reading).
TEST_F(LockTest, EdgeCasesOfBothRoutes) {
  const Lines common_head = {"getlk unlock -1 22", "pipe setlk -1 22", "pipe getlk -1 22", "bad type -1 22",
                             "bad whence -1 22", "null record -1 22", "read lock write-only -1 9",
                             "write lock read-only -1 9", "dupfd 1000 -1 9", "setfd 1 0 0", "getfd 1 0"};
  // Each row's name, then what it gives on the lock table's route and on the
  // NT route. On the NT route l_len is unsigned (10 back 5 reaches forward),
  // a start before the file is offset 0, and the caller sees its own locks.
  struct Row {
    const char* name;
    const char* table;
    const char* nt;
  };
  const Row rows[] = {
      {"10 -5", "0 0", "0 0"},
      {"read 4 other open", "1 0", "1 0"},
      {"read 5 other open", "1 0", "1 0"},
      {"unlock 5..9", "0 0", "0 0"},
      {"2 -5", "-1 22", "0 0"},
      {"start -5", "-1 22", "0 0"},
      {"read 0 other open", "1 0", "-1 26"},
      {"getlk own", "3 20 10", "2 20 10"},
      {"twice first", "0 0", "0 0"},
      {"twice second", "0 0", "0 0"},
      {"twice unlock", "0 0", "0 0"},
      {"read 40 other open", "1 0", "1 0"},
      {"beside", "0 0", "0 0"},
      {"read 60 other open", "1 0", "-1 26"},
      {"past the limit", "0 0", "0 0"},
      {"past the limit unlock", "0 0", "0 0"},
      {"start past the limit", "-1 22", "0 0"},
      {"lockf bad command", "-1 22", "-1 22"},
  };
  Lines table = common_head, nt = common_head;
  for (const Row& row : rows) {
    table.push_back(std::string(row.name) + " " + row.table);
    nt.push_back(std::string(row.name) + " " + row.nt);
  }
  EXPECT_EQ(run(dir("rows-table"), "zt_lockrt", {"rows", "0"}), table);
  EXPECT_EQ(run(dir("rows-nt"), "zt_lockrt", {"rows", "1"}), nt);
}

// A file marked for mandatory locking (its access list names the locking
// group): a holder's lock is also a byte-range lock, so another program's
// read fails with ETXTBSY, or, with ZAN_NT_LOCKING_BUG_FIXED set, waits for
// the holder's lock through the lock table and then reads.
TEST_F(LockTest, ReadWaitsForAMandatoryLock) {
  std::string d = dir("mandatory");
  std::ofstream(d + "/f") << "abcdef";
  std::u16string name = u"ZR_S_ISLCK";
  LOCALGROUP_INFO_0 info = {name.data()};
  // The group may be there already.
  NET_API_STATUS added = NetLocalGroupAdd(nullptr, 0, reinterpret_cast<BYTE*>(&info), nullptr);
  ASSERT_TRUE(added == NERR_Success || added == ERROR_ALIAS_EXISTS) << added;
  std::vector<BYTE> mark(68);
  DWORD size = static_cast<DWORD>(mark.size());
  char domain[64];
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameA(nullptr, "ZR_S_ISLCK", mark.data(), &size, domain, &domain_size, &use));
  const std::vector<BYTE> world = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  FileSecurity parts;
  parts.owner = file_owner_sid(geteuid());
  parts.group = file_group_sid(getegid());
  parts.dacl_present = true;
  parts.dacl.resize(256);
  auto* acl = reinterpret_cast<ACL*>(parts.dacl.data());
  InitializeAcl(acl, 256, ACL_REVISION);
  AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, const_cast<BYTE*>(world.data()));
  AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, mark.data());
  std::vector<BYTE> sd(file_security_layout(parts, 7, nullptr, 0));
  file_security_layout(parts, 7, sd.data(), static_cast<DWORD>(sd.size()));
  ASSERT_TRUE(SetFileSecurityA("\\mandatory\\f", DACL_SECURITY_INFORMATION, sd.data()));

  int holder_feed = -1;
  pid_t holder = launch(d, "zt_lock", {"open", "f", "lock", "w", "0", "10", "say", "ready", "wait", "sleep", "1",
                                      "lock", "u", "0", "10", "wait"},
                       d + "/holder.out", &holder_feed);
  ASSERT_TRUE(testing::eventually([&] { return has_line(d + "/holder.out", "ready"); }));
  EXPECT_EQ(run(d, "zt_fdrt", {"locked", "f"}), (Lines{"read -1 26 []"}));
  int reader_feed = -1;
  pid_t reader = launch(d, "zt_fdrt", {"locked", "f"}, d + "/reader.out", &reader_feed, {"ZAN_NT_LOCKING_BUG_FIXED=1"});
  feed(holder_feed);
  EXPECT_EQ(finish(reader), 0);
  EXPECT_EQ(lines(d + "/reader.out"), (Lines{"read 3 0 [abc]"}));
  EXPECT_TRUE(has_line(d + "/holder.out", "lock u 0 10 0"));
  feed(holder_feed);
  EXPECT_EQ(finish(holder), 0);
}

}  // namespace
}  // namespace ostrel::zan
