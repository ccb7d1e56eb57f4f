// Programs built with zancc over libzanc, run like any program under a
// private drive root with the kernel service zankeeper: their output and
// status against the same source built natively, their registration and
// slot, start-up switches, globbing, the heaps, exit paths and the
// runtime's tables.
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulation/kernel/zan_shmem.h"
#include "platform/system/eventlog.h"
#include "tests/support/task_state.h"
#include "tests/support/zan_runtime_fixture.h"

namespace ostrel::zan {
namespace {

constexpr unsigned kEventCleanedUp = 0x400007D2;
constexpr unsigned kEventRegistered = 0x400007D5;
constexpr unsigned kEventDeregistered = 0x400007D6;
constexpr unsigned kEventUnknownPid = 0x80000BBD;

// An environment variable for the programs started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

using Result = testing::ProgramResult;

class ZanRuntimeTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override { make_root("zanruntime"); }

  bool has_event(unsigned id, const std::vector<std::string>& strings) {
    for (const auto& e : testing::zankeeper_events(id))
      if (e == strings) return true;
    return false;
  }
  // "SLOT:PID" entries of the process table, as zanipc lists them.
  std::string ptab() {
    Result r = run("ptab", {"zanipc", "ptab"});
    return r.out.empty() ? "" : r.out[0] + " ";
  }
};

// The first program: the zancc build and the native build end alike
// (status, handlers last-first, the unended last line flushed); the zancc
// build adds the runtime's numbers and texts.
TEST_F(ZanRuntimeTest, FirstProgramAgainstItsNativeBuild) {
  start_keeper();
  Result zan = run("zan", {"zt_basic"});
  Result native = run("native", {"zt_basic_native"});
  EXPECT_EQ(zan.status, 3);
  EXPECT_EQ(native.status, 3);
  std::vector<std::string> common = {"refused Connection refused", "sbrk same 1 old 1 moved 4096"};
  std::vector<std::string> handlers = {"handler second", "handler first", "handler last"};
  std::vector<std::string> expected = common;
  expected.insert(expected.end(), {"ECONNREFUSED 61", "strerror 61 Connection refused",
                                   "strerror 95 Unknown error (95)", "strerror 102 Unknown error (102)",
                                   "strerror 0 Error 0", "zanconf set -1 errno 22 item13 576", "kerneltest 1"});
  expected.insert(expected.end(), handlers.begin(), handlers.end());
  EXPECT_EQ(zan.out, expected);
  expected = common;
  expected.insert(expected.end(), handlers.begin(), handlers.end());
  EXPECT_EQ(native.out, expected);
  EXPECT_EQ(zan.err, "connect: Connection refused\n");
  EXPECT_EQ(native.err, "connect: Connection refused\n");
  // Built as a CMake target over the runtime, the same.
  Result target = run("target", {"zt_basic_target"});
  EXPECT_EQ(target.status, 3);
  EXPECT_EQ(target.out, zan.out);
  // main's result is the status, through exit's mask.
  EXPECT_EQ(run("s256", {"zt_basic", "256"}).status, 0);
  EXPECT_EQ(run("s-1", {"zt_basic", "-1"}).status, 255);
}

// C++ over the runtime: containers and streams on its malloc, its names
// through the C++ headers, std::exit with the handlers.
TEST_F(ZanRuntimeTest, CxxProgram) {
  Result r = run("cxx", {"zt_cxx", "4"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, (std::vector<std::string>{"Connection refused 61 2", "handler"}));
}

// The unwinder is loaded at the first unwinding, not at the start, and it
// is the one a thread's end uses: threads that end from a few calls deep
// run the runtime's cleanups on their way out and are waited for (two
// unwinders in one process aborted the first such end).
TEST_F(ZanRuntimeTest, ThreadEndsUnwindWithTheUnwinderLoadedAtFirstUse) {
  Result r = run("thread_end", {"zt_thread_end"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"unwinder at start: no", "thread 0 ended", "thread 1 ended",
                                             "thread 2 ended"}));
}

// Registered while it runs: listed in the process table, cleaned up by the
// kernel service after kill -9 within 2 s; a normal end deregisters.
TEST_F(ZanRuntimeTest, RegistrationSlotAndCleanUp) {
  start_keeper();
  pid_t a = start("a", {"zt_wait", "60"});
  ASSERT_TRUE(testing::eventually([&] { return !out("a").empty(); }));
  ASSERT_TRUE(testing::eventually([&] { return has_event(kEventRegistered, {std::to_string(a)}); }, 5000));
  std::string table = ptab();
  size_t at = table.find(":" + std::to_string(a) + " ");
  ASSERT_NE(at, std::string::npos) << table;
  std::string slot = table.substr(table.rfind(' ', at) + 1, at - table.rfind(' ', at) - 1);
  kill(a, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return has_event(kEventCleanedUp, {slot, std::to_string(a)}); }, 2000));
  EXPECT_EQ(ptab().find(":" + std::to_string(a) + " "), std::string::npos);

  Result b = run("b", {"zt_wait", "0"});
  EXPECT_EQ(b.status, 0);
  // The ended program's pid is the one registered after the killed one's.
  std::vector<std::vector<std::string>> registered = testing::zankeeper_events(kEventRegistered);
  ASSERT_FALSE(registered.empty());
  ASSERT_EQ(registered.back().size(), 1u);
  std::string b_pid = registered.back()[0];
  EXPECT_NE(b_pid, std::to_string(a));
  EXPECT_TRUE(testing::eventually([&] { return has_event(kEventDeregistered, {b_pid}); }, 5000));
  // One that ends before its main (a refused start record) deregisters
  // after its registration: the service knew it when it left.
  Result v2 = run("v2", {"zt_basic_import2"});
  EXPECT_EQ(v2.status, 254);
  registered = testing::zankeeper_events(kEventRegistered);
  ASSERT_FALSE(registered.empty());
  std::string v2_pid = registered.back()[0];
  EXPECT_NE(v2_pid, b_pid);
  EXPECT_TRUE(testing::eventually([&] { return has_event(kEventDeregistered, {v2_pid}); }, 5000));
  for (const std::string& pid : {b_pid, v2_pid}) EXPECT_FALSE(has_event(kEventUnknownPid, {pid})) << pid;
}

// A program killed, and waited for, after it sent its registration but
// before the service read it: once the service reads it, the program is
// cleaned up after as any killed program is, its slot among what it left.
TEST_F(ZanRuntimeTest, KilledBeforeItsRegistrationWasReadIsCleanedUp) {
  start_keeper();
  ASSERT_EQ(kill(keeper_, SIGSTOP), 0);
  pid_t a = start("a", {"zt_wait", "60"});
  // Its registration went: it waits for the answer on its connection.
  std::string syscall_path = "/proc/" + std::to_string(a) + "/syscall";
  bool waiting = testing::eventually([&] {
    std::string call = testing::read_file(syscall_path);
    return testing::process_state(a) == 'S' && call.rfind(std::to_string(SYS_recvmsg) + " ", 0) == 0;
  });
  kill(a, SIGKILL);
  programs_.wait_exit(a, 5000);
  kill(keeper_, SIGCONT);
  ASSERT_TRUE(waiting);
  std::string pid = std::to_string(a);
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& e : testing::zankeeper_events(kEventCleanedUp))
      if (e.size() == 2 && e[1] == pid) return true;
    return false;
  }));
  EXPECT_EQ(ptab().find(":" + pid + " "), std::string::npos);
}

// The socket of a program's remote entries (how other processes signal
// it) that a killed program left: the kernel service removes it when it
// sees the program end, and sweeps those left while no service ran when it
// starts; programs it watches do not sweep at their start.
TEST_F(ZanRuntimeTest, SocketOfAKilledProgramIsRemoved) {
  std::string dir = drive_.path() + "/run/ostrel/remote";
  auto socket_of = [&](pid_t pid) {
    std::string prefix = std::to_string(pid) + "-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
  };
  // The program's pid (never one that kill would take for a group), once
  // it was killed with its socket in place; 0 when it could not be.
  auto killed_with_its_socket = [&](const std::string& name) -> pid_t {
    pid_t pid = start(name, {"zt_wait", "60"});
    if (pid <= 0) return 0;
    bool listening = testing::eventually([&] { return !out(name).empty() && socket_of(pid); });
    kill(pid, SIGKILL);
    programs_.wait_exit(pid, 5000);
    return listening ? pid : 0;
  };
  pid_t before = killed_with_its_socket("before");
  ASSERT_GT(before, 0) << err("before");
  EXPECT_TRUE(socket_of(before));
  start_keeper();
  EXPECT_TRUE(testing::eventually([&] { return !socket_of(before); }));
  pid_t watched = killed_with_its_socket("watched");
  ASSERT_GT(watched, 0) << err("watched");
  EXPECT_TRUE(testing::eventually([&] { return !socket_of(watched); }));
}

// Without the kernel service the program runs and ends the same.
TEST_F(ZanRuntimeTest, RunsTheSameWithoutTheKernelService) {
  Result r = run("zan", {"zt_basic"});
  EXPECT_EQ(r.status, 3);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), "handler last");
  EXPECT_EQ(r.err, "connect: Connection refused\n");
}

// Start-up: the version check and the record size, UMASK, the hand-over
// variables and the console id.
TEST_F(ZanRuntimeTest, StartUpChecksAndSwitches) {
  start_keeper();
  const std::string message =
      "The Zantrix DLL installed in this system (version 1.60.3010) is\nincompatible with the import library "
      "(version %s) linked\nagainst this application.\nThe application is terminated.\n";
  Result v2 = run("v2", {"zt_basic_import2"});
  EXPECT_EQ(v2.status, 254);
  EXPECT_TRUE(v2.out.empty());
  EXPECT_EQ(v2.err, "The Zantrix DLL installed in this system (version 1.60.3010) is\nincompatible with the import "
                    "library (version 2.0.0) linked\nagainst this application.\nThe application is terminated.\n");
  Result s91 = run("s91", {"zt_basic_size91"});
  EXPECT_EQ(s91.status, 254);
  EXPECT_NE(s91.err.find("(version 1.60.2100) linked"), std::string::npos);

  struct UmaskCase {
    const char* value;
    const char* line;
  };
  for (const UmaskCase& c : {UmaskCase{"077", "umask 63"}, UmaskCase{"abc", "umask 18"},
                             UmaskCase{"0x12", "umask 18"}, UmaskCase{"7", "umask 7"}}) {
    ScopedEnv env("UMASK", c.value);
    Result r = run("umask", {"zt_wait", "print-umask", "0"});
    ASSERT_FALSE(r.out.empty()) << c.value;
    EXPECT_EQ(r.out[0], c.line) << c.value;
  }
  // Out-of-range parent slots count as absent; the variables are gone
  // from the program's environment.
  for (const char* ppid : {"556", "-2"}) {
    ScopedEnv env("ZAN_PPID", ppid);
    Result r = run("ppid", {"zt_wait", "0"});
    EXPECT_EQ(r.status, 0) << ppid;
    EXPECT_EQ(r.out, (std::vector<std::string>{"running - -"})) << ppid;
  }
  // The console id: -1 gives the own pid, a number is kept.
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  for (const char* cid : {"-1", "7"}) {
    ScopedEnv env("ZAN_CID", cid);
    pid_t p = start("cid", {"zt_wait", "30"});
    ASSERT_TRUE(testing::eventually([&] { return !out("cid").empty(); }));
    EXPECT_EQ(out("cid")[0], "running - -");
    int slot = ZanQueryProcessTableEntry(p);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(ZanRequestSharedMemoryAddress()->ProcessTable[slot].ConsoleId, std::string(cid) == "-1" ? p : 7);
    kill(p, SIGTERM);
    programs_.wait_exit(p, 5000);
  }
  ZanTerminateSharedMemory();
}

// Globbing mode 3 expands the arguments when the parent is native, not when
// it is an emulated process.
TEST_F(ZanRuntimeTest, GlobbingFromNativeAndEmulatedParents) {
  std::string dir = drive_.path() + "/g";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::ofstream(dir + "/a.txt") << "";
  std::ofstream(dir + "/b.txt") << "";
  std::string pattern = dir + "/*.txt";
  Result native_parent = run("n", {"zt_glob", pattern, dir + "/none*"});
  EXPECT_EQ(native_parent.out, (std::vector<std::string>{dir + "/a.txt", dir + "/b.txt", dir + "/none*"}));
  Result emulated_parent = run("e", {"zt_spawn", testing::test_bin("zt_glob"), pattern});
  EXPECT_EQ(emulated_parent.status, 0);
  EXPECT_EQ(emulated_parent.out, (std::vector<std::string>{pattern}));
  // A child forked by the C library before ended without taking its
  // parent's slot along: the parent is still emulated.
  Result after_fork = run("f", {"zt_spawn", "fork", testing::test_bin("zt_glob"), pattern});
  EXPECT_EQ(after_fork.status, 0);
  EXPECT_EQ(after_fork.out, (std::vector<std::string>{pattern}));
  // Names match without regard to case once ZAN_CASE_INSENSITIVE is set; a
  // word that still matches nothing stays as it was given.
  std::string upper = dir + "/*.TXT";
  EXPECT_EQ(run("u", {"zt_glob", upper}).out, (std::vector<std::string>{upper}));
  ScopedEnv insensitive("ZAN_CASE_INSENSITIVE", "1");
  EXPECT_EQ(run("i", {"zt_glob", upper, dir + "/[AB].Txt", dir + "/NONE*"}).out,
            (std::vector<std::string>{dir + "/a.txt", dir + "/b.txt", dir + "/a.txt", dir + "/b.txt",
                                      dir + "/NONE*"}));
}

// A program whose default file mode is text writes its standard output in
// that mode too, as the files it opens.
TEST_F(ZanRuntimeTest, DefaultTextModeReachesTheStandardDescriptors) {
  Result r = run("t", {"zt_textmode", "/text.out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::read_file(drive_.path() + "/t.out"), "o\r\n");
  EXPECT_EQ(testing::read_file(drive_.path() + "/text.out"), "n\r\n");
}

TEST_F(ZanRuntimeTest, HeapEdgeCases) {
  EXPECT_EQ(run("r", {"zt_heap", "realloc"}).out, (std::vector<std::string>{"null-10 block size 10", "block-0 null"}));
  EXPECT_EQ(run("c", {"zt_heap", "calloc"}).out, (std::vector<std::string>{"null errno 12"}));
  EXPECT_EQ(run("b", {"zt_heap", "brk"}).out,
            (std::vector<std::string>{"up 1 top 8192 down 0 back 1", "below -1 errno 12 same 1"}));
  EXPECT_EQ(run("x", {"zt_heap", "expand"}).out,
            (std::vector<std::string>{"expand null size 64 kept 1 neighbour block"}));
  EXPECT_EQ(run("h", {"zt_heap", "runtime"}).out,
            (std::vector<std::string>{"sized 8 big null errno 12 two 1 third null errno 12", "after again"}));
  {
    ScopedEnv reserve("ZAN_HEAP_RESERVE", "1048576");
    EXPECT_EQ(run("d", {"zt_heap", "decline"}).out, (std::vector<std::string>{"null calls 1 errno 12"}));
    EXPECT_EQ(run("t", {"zt_heap", "retry"}).out, (std::vector<std::string>{"block calls 1 ballast freed"}));
    EXPECT_EQ(run("m", {"zt_heap", "reserve"}).out, (std::vector<std::string>{"small block big null errno 12"}));
  }
  ScopedEnv validate("ZAN_VALIDATE_HEAPS", "1");
  Result r = run("v", {"zt_heap", "damage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, (std::vector<std::string>{"damaging"}));
  EXPECT_EQ(r.err, "Zantrix fatal error: Application Heap invalid before free\n");
  // Without the dialog the panic goes to the event log only.
  ScopedEnv no_dialog("ZAN_DISABLE_PANIC_DIALOG", "");
  r = run("e", {"zt_heap", "damage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::vector<EventRecord> records;
  eventlog_read("Zanc.DLL Fatal (Panic) Error", 0, &records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings.back(), "Application Heap invalid before free");
}

// Damage that an allocation inside a wait may be the first to see (while
// its thread holds the object table's lock), or another thread (the child
// watcher) while the program goes on to its exit: the process still ends
// with its panic, on standard error or in the event log.
TEST_F(ZanRuntimeTest, HeapDamageAroundAWait) {
  ScopedEnv validate("ZAN_VALIDATE_HEAPS", "1");
  Result r = run("w", {"zt_heap", "damage-wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, (std::vector<std::string>{"damaging"}));
  EXPECT_EQ(r.err.rfind("Zantrix fatal error: Application Heap invalid before ", 0), 0u) << r.err;
  ScopedEnv no_dialog("ZAN_DISABLE_PANIC_DIALOG", "");
  r = run("e", {"zt_heap", "damage-wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::vector<EventRecord> records;
  eventlog_read("Zanc.DLL Fatal (Panic) Error", 0, &records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings.back().rfind("Application Heap invalid before ", 0), 0u);
}

TEST_F(ZanRuntimeTest, ExitPaths) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"zt_exit", "status", "256"}, 0, {"handler ran"}},
      {{"zt_exit", "status", "-1"}, 255, {"handler ran"}},
      {{"zt_exit", "status", "9"}, 9, {"handler ran"}},
      {{"zt_exit", "quick"}, 5, {"before"}},
      {{"zt_exit", "count"}, 0, {"first31 0 32nd 0 33rd -1"}},
      {{"zt_exit", "thread"}, 4, {"handler in another thread"}},
      {{"zt_exit", "debug"}, 1, {}},
  };
  for (const Case& c : cases) {
    Result r = run("exit", c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
  EXPECT_EQ(run("debug", {"zt_exit", "debug"}).err,
            "Debugging Break: stopped at 7\n\nPress OK to Exit or Cancel to Continue\n");
}

// Another thread closes descriptors while the process ends. The end holds
// the descriptors' section and then takes the shared section's writer
// mutex, which that thread may hold on its way into the section: the
// process never ended. Nor may that thread go on with what the end takes
// down: its lock waited with the closed interrupt event (0xC0000FDE with
// ERROR_INVALID_HANDLE). The end's own release of a descriptor that the
// thread holds locked may time out, as it is meant to.
TEST_F(ZanRuntimeTest, ClosesOnAnotherThreadWhileTheProcessEnds) {
  for (int i = 0; i < 12; ++i) {
    Result r = run("closing", {"zt_exit", "closing"});
    ASSERT_EQ(r.status, 6) << r.err;
  }
  for (const auto& strings : testing::source_events("Zantrix DLL", 0xC0000FDE)) {
    ASSERT_GE(strings.size(), 2u);
    EXPECT_NE(strings[1], "6");
  }
}

TEST_F(ZanRuntimeTest, StrerrorTable) {
  struct Case {
    const char* number;
    const char* text;
  };
  const Case cases[] = {
      {"0", "Error 0"},
      {"1", "Operation not permitted"},
      {"35", "Operation would block"},
      {"61", "Connection refused"},
      {"81", "Object is remote"},
      {"88", "Cross mount point (not an error)"},
      {"91", "Illegal byte sequence"},
      {"92", "Unknown error (92)"},
      {"100", "Unknown error (100)"},
      {"101", "Circuit gracefully terminated"},
      {"102", "Unknown error (102)"},
      {"5000", "Unknown error (5000)"},
      {"-99999", "Win32 error 99999"},
  };
  std::vector<std::string> args = {"zt_errno"};
  for (const Case& c : cases) args.push_back(c.number);
  args.push_back("-50");
  Result r = run("errno", args);
  ASSERT_EQ(r.out.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r.out[i], cases[i].text) << cases[i].number;
  // A system text, on one line.
  EXPECT_NE(r.out.back().find("not supported"), std::string::npos) << r.out.back();
  EXPECT_EQ(r.out.back().find('\r'), std::string::npos);

  Result p = run("perror", {"zt_errno", "perror:open", "perror:", "perror-null"});
  EXPECT_EQ(p.err, "open: No such file or directory\nNo such file or directory\nNo such file or directory\n");
}

TEST_F(ZanRuntimeTest, ZanConfTable) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"q", "1"}, "0 0 1"},   {{"q", "2"}, "0 0 1"},     {{"q", "3"}, "0 0 0"},   {{"q", "6"}, "0 0 1"},
      {{"q", "9"}, "0 0 12"},  {{"q", "10"}, "0 0 10"},   {{"q", "13"}, "0 0 576"}, {{"q", "15"}, "0 0 576"},
      {{"q", "16"}, "-1 22 0"}, {{"q", "0"}, "-1 22 0"},  {{"bad", "13"}, "-1 14"},
      {{"s", "129", "2"}, "-1 22"}, {{"s", "128", "0"}, "-1 22"}, {{"s", "137", "0"}, "-1 22"},
      {{"s", "141", "575"}, "-1 22"}, {{"s", "144", "1"}, "-1 22"}, {{"badnames"}, "-1 14"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"zt_conf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run("conf", args);
    ASSERT_EQ(r.out.size(), 1u) << c.args[0];
    EXPECT_EQ(r.out[0], c.line) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
  // Sets that hold, read back; a refused set leaves the item.
  Result r = run("sets", {"zt_conf", "s", "129", "0", "q", "1", "s", "142", "1024", "q", "14", "s", "143", "100",
                          "q", "15", "s", "138", "25", "q", "10", "names", "q", "11"});
  EXPECT_EQ(r.out, (std::vector<std::string>{"0 0", "0 0 0", "0 0", "0 0 1024", "-1 22", "0 0 576", "0 0", "0 0 25",
                                             "0 0", "0 0 1"}));
  // The diagnostics: a level beyond 0..2 counts as 1; the pipe-type switch
  // only with a level.
  struct Diag {
    const char* level;
    bool pipe;
    const char* line;
  };
  for (const Diag& d : {Diag{"7", true, "level 1 pipe 1"}, Diag{"2", false, "level 2 pipe 0"},
                        Diag{nullptr, true, "level 0 pipe 0"}}) {
    if (d.level) setenv("ZAN_DIAGNOSTIC_LEVEL", d.level, 1);
    if (d.pipe) setenv("ZAN_MS_FILETYPE_PIPE_BUG_NOT_FIXED", "", 1);
    EXPECT_EQ(run("diag", {"zt_conf", "diag"}).out, (std::vector<std::string>{d.line}));
    unsetenv("ZAN_DIAGNOSTIC_LEVEL");
    unsetenv("ZAN_MS_FILETYPE_PIPE_BUG_NOT_FIXED");
  }
  // The address space: the title, the header, the regions (the heaps'
  // reserved parts among them), a form feed and the heap handles.
  Result vm = run("vmmap", {"zt_conf", "vmmap"});
  ASSERT_GT(vm.out.size(), 10u);
  EXPECT_EQ(vm.out[0], "this process");
  EXPECT_EQ(vm.out[2], "BaseAddress AllocBase AllocProtect RegionSize State Protect Type");
  bool reserved = false;
  for (const std::string& l : vm.out) reserved = reserved || l.find("   MR ") != std::string::npos;
  EXPECT_TRUE(reserved);
  ASSERT_GE(vm.out.size(), 3u);
  EXPECT_EQ(vm.out[vm.out.size() - 3].substr(0, 20), "\fApplication Heap = ");
  EXPECT_EQ(vm.out[vm.out.size() - 2].substr(0, 15), "Zantrix Heap = ");
  EXPECT_EQ(vm.out.back().substr(0, 15), "Process Heap = ");
  // Switches from the environment at start-up.
  ScopedEnv text_mode("ZAN_TEXT_MODE", "");
  ScopedEnv pipe("ZAN_PIPE_BUFFER_SIZE", "0x800");
  EXPECT_EQ(run("env", {"zt_conf", "q", "1", "q", "13", "q", "15"}).out,
            (std::vector<std::string>{"0 0 0", "0 0 2048", "0 0 2048"}));
}

// The recorded 32-bit exit code of an ended program (none: 0).
unsigned recorded_code(const std::string& root, pid_t pid) {
  glob_t g = {};
  std::string pattern = root + "/run/ostrel/exit/" + std::to_string(pid) + "-*";
  unsigned code = 0;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc == 1) {
    std::string text = testing::read_file(g.gl_pathv[0]);
    code = static_cast<unsigned>(std::stoul(text));
  }
  globfree(&g);
  return code;
}

// Masks, pending signals and actions: the lines the native build prints
// too, except the order of several released signals, which the runtime
// delivers ascending (the host runs the last one it set up first).
TEST_F(ZanRuntimeTest, SignalMasksAgainstTheNativeBuild) {
  Result zan = run("zan", {"zt_signal", "masks"});
  Result native = run("native", {"zt_signal_native", "masks"});
  EXPECT_EQ(zan.status, 0);
  EXPECT_EQ(native.status, 0);
  ASSERT_EQ(zan.out.size(), 6u) << zan.err;
  ASSERT_EQ(native.out.size(), 6u);
  EXPECT_EQ(zan.out[0], "kill blocked 0 usr1 blocked 1");
  EXPECT_EQ(zan.out[1], "pending int 1 usr1 1 usr2 1 term 0 seen []");
  EXPECT_EQ(zan.out[2], "unblocked seen [ SIGINT SIGUSR1 SIGUSR2]");
  EXPECT_EQ(zan.out[3], "sigsuspend -1 EINTR 1 seen [ SIGUSR1]");
  for (size_t i : {0, 1, 3, 4, 5}) EXPECT_EQ(zan.out[i], native.out[i]) << i;
}

// What only the runtime defines: raise and kill arguments, signal()'s
// reset, sigset on a held signal, the sigvec flags, psignal, nap and the
// process-table enumeration's size check.
TEST_F(ZanRuntimeTest, SignalCallsOfTheRuntime) {
  Result r = run("zan", {"zt_signal", "zan"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"raise0 -1 22 raise32 -1 22", "kill32 -1 22", "kill self0 0",
                                             "kill unknown -1 3", "signal resets 1",
                                             "sigset on held 2 seen [ SIGUSR1 SIGUSR2]",
                                             "sigvec 0 -> flags 8 mask int 1", "sigvec 130 -> flags 2, old back 0",
                                             "psignal40 0", "nap -1 -1 22", "enum 556 untouched 1",
                                             "nested seen [ SIGUSR2] pending 1",
                                             "after mask change seen [ SIGUSR2 SIGUSR2]"}));
  EXPECT_EQ(r.err, "t:terminated\ninterrupt\n");
}

// A signal from another program: its handler runs on a thread of the
// target and cuts the target's sleep short, unless the action restarts;
// pause ends after any handled signal.
TEST_F(ZanRuntimeTest, KillInterruptsSleepAndPause) {
  struct Case {
    std::vector<std::string> args;
    std::string last;
  };
  const Case cases[] = {
      {{"zt_signal", "wait", "20"}, ""},
      {{"zt_signal", "wait", "3", "restart"}, "sleep 0 EINTR 0"},
      {{"zt_signal", "pause"}, "pause -1 EINTR 1"},
  };
  for (const Case& c : cases) {
    auto begun = std::chrono::steady_clock::now();
    pid_t target = start("target", c.args);
    // Signalled once the target said "ready" and its primary thread sleeps
    // in the wait.
    ASSERT_TRUE(testing::eventually(
        [&] { return !out("target").empty() && testing::process_state(target) == 'S'; }));
    EXPECT_EQ(run("kill", {"zt_kill", std::to_string(target), "USR1"}).out,
              (std::vector<std::string>{"kill 0 errno 0"}));
    EXPECT_EQ(programs_.wait_exit(target, 30000), std::optional<int>(0)) << c.args[1];
    auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
    std::vector<std::string> lines = out("target");
    ASSERT_EQ(lines.size(), 3u) << c.args[1];
    EXPECT_EQ(lines[1], "handler SIGUSR1");
    if (c.last.empty()) {
      // Cut short with EINTR: left are the 20 seconds less those the clock
      // counted until the signal (at most one more than the whole seconds
      // this run took).
      unsigned left = 99;
      int interrupted = -1;
      ASSERT_EQ(sscanf(lines[2].c_str(), "sleep %u EINTR %d", &left, &interrupted), 2) << lines[2];
      EXPECT_EQ(interrupted, 1) << lines[2];
      EXPECT_LE(left, 20u) << lines[2];
      EXPECT_GE(static_cast<long>(left), 20 - (spent.count() + 1)) << lines[2];
    } else {
      EXPECT_EQ(lines[2], c.last);
    }
  }
}

// Default actions end the process with the NT code (recorded whole) by the
// host signal of the same name, so the host parent sees it signalled, and,
// under a native parent, the signal's text on standard error; an illegal
// instruction is no signal and passes the dispatcher untouched.
TEST_F(ZanRuntimeTest, DefaultActionsAndExitCodes) {
  struct Case {
    const char* mode;
    int status;
    unsigned code;
    const char* err;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"quit", 128 + SIGQUIT, 0x3000003, "quit\n", {}},
      {"segv", 128 + SIGSEGV, 0xC0000005, "segmentation fault\n", {}},
      {"segv-raised", 128 + SIGSEGV, 0xC0000005, "segmentation fault\n", {}},
      {"segv-ignored", 128 + SIGSEGV, 0xC0000005, "", {"raised"}},
      {"divide", 128 + SIGFPE, 0xC0000094, "arithmetic exception\n", {}},
      {"fdivide", 128 + SIGFPE, 0xC000008E, "arithmetic exception\n", {"masked 1 1"}},
      {"illegal", 128 + SIGILL, 0xC000001D, "", {}},
  };
  for (const Case& c : cases) {
    pid_t pid = start("end", {"zt_signal", c.mode});
    EXPECT_EQ(programs_.wait_exit(pid, 30000), std::optional<int>(c.status)) << c.mode;
    EXPECT_EQ(recorded_code(drive_.path(), pid), c.code) << c.mode;
    EXPECT_EQ(testing::read_file(drive_.path() + "/end.err"), c.err) << c.mode;
    EXPECT_EQ(out("end"), c.out) << c.mode;
  }
  // SIGTERM from kill.
  pid_t target = start("target", {"zt_signal", "idle"});
  ASSERT_TRUE(testing::eventually([&] { return !out("target").empty(); }));
  EXPECT_EQ(run("kill", {"zt_kill", std::to_string(target), "TERM"}).out,
            (std::vector<std::string>{"kill 0 errno 0"}));
  EXPECT_EQ(programs_.wait_exit(target, 30000), std::optional<int>(128 + SIGTERM));
  EXPECT_EQ(recorded_code(drive_.path(), target), 0x100000Fu);
  EXPECT_EQ(testing::read_file(drive_.path() + "/target.err"), "terminated\n");
}

// A native process has no raise entry: SIGTERM gives ESRCH, SIGKILL ends it
// with 0x1000009.
TEST_F(ZanRuntimeTest, KillOfANativeProcess) {
  pid_t native = programs_.start("native", {"/bin/sleep", "60"});
  ASSERT_GT(native, 0);
  EXPECT_EQ(run("term", {"zt_kill", std::to_string(native), "TERM"}).out,
            (std::vector<std::string>{"kill -1 errno 3"}));
  EXPECT_EQ(run("kill", {"zt_kill", std::to_string(native), "KILL"}).out,
            (std::vector<std::string>{"kill 0 errno 0"}));
  EXPECT_EQ(programs_.wait_exit(native, 5000), std::optional<int>(128 + SIGKILL));
  EXPECT_EQ(recorded_code(drive_.path(), native), 0x1000009u);
}

// A sender whose ids match neither id of the target, and is not root, gets
// EPERM; the table's ids decide.
TEST_F(ZanRuntimeTest, KillChecksWhoMaySignal) {
  pid_t target = start("target", {"zt_signal", "idle"});
  ASSERT_TRUE(testing::eventually([&] { return !out("target").empty(); }));
  std::string gate = drive_.path() + "/gate";
  // The program's access resolves its path under the drive root.
  pid_t sender = start("sender", {"zt_kill", std::to_string(target), "TERM", "/gate"});
  ASSERT_TRUE(testing::eventually([&] { return !out("sender").empty(); }));
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  int target_slot = ZanQueryProcessTableEntry(target);
  int sender_slot = ZanQueryProcessTableEntry(sender);
  ASSERT_GE(target_slot, 0);
  ASSERT_GE(sender_slot, 0);
  s->ProcessTable[target_slot].SecurityInformation.uid = 5;
  s->ProcessTable[target_slot].SecurityInformation.euid = 0xFFFFFFFFu;
  s->ProcessTable[sender_slot].SecurityInformation.uid = 7;
  s->ProcessTable[sender_slot].SecurityInformation.euid = 0xFFFFFFFFu;
  { std::ofstream(gate).put('\n'); }
  EXPECT_EQ(programs_.wait_exit(sender, 30000), std::optional<int>(0));
  EXPECT_EQ(out("sender"), (std::vector<std::string>{"gate", "kill -1 errno 1"}));
  EXPECT_FALSE(programs_.wait_exit(target, 0));
  ZanTerminateSharedMemory();
}

// alarm: the time left of the previous alarm; SIGALRM's handler ends pause.
TEST_F(ZanRuntimeTest, AlarmAndPause) {
  Result r = run("alarm", {"zt_signal", "alarm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"alarm left 1..4 1", "handler SIGALRM", "pause -1 EINTR 1"}));
}

// The interruptible wait: 63 handles with the interrupt event fit, 64 fail
// with the mapped error; an ended thread's handle gives its index; an alert
// of the waiting thread ends a wait and a sleep with EINTR.
TEST_F(ZanRuntimeTest, InterruptibleWaitLimits) {
  Result r = run("waits", {"zt_signal", "waits"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"63 timeout -2", "64 -1 errno 22", "ended 40", "varargs 1",
                                             "primary -2", "alerted -1 1 sleep -1 1"}));
}

// A target that has not ended 500 ms after SIGKILL reached it (its exit is
// stuck in an exit handler) is ended from outside with 0x1000009.
TEST_F(ZanRuntimeTest, KillEndsAStuckTargetFromOutside) {
  pid_t target = start("target", {"zt_signal", "stuck"});
  ASSERT_TRUE(testing::eventually([&] { return !out("target").empty(); }));
  EXPECT_EQ(run("kill", {"zt_kill", std::to_string(target), "KILL"}).out,
            (std::vector<std::string>{"kill 0 errno 0"}));
  EXPECT_EQ(programs_.wait_exit(target, 5000), std::optional<int>(128 + SIGKILL));
  EXPECT_EQ(recorded_code(drive_.path(), target), 0x1000009u);
}

// SIGTSTP with a handler stops the primary thread (its ticks stop) and runs
// the handler; SIGCONT lets it go on.
TEST_F(ZanRuntimeTest, StopAndContinueThePrimaryThread) {
  pid_t target = start("target", {"zt_signal", "stop"});
  ASSERT_TRUE(testing::eventually([&] { return out("target").size() > 3; }));
  EXPECT_EQ(run("tstp", {"zt_kill", std::to_string(target), "TSTP"}).out,
            (std::vector<std::string>{"kill 0 errno 0"}));
  auto has_handler_line = [&] {
    for (const std::string& l : out("target"))
      if (l == "handler SIGTSTP") return true;
    return false;
  };
  ASSERT_TRUE(testing::eventually(has_handler_line));
  // Stopped: no tick between its SIGTSTP handler and the SIGUSR1 handler
  // that a whole program's run later prints (a tick comes every 20 ms when
  // it runs).
  EXPECT_EQ(run("usr1", {"zt_kill", std::to_string(target), "USR1"}).out,
            (std::vector<std::string>{"kill 0 errno 0"}));
  auto lines_between = [&] {
    std::vector<std::string> all = out("target");
    auto from = std::find(all.begin(), all.end(), "handler SIGTSTP");
    auto to = std::find(from, all.end(), "handler SIGUSR1");
    return to == all.end() ? -1 : static_cast<int>(to - from) - 1;
  };
  ASSERT_TRUE(testing::eventually([&] { return lines_between() >= 0; })) << testing::read_file(drive_.path() + "/target.out");
  EXPECT_EQ(lines_between(), 0) << testing::read_file(drive_.path() + "/target.out");
  size_t stopped = out("target").size();
  EXPECT_EQ(run("cont", {"zt_kill", std::to_string(target), "CONT"}).out,
            (std::vector<std::string>{"kill 0 errno 0"}));
  EXPECT_TRUE(testing::eventually([&] { return out("target").size() > stopped + 3; }));
}

// A SIGTSTP handler that prints, while the stopped primary thread was
// printing to the same stream: the stop never comes inside the stream call,
// so the handler's own print goes through every time.
TEST_F(ZanRuntimeTest, HandlerPrintsWhileThePrimaryThreadWasPrinting) {
  Result r = run("printing", {"zt_signal", "stop-printing"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 21u) << r.err;
  EXPECT_EQ(r.out.front(), "handler SIGTSTP 1");
  EXPECT_EQ(r.out[19], "handler SIGTSTP 20");
  EXPECT_EQ(r.out.back(), "done 20");
  // A stream read waits outside the bracket: the stop comes while the
  // primary thread waits in fgets, and the read then goes on.
  Result reading = run("reading", {"zt_signal", "stop-reading"});
  EXPECT_EQ(reading.status, 0) << reading.err;
  EXPECT_EQ(reading.out, (std::vector<std::string>{"handler SIGTSTP 1", "read fed"})) << reading.err;
}

// kill(0, s) reaches the caller's whole group, the caller last (it would
// not reach the other member otherwise); kill(-n, s) with n a registered
// process that leads no group fails with ESRCH, and with n outside the
// table signals process n alone.
TEST_F(ZanRuntimeTest, KillOfGroups) {
  start_keeper();
  pid_t member = start("member", {"zt_signal", "idle"});
  ASSERT_TRUE(testing::eventually([&] { return !out("member").empty(); }));
  std::string gate = drive_.path() + "/gate";
  pid_t sender = start("sender", {"zt_kill", "0", "USR1", "/gate"});
  ASSERT_TRUE(testing::eventually([&] { return !out("sender").empty(); }));
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  int member_slot = ZanQueryProcessTableEntry(member);
  ASSERT_GE(member_slot, 0);
  // Moved as its parent (this process) moves it: in its record and with
  // the kernel service.
  s->ProcessTable[member_slot].pgroup = sender;
  ASSERT_EQ(KernelSetGroup(static_cast<DWORD>(member), sender), RPC_S_OK);
  { std::ofstream(gate).put('\n'); }
  // SIGUSR1's default ends both with 0x1000010, by the host's SIGUSR1.
  EXPECT_EQ(programs_.wait_exit(member, 30000), std::optional<int>(128 + SIGUSR1));
  EXPECT_EQ(programs_.wait_exit(sender, 30000), std::optional<int>(128 + SIGUSR1));
  EXPECT_EQ(out("sender"), (std::vector<std::string>{"gate"}));
  EXPECT_EQ(recorded_code(drive_.path(), sender), 0x1000010u);

  pid_t lone = start("lone", {"zt_signal", "idle"});
  ASSERT_TRUE(testing::eventually([&] { return !out("lone").empty(); }));
  int lone_slot = ZanQueryProcessTableEntry(lone);
  ASSERT_GE(lone_slot, 0);
  s->ProcessTable[lone_slot].pgroup = 1;
  EXPECT_EQ(run("lone_kill", {"zt_kill", "-" + std::to_string(lone), "TERM"}).out,
            (std::vector<std::string>{"kill -1 errno 3"}));
  pid_t native = programs_.start("native", {"/bin/sleep", "60"});
  EXPECT_EQ(run("native_kill", {"zt_kill", "-" + std::to_string(native), "KILL"}).out,
            (std::vector<std::string>{"kill 0 errno 0"}));
  EXPECT_EQ(programs_.wait_exit(native, 5000), std::optional<int>(128 + SIGKILL));
  ZanTerminateSharedMemory();
}

// Another user's program writes a record into the table naming root's host
// process (which is in no group and runs no program of the runtime) as a
// member of a group, or of the root sender's own group: root's group kill
// signals only processes that the kernel service registered under their
// pids, and the host process lives on.
TEST_F(ZanRuntimeTest, GroupKillSignalsOnlyRegisteredProcesses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write the table as another user";
  // The other user reaches the service of the drive root.
  ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
  start_keeper();
  std::string gate = drive_.path() + "/gate";
  struct Case {
    const char* id;
    const char* raise;  // the record's raise word: 1, a slot without a routine
    const char* flags;  // 4: the slot runs a host program
    const char* signal;
    bool own_group;     // kill(0) from the sender's group, else kill(-group)
  } cases[] = {
      {"host-image", "1", "4", "TERM", false},
      {"no-routine-kill", "1", "0", "KILL", false},
      {"own-group", "1", "4", "TERM", true},
  };
  int group = 3999000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    pid_t victim = programs_.start(std::string("victim-") + c.id, {"/bin/sleep", "60"});
    ASSERT_GT(victim, 0);
    ++group;
    pid_t sender = -1;
    if (c.own_group) {
      unlink(gate.c_str());
      sender = start(std::string("sender-") + c.id, {"zt_kill", "0", c.signal, "/gate"});
      ASSERT_TRUE(testing::eventually([&] { return !out(std::string("sender-") + c.id).empty(); }));
    }
    Result fake = run(std::string("fake-") + c.id,
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       testing::test_bin("zantableslot"), std::to_string(victim),
                       std::to_string(c.own_group ? sender : group), c.raise, c.flags, "0"});
    ASSERT_EQ(fake.out.size(), 1u) << fake.err;
    ASSERT_EQ(fake.out[0].rfind("slot ", 0), 0u) << fake.out[0];
    if (c.own_group) {
      { std::ofstream(gate).put('\n'); }
      EXPECT_TRUE(programs_.wait_exit(sender, 30000).has_value());
    } else {
      EXPECT_EQ(run(std::string("kill-") + c.id, {"zt_kill", "-" + std::to_string(group), c.signal}).out,
                (std::vector<std::string>{"kill -1 errno 3"}));
    }
    EXPECT_FALSE(programs_.wait_exit(victim, 500).has_value());
    kill(victim, SIGKILL);
  }
}

// Another user's program writes a slot prepared for the pid that root's
// next program gets, with a group and ids of its choice: a program that no
// program of the runtime started frees that slot and takes one afresh, in
// its own group.
TEST_F(ZanRuntimeTest, AProgramStartedFromTheHostTakesNoSlotWrittenForItsPid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write the table as another user";
  ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
  start_keeper();
  std::string gate = drive_.path() + "/gate";
  // The pid is the program's before it starts: the shell waits, then
  // becomes the program.
  pid_t program = programs_.start("program", {"/bin/sh", "-c",
                                              "while [ ! -e '" + gate + "' ]; do sleep 0.05; done; exec " +
                                                  testing::test_bin("zt_signal") + " idle"});
  ASSERT_GT(program, 0);
  constexpr int kGroup = 3998000;
  Result fake = run("fake", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             testing::test_bin("zantableslot"), std::to_string(program), std::to_string(kGroup),
                             "1", "0", "65534"});
  ASSERT_EQ(fake.out.size(), 1u) << fake.err;
  ASSERT_EQ(fake.out[0].rfind("slot ", 0), 0u) << fake.out[0];
  { std::ofstream(gate).put('\n'); }
  ASSERT_TRUE(testing::eventually([&] { return !out("program").empty(); }, 30000)) << err("program");
  int created = 0;
  ASSERT_EQ(ZanInitSharedMemory(&created), 1);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  int slot = ZanQueryProcessTableEntry(program);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(s->ProcessTable[slot].pgroup, program);
  EXPECT_EQ(s->ProcessTable[slot].ppid, 1);
  ZanTerminateSharedMemory();
}

// Another user's program writes a record naming root's registered program
// (a group of its own) as a member of another group of root's, and asks
// the kernel service to move it there too, or moves the record of the
// group's leader into the program's group: root's kill of the leader's
// group, named or its own, does not reach the program (a leader whose own
// record names another group finds no member of its own).
TEST_F(ZanRuntimeTest, GroupKillSignalsOnlyMembersTheServiceHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write the table as another user";
  ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
  start_keeper();
  std::string gate = drive_.path() + "/gate";
  struct Case {
    const char* id;
    bool own_group;   // kill(0) from the group's leader, else kill(-group)
    bool claim;       // the other user asks the service to move the program
    bool own_record;  // the leader's own record is moved instead
  } cases[] = {{"own-group", true, false, false},
               {"named-group", false, false, false},
               {"claimed", true, true, false},
               {"leaders-record", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string id = c.id;
    pid_t victim = start("victim-" + id, {"zt_signal", "idle"});
    ASSERT_TRUE(testing::eventually([&] { return !out("victim-" + id).empty(); }));
    unlink(gate.c_str());
    pid_t leader = c.own_group ? start("leader-" + id, {"zt_kill", "0", "TERM", "/gate"})
                               : start("leader-" + id, {"zt_signal", "idle"});
    ASSERT_TRUE(testing::eventually([&] { return !out("leader-" + id).empty(); }));
    std::vector<std::string> as_other = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         testing::test_bin("zantableslot")};
    std::vector<std::string> forge = as_other;
    if (c.own_record)
      forge.insert(forge.end(), {"regroup", std::to_string(leader), std::to_string(victim)});
    else
      forge.insert(forge.end(), {std::to_string(victim), std::to_string(leader), "1", "0", "0"});
    ASSERT_EQ(run("fake-" + id, forge).out.size(), 1u);
    if (c.claim) {
      std::vector<std::string> claim = as_other;
      claim.insert(claim.end(), {"group", std::to_string(victim), std::to_string(leader)});
      EXPECT_EQ(run("claim-" + id, claim).out, (std::vector<std::string>{"group 5"}));  // access denied
    }
    if (c.own_group) {
      { std::ofstream(gate).put('\n'); }
    } else {
      // The record's process is refused as a target, as one the service
      // does not hold.
      EXPECT_EQ(run("kill-" + id, {"zt_kill", "-" + std::to_string(leader), "TERM"}).out,
                (std::vector<std::string>{"kill -1 errno 3"}));
    }
    // The leader's group is the leader alone: the TERM ends it.
    EXPECT_EQ(programs_.wait_exit(leader, 30000), std::optional<int>(c.own_record ? 0 : 128 + SIGTERM));
    EXPECT_FALSE(programs_.wait_exit(victim, 500).has_value());
    kill(victim, SIGKILL);
  }
}

// Each thread has its own signal record: two threads running handlers at
// once see their own signal, errno and fields; a handler that raises
// another signal on its thread still counts as running once the inner
// handler returns; a thread the runtime did not start gets a record on
// first use.
TEST_F(ZanRuntimeTest, ThreadSignalRecords) {
  Result r = run("record", {"zt_signal", "record"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"current 16 17 errno 33 34 records differ 1 overlapped differ 1",
                                             "after: main 0 thread 0; reaped main 1 thread 0",
                                             "nested: outer 16 inner 17 outer after inner 16",
                                             "foreign thread: errno 7 record 1"}));
}

// Durations as ticks of 1/60 s, each 32-bit half truncated on its own.
TEST_F(ZanRuntimeTest, FileTimeTicks) {
  Result r = run("ticks", {"zt_signal", "ticks", "0", "10000000", "166666", "166667", "0xFFFFFFFF",
                           "0x100000000", "0x1FFFFFFFF", "864000000000"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"0", "60", "0", "1", "25769", "25769", "51538", "5183999"}));
}

// signal() of SIGCHLD while an ended child waits to be reaped runs the new
// handler at once; sigaction() does not, nor signal() once it is reaped.
TEST_F(ZanRuntimeTest, SigchldForAnEndedChild) {
  Result r = run("sigchld", {"zt_signal", "sigchld", "/bin/true"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (std::vector<std::string>{"sigaction seen []", "signal seen [ SIGCHLD]", "reaped seen []"}));
}

// With ZAN_DEFAULT_WIN32_FAULT the host's default takes an access
// violation: the process dies by the fault and its code is still recorded.
TEST_F(ZanRuntimeTest, DefaultWin32Fault) {
  ScopedEnv fault("ZAN_DEFAULT_WIN32_FAULT", "1");
  pid_t pid = start("segv", {"zt_signal", "segv"});
  EXPECT_EQ(programs_.wait_exit(pid, 30000), std::optional<int>(128 + SIGSEGV));
  EXPECT_EQ(recorded_code(drive_.path(), pid), 0xC0000005u);
}

// The dump of a process-table entry: the program, its parent (native), ids,
// umask, descriptors and the signal table with the handler's token; slots
// out of range print nothing; a file time in UTC.
TEST_F(ZanRuntimeTest, ProcessTableDump) {
  ScopedEnv tz("TZ", "UTC");
  pid_t pid = start("dump", {"zt_signal", "dump"});
  ASSERT_EQ(programs_.wait_exit(pid, 30000), std::optional<int>(0));
  std::vector<std::string> lines = out("dump");
  ASSERT_EQ(lines.size(), 56u);
  std::string program = testing::test_bin("zt_signal");
  EXPECT_EQ(lines[0], "Process " + std::to_string(pid) + ", program " + program);
  // The ids are the emulated ones of the process's user and group (root is
  // 0; a host user or group of this computer has bit 28 over its RID, 1000
  // + 2 x uid or 1001 + 2 x gid), the effective ones -1 while equal.
  std::string uid = geteuid() == 0 ? "0" : std::to_string(0x10000000u | (1000 + 2 * geteuid()));
  std::string gid = std::to_string(0x10000000u | (1001 + 2 * getegid()));
  const std::vector<std::string> head = {"\tppid is not a Zantrix application", "\tuid = " + uid + " euid = 4294967295",
                                         "\tgid = " + gid + " egid = 4294967295", "\tCurrent umask is 0x12",
                                         "\tProcess uses a umask of 022", "\tProcess has 3 open files",
                                         "\t\tDescriptor 0 (references 1)"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 8), head);
  // The standard descriptors: output and error are the files the test gave
  // (disk, write only); input is whatever the test itself was given.
  const std::vector<std::string> out_err = {
      "\t\tDescriptor 1 (references 1)", "\t\t\tType     - 2 (Add in)", "\t\t\tFlags    - 0x0",
      "\t\t\tValue    - 0x1", "\t\tDescriptor 2 (references 1)", "\t\t\tType     - 2 (Add in)",
      "\t\t\tFlags    - 0x0", "\t\t\tValue    - 0x1", "\tSignal table:", "\t\tSIGHUP is defaulted",
      "\t\tSIGINT is ignored"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 11, lines.begin() + 22), out_err);
  EXPECT_EQ(lines[35], "\t\tSIGUSR1 causes call to 0x5a480000");
  EXPECT_EQ(lines[50], "\t\tSIGXFSZ is defaulted");
  EXPECT_EQ(lines[51], "");
  EXPECT_EQ(lines[52], "out of range 0 0");
  EXPECT_EQ(lines[53], std::to_string(pid) + " " + program);
  EXPECT_EQ(lines[54], "\tppid is not a Zantrix application");
  EXPECT_EQ(lines[55], "filetime 1 1625140800");
}

// As an ordinary user who owns the drive root (the kernel service and the
// program both as that user): the names of the own user and group and a
// lookup by name agree with the native build, root is out of reach, and
// the runtime marks the user local, knows no emulated parent and counts
// the groups without writing.
TEST_F(ZanRuntimeTest, IdentitiesAsTheDriveRootsOwner) {
  if (geteuid() == 0) GTEST_SKIP() << "the owner of the drive root is an ordinary user here";
  struct passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  std::string name = me->pw_name;
  start_keeper();
  Result zan = run("zan", {"zt_ident", "who", name});
  Result native = run("native", {"zt_ident_native", "who", name});
  EXPECT_EQ(zan.status, 0) << zan.err;
  EXPECT_EQ(native.status, 0) << native.err;
  struct group* gr = getgrgid(getegid());
  ASSERT_NE(gr, nullptr);
  std::vector<std::string> common = {"user " + name, std::string("group ") + gr->gr_name,
                                     "pwnam " + name + " same-uid 1", "setuid0 -1 EPERM", "umask 022"};
  EXPECT_EQ(native.out, common);
  std::vector<std::string> expected = common;
  expected.insert(expected.end(), {"local-bit 1", "ppid 1", "getgroups-count-positive 1 untouched 1",
                                   "getgroups-listed 1 primary-first 1"});
  EXPECT_EQ(zan.out, expected);
}


}  // namespace
}  // namespace ostrel::zan
