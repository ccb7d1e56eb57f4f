// System V IPC of emulated programs: the same program built with zancc and
// natively, the zancc build under a drive root with the kernel service, the
// native build in an IPC namespace of the test's own; the native build is
// the oracle. Then what only the runtime has: its information calls, its
// limits and checks, zanipc's view of a queue, and the kernel service's
// part in a segment's end.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "tests/support/task_state.h"
#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

using Lines = std::vector<std::string>;
// A program run as uid in a case across users, and the lines it must say.
struct Step {
  uid_t uid;
  std::vector<std::string> command;
  Lines said;
};

bool g_own_ipc_namespace = false;

class ZanIpcTest : public testing::ZanRuntimeFixture {
 protected:
  static void SetUpTestSuite() { g_own_ipc_namespace = unshare(CLONE_NEWIPC) == 0; }

  void SetUp() override {
    make_root("zanipc");
    std::ofstream(drive_.path() + "/keyfile") << "key\n";
    start_keeper();
  }
  // Blocked programs and the service are stopped together (the service by
  // its signal, so there is none left to ask to end).
  void TearDown() override {
    programs_.stop_all(2000);
    keeper_ = -1;
  }

  // The builds to compare: the zancc one always, the native one when the
  // test has an IPC namespace of its own.
  std::vector<bool> builds() {
    if (g_own_ipc_namespace) return {false, true};
    return {false};
  }
  // The program of a build and the key file as that build names it.
  std::vector<std::string> ipc(bool native, const std::string& command) {
    return {native ? "zt_ipc_native" : "zt_ipc", command, native ? drive_.path() + "/keyfile" : "/keyfile"};
  }
  // What the program wrote, once it ended (its status in *status).
  Lines run(const std::string& name, std::vector<std::string> args, int* status = nullptr) {
    testing::ProgramResult r = ZanRuntimeFixture::run(name, std::move(args));
    if (status) *status = r.status;
    return r.out;
  }
  // Blocked: the program said it waits and its thread sleeps.
  bool sleeping_after(pid_t pid, const std::string& name, const std::string& said) {
    return testing::eventually([&] {
      Lines l = out(name);
      return !l.empty() && l.back() == said && testing::process_state(pid) == 'S';
    });
  }
};

// A queue made by ftok's key: types received out of order, an empty type
// without waiting, a short buffer, the cut text and the count left; a
// waiting receiver woken by a send, and by the queue's removal.
TEST_F(ZanIpcTest, QueuesAcrossProcesses) {
  const Lines received = {"recv -5 type 3 three-a", "recv 7 type 7 seven", "recv 0 type 5 five", "recv 9 ENOMSG",
                          "recv 3 E2BIG",           "left 1 bytes 7",      "recv 3 type 3 thr",  "left 0 bytes 0"};
  for (bool native : builds()) {
    SCOPED_TRACE(native ? "native" : "zancc");
    std::string b = native ? "n" : "z";
    EXPECT_EQ(run(b + "send", ipc(native, "msgsend")), Lines{"sent 4"});
    EXPECT_EQ(run(b + "recv", ipc(native, "msgrecv")), received);

    pid_t waiter = start(b + "wait", ipc(native, "msgwait"));
    ASSERT_TRUE(sleeping_after(waiter, b + "wait", "waiting"));
    EXPECT_EQ(run(b + "post", ipc(native, "msgpost")), Lines{"posted"});
    EXPECT_EQ(programs_.wait_exit(waiter, 20000), 0);
    EXPECT_EQ(out(b + "wait"), (Lines{"waiting", "recv 0 type 1 wake"}));

    waiter = start(b + "wait2", ipc(native, "msgwait"));
    ASSERT_TRUE(sleeping_after(waiter, b + "wait2", "waiting"));
    EXPECT_EQ(run(b + "rm", ipc(native, "msgrm")), Lines{"removed"});
    EXPECT_EQ(programs_.wait_exit(waiter, 20000), 0);
    EXPECT_EQ(out(b + "wait2"), (Lines{"waiting", "recv 0 EIDRM"}));
    run(b + "rm2", ipc(native, "msgrm"));
  }
}

// SETVAL, GETVAL, GETALL, a decrement that would wait, a waiter counted by
// GETNCNT and woken by an increment, and a SEM_UNDO change taken back when
// its program ends.
TEST_F(ZanIpcTest, Semaphores) {
  for (bool native : builds()) {
    SCOPED_TRACE(native ? "native" : "zancc");
    std::string b = native ? "n" : "z";
    EXPECT_EQ(run(b + "make", ipc(native, "semmake")), (Lines{"getval 3", "getall 3 0", "nowait EAGAIN"}));
    EXPECT_EQ(run(b + "undo", ipc(native, "semundo")), Lines{"raised 5"});
    EXPECT_EQ(run(b + "after", ipc(native, "semget0")), Lines{"value 3 waiting 0"});

    pid_t waiter = start(b + "wait", ipc(native, "semwait"));
    ASSERT_TRUE(sleeping_after(waiter, b + "wait", "waiting"));
    EXPECT_TRUE(testing::eventually(
        [&] { return run(b + "count", ipc(native, "semget0")) == Lines{"value 3 waiting 1"}; }, 20000, 50));
    EXPECT_EQ(run(b + "post", ipc(native, "sempost")), Lines{"posted"});
    EXPECT_EQ(programs_.wait_exit(waiter, 20000), 0);
    EXPECT_EQ(out(b + "wait"), (Lines{"waiting", "woke"}));
    EXPECT_EQ(run(b + "rm", ipc(native, "semrm")), Lines{"removed"});
  }
}

// A program's first use of the semaphores: in a fork child of a parent that
// never used them (the child's adjustment taken back at its end, the
// parent's first use after it), by two threads at once, in a program killed
// afterwards (the kernel service takes its adjustment back); and an image
// that exec made and that never uses them ends cleanly, taking back the
// adjustment of the image before it.
TEST_F(ZanIpcTest, SemaphoresFirstUsed) {
  const Lines back = {"value 3 waiting 0"};
  for (bool native : builds()) {
    SCOPED_TRACE(native ? "native" : "zancc");
    std::string b = native ? "n" : "z";
    ASSERT_EQ(run(b + "make", ipc(native, "semmake")), (Lines{"getval 3", "getall 3 0", "nowait EAGAIN"}));
    EXPECT_EQ(run(b + "fork", ipc(native, "semfork")), (Lines{"child raised 5", "child status 0 value 3"}));
    EXPECT_EQ(run(b + "threads", ipc(native, "semthreads")), Lines{"threads 0 0 value 5"});
    EXPECT_EQ(run(b + "after-threads", ipc(native, "semget0")), back);

    pid_t holder = start(b + "hold", ipc(native, "semhold"));
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(testing::eventually([&] { return out(b + "hold") == Lines{"raised 5"}; }));
    kill(holder, SIGKILL);
    programs_.wait_exit(holder, 5000);
    EXPECT_TRUE(testing::eventually(
        [&] { return run(b + "after-kill", ipc(native, "semget0")) == back; }, 20000, 50));

    // The adjustment outlives the exec and is taken back at the end of the
    // new image, which never uses the semaphores. The runtime build's new
    // image is /bin/zt_ipc of the drive root.
    std::vector<std::string> exec_args = ipc(native, "semexec");
    if (native) {
      exec_args.push_back(testing::test_bin("zt_ipc_native"));
    } else {
      mkdir((drive_.path() + "/bin").c_str(), 0755);
      ASSERT_EQ(symlink(testing::test_bin("zt_ipc").c_str(), (drive_.path() + "/bin/zt_ipc").c_str()), 0);
    }
    int status = -1;
    EXPECT_EQ(run(b + "exec", exec_args, &status), (Lines{"raised 5", "none"}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run(b + "after-exec", ipc(native, "semget0")), back);
    EXPECT_EQ(run(b + "rm", ipc(native, "semrm")), Lines{"removed"});
  }
}

// A segment outlives its maker; a second program attaches it by key and
// reads it; the sizes of shmget; removal while attached and a new segment
// of the key beside the old view; attachments counted from another
// program, also after a holder was killed.
TEST_F(ZanIpcTest, Segments) {
  const Lines read = {"read kept after its maker attached 1",
                      "larger EINVAL",
                      "size0 same 1",
                      "create0 EINVAL",
                      "new differs 1 empty 1 old kept after its maker",
                      "old kept kept after its maker",
                      "shmdt again EINVAL",
                      "done"};
  for (bool native : builds()) {
    SCOPED_TRACE(native ? "native" : "zancc");
    std::string b = native ? "n" : "z";
    EXPECT_EQ(run(b + "make", ipc(native, "shmmake")), Lines{"made"});
    EXPECT_EQ(run(b + "read", ipc(native, "shmread")), read);

    EXPECT_EQ(run(b + "make2", ipc(native, "shmmake")), Lines{"made"});
    pid_t one = start(b + "hold1", ipc(native, "shmhold"));
    pid_t two = start(b + "hold2", ipc(native, "shmhold"));
    ASSERT_TRUE(testing::eventually([&] { return out(b + "hold1") == Lines{"attached"}; }));
    ASSERT_TRUE(testing::eventually([&] { return out(b + "hold2") == Lines{"attached"}; }));
    EXPECT_EQ(run(b + "stat2", ipc(native, "shmstat")), Lines{"attached 2"});
    kill(one, SIGKILL);
    programs_.wait_exit(one, 5000);
    EXPECT_TRUE(testing::eventually(
        [&] { return run(b + "stat1", ipc(native, "shmstat")) == Lines{"attached 1"}; }, 20000, 50));
    kill(two, SIGKILL);
    programs_.wait_exit(two, 5000);
    EXPECT_EQ(run(b + "rm", ipc(native, "shmrm")), Lines{"removed"});
  }
}

// A handled signal ends a wait for a message or a semaphore with EINTR;
// the interrupted waiter is no longer counted.
TEST_F(ZanIpcTest, WaitsEndedBySignals) {
  for (bool native : builds()) {
    SCOPED_TRACE(native ? "native" : "zancc");
    EXPECT_EQ(run(native ? "n" : "z", ipc(native, "interrupted")),
              (Lines{"recv 0 EINTR", "semop EINTR", "alarms 2 waiting 0"}));
  }
}

// The calls pass the caller's current ids: after a drop to another user,
// the owner's queue, set and segment (0600) are refused.
TEST_F(ZanIpcTest, CurrentIdsAfterADrop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  for (bool native : builds()) {
    SCOPED_TRACE(native ? "native" : "zancc");
    std::string b = native ? "n" : "z";
    run(b + "q", ipc(native, "msgsend"));
    run(b + "s", ipc(native, "semmake"));
    run(b + "m", ipc(native, "shmmake"));
    std::vector<std::string> args = ipc(native, "dropped");
    args.push_back("nobody");
    EXPECT_EQ(run(b + "dropped", args), (Lines{"msgrcv EACCES", "getval EACCES", "shmat EACCES"}));
    run(b + "qrm", ipc(native, "msgrm"));
    run(b + "srm", ipc(native, "semrm"));
    run(b + "mrm", ipc(native, "shmrm"));
  }
}

// The information calls: the caller name, the default limits, a free slot.
TEST_F(ZanIpcTest, InformationCalls) {
  EXPECT_EQ(run("info", {"zt_ipcrt", "info"}),
            (Lines{"semmni 10", "lower -1 errno 13", "named 10 msgmni 50", "free slot -1 errno 22",
                   "shm other -1 errno 13"}));
}

// ftok: stat's error for a missing path, one key for two names of a file,
// the id added to the file's number.
TEST_F(ZanIpcTest, Ftok) {
  ASSERT_EQ(link((drive_.path() + "/keyfile").c_str(), (drive_.path() + "/other").c_str()), 0);
  EXPECT_EQ(run("ftok", {"zt_ipcrt", "ftok", "/keyfile", "/other"}),
            (Lines{"missing -1 errno 2", "same 1", "step 1"}));
}

// A removed identifier cannot be attached; a process has 32 attachments;
// a message whose last byte cannot be read is refused before any table is
// touched; the queue a program made is the one zanipc lists.
TEST_F(ZanIpcTest, LimitsAndChecks) {
  EXPECT_EQ(run("limits", {"zt_ipcrt", "shmlimits"}),
            (Lines{"removed 1 errno 22", "attached 32 errno 24", "nattch 32"}));
  EXPECT_EQ(run("fault", {"zt_ipcrt", "msgfault"}),
            (Lines{"send -1 errno 14", "qnum 0 lspid 0", "fits 0"}));
  Lines made = run("msg", {"zt_ipcrt", "msgmake", "/keyfile"});
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made[0].rfind("id ", 0), 0u);
  Lines listed = run("list", {"zanipc", "msgstat", made[0].substr(3)});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rfind("ok qnum=1 cbytes=6 ", 0), 0u) << listed[0];
  EXPECT_NE(listed[0].find(" mode=640"), std::string::npos) << listed[0];
}

// A removed segment's section goes with its last detach: by the program's
// own shmdt, and by the kernel service's clean-up after a holder was
// killed.
TEST_F(ZanIpcTest, RemovedSegmentIsFreed) {
  auto section_exists = [](const std::string& key) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, ("Zanshm" + key).c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
  };
  Lines gone = run("gone", {"zt_ipcrt", "shmgone", "/keyfile"});
  ASSERT_EQ(gone.size(), 2u);
  ASSERT_EQ(gone[0].rfind("key ", 0), 0u);
  EXPECT_EQ(gone[1], "detached");
  EXPECT_TRUE(testing::eventually([&] { return !section_exists(gone[0].substr(4)); }, 5000));

  EXPECT_EQ(run("make", ipc(false, "shmmake")), Lines{"made"});
  pid_t holder = start("hold", ipc(false, "shmhold"));
  ASSERT_TRUE(testing::eventually([&] { return out("hold") == Lines{"attached"}; }));
  EXPECT_EQ(run("rm", ipc(false, "shmrm")), Lines{"removed"});
  // The key of zt_ipc's segments is the key file's with 'I'.
  Lines key = run("key", {"zt_ipcrt", "shmgone", "/keyfile"});
  ASSERT_FALSE(key.empty());
  std::string segment_key = std::to_string(std::stoi(key[0].substr(4)) - 'G' + 'I');
  EXPECT_TRUE(section_exists(segment_key));
  kill(holder, SIGKILL);
  programs_.wait_exit(holder, 5000);
  EXPECT_TRUE(testing::eventually([&] { return !section_exists(segment_key); }, 10000));
}

// Who may remove a segment or give it to another user is decided by the
// service that holds its section, from its own records: the creator, the
// owner an IPC_SET from one of them (or root) gave it to, or root. A user
// the segment was given to removes it, and it ends with its last
// attachment; a user it was not given to is refused, also after writing
// itself in as owner into the shared table (as any program that maps the
// table can): that segment stays, text and all. Root makes each segment
// and holds it attached; each row: programs of root or nobody and what each
// says ("forge": nobody's zanipc writes nobody in as the owner).
TEST_F(ZanIpcTest, SegmentOwnerAsTheServiceWasTold) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as another user";
  ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
  constexpr uid_t kRoot = 0, kNobody = 65534;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"given", {{kRoot, {"shmgive", "nobody"}, {"given"}}, {kNobody, {"shmrm"}, {"removed"}}}, true},
      {"not-given",
       {{kNobody, {"shmgive", "nobody"}, {"shmgive EPERM"}}, {kNobody, {"shmrm"}, {"shmrm EPERM"}}},
       false},
      {"forged-owner",
       {{kNobody, {"forge"}, {"ok"}},
        {kNobody, {"shmgive", "root"}, {"shmgive EPERM"}},
        {kNobody, {"shmrm"}, {"shmrm EPERM"}}},
       false},
      {"given-back-then-forged",
       {{kRoot, {"shmgive", "nobody"}, {"given"}},
        {kNobody, {"shmgive", "root"}, {"given"}},
        {kNobody, {"forge"}, {"ok"}},
        {kNobody, {"shmrm"}, {"shmrm EPERM"}}},
       false},
  };
  // A program as uid: root's as it is, nobody's by setpriv.
  auto as = [](uid_t uid, std::vector<std::string> args) {
    if (uid != kRoot)
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(uid), "--clear-groups"});
    return args;
  };
  auto section_exists = [](const std::string& key) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, ("Zanshm" + key).c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
  };
  const std::string zt_ipc = testing::test_bin("zt_ipc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = c.name, path = "/" + n;
    std::ofstream(drive_.path() + path) << n << "\n";
    ASSERT_EQ(run(n + "-make", {zt_ipc, "shmmake", path}), Lines{"made"});
    pid_t holder = start(n + "-hold", {zt_ipc, "shmhold", path});
    ASSERT_TRUE(testing::eventually([&] { return out(n + "-hold") == Lines{"attached"}; }));
    Lines seen = run(n + "-id", as(kNobody, {zt_ipc, "shmid", path}));
    ASSERT_EQ(seen.size(), 1u);
    std::istringstream words(seen[0]);
    std::string id, uid, key, word;
    words >> word >> id >> word >> uid >> word >> key;
    ASSERT_FALSE(key.empty()) << seen[0];
    int k = 0;
    for (const Step& step : c.steps) {
      std::string name = n + "-" + std::to_string(k++);
      std::vector<std::string> args = {testing::test_bin("zanipc"), "shmowner", id, uid};
      if (step.command[0] != "forge") {
        args = {zt_ipc, step.command[0], path};
        args.insert(args.end(), step.command.begin() + 1, step.command.end());
      }
      EXPECT_EQ(run(name, as(step.uid, args)), step.said) << name;
    }
    // Removed or not, the section lasts while it is attached.
    EXPECT_TRUE(section_exists(key));
    kill(holder, SIGKILL);
    programs_.wait_exit(holder, 5000);
    if (c.ends)
      EXPECT_TRUE(testing::eventually([&] { return !section_exists(key); }, 10000));
    else
      EXPECT_EQ(run(n + "-after", {zt_ipc, "shmtext", path}), Lines{"text kept after its maker"});
  }
}

// A segment that a user other than the drive root's owner makes lives in
// no table the service reaches: the service keeps its memory itself, and
// hands it out by the creator, owner, group and bits it was told, not by
// the shared table. Nobody makes each segment and then holds it attached
// (a second program of its user, after the maker ended); each row: programs
// of root, nobody or a third user and what each says ("forge": that user's
// zanipc writes it in as the owner). The last row of each removes it, and
// its memory ends with the holder.
TEST_F(ZanIpcTest, AnotherUsersOwnSegment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other users";
  ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
  constexpr uid_t kRoot = 0, kNobody = 65534, kThird = 1;
  const Lines text = {"text kept after its maker"};
  struct Case {
    const char* name;
    const char* mode;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"private",
       "0600",
       {{kNobody, {"shmtext"}, text},
        {kThird, {"shmtext"}, {"shmat EACCES"}},
        {kThird, {"forge"}, {"ok"}},
        {kThird, {"shmhold"}, {"shmat EACCES"}},
        {kThird, {"shmrm"}, {"shmrm EPERM"}},
        {kNobody, {"shmfork"}, {"child", "child status 0 text written by the child"}},
        {kNobody, {"shmrm"}, {"removed"}}}},
      {"readable",
       "0644",
       {{kThird, {"shmtext"}, text}, {kThird, {"shmhold"}, {"shmat EACCES"}}, {kNobody, {"shmrm"}, {"removed"}}}},
      {"given-to-root",
       "0600",
       {{kNobody, {"shmgive", "root"}, {"given"}},
        {kRoot, {"shmtext"}, text},
        {kThird, {"shmtext"}, {"shmat EACCES"}},
        {kNobody, {"shmrm"}, {"removed"}}}},
  };
  auto as = [](uid_t uid, std::vector<std::string> args) {
    if (uid != kRoot)
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(uid), "--clear-groups"});
    return args;
  };
  // The memory files the service keeps open.
  auto kept_memory = [&] {
    int count = 0;
    std::string dir = "/proc/" + std::to_string(keeper_) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
      char target[256];
      ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).find("memfd:") != std::string::npos) ++count;
    }
    return count;
  };
  const std::string zt_ipc = testing::test_bin("zt_ipc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = c.name, path = "/" + n;
    std::ofstream(drive_.path() + path) << n << "\n";
    int before = kept_memory();
    ASSERT_EQ(run(n + "-make", as(kNobody, {zt_ipc, "shmmake", path, c.mode})), Lines{"made"});
    EXPECT_EQ(kept_memory(), before + 1);
    pid_t holder = start(n + "-hold", as(kNobody, {zt_ipc, "shmhold", path}));
    ASSERT_TRUE(testing::eventually([&] { return out(n + "-hold") == Lines{"attached"}; }));
    int k = 0;
    for (const Step& step : c.steps) {
      std::string name = n + "-" + std::to_string(k++);
      std::vector<std::string> args = {zt_ipc, step.command[0], path};
      args.insert(args.end(), step.command.begin() + 1, step.command.end());
      if (step.command[0] == "forge") {
        Lines seen = run(name + "-id", as(step.uid, {zt_ipc, "shmid", path}));
        ASSERT_EQ(seen.size(), 1u);
        std::istringstream words(seen[0]);
        std::string id, uid, word;
        words >> word >> id >> word >> uid;
        args = {testing::test_bin("zanipc"), "shmowner", id, uid};
      }
      EXPECT_EQ(run(name, as(step.uid, args)), step.said) << name;
    }
    // Removed, the memory lasts while it is attached, and ends with that.
    EXPECT_EQ(kept_memory(), before + 1);
    kill(holder, SIGKILL);
    programs_.wait_exit(holder, 5000);
    EXPECT_TRUE(testing::eventually([&] { return kept_memory() == before; }, 10000));
  }
}

}  // namespace
}  // namespace ostrel::zan
