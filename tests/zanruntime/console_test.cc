// Programs over the runtime on a real terminal: each runs in a tmux pane of
// its own (a tmux server of the test's own socket, 80x24 panes) under a
// private drive root with the kernel service. The first process of a
// console starts zantty, later ones register with it; the console's close,
// log-off and shutdown end its programs through zantty.
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/zan_runtime_fixture.h"
#include "tests/support/zantty_servers.h"

namespace ostrel::zan {
namespace {

using Clock = std::chrono::steady_clock;

// Runs argv to its end; its standard output, and its exit status in
// *status.
std::string capture(const std::vector<std::string>& argv, int* status = nullptr) {
  int p[2];
  if (pipe(p) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = -1;
  waitpid(pid, &st, 0);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<pid_t> servers_of(pid_t id) { return testing::zantty_servers_of(id); }

bool alive(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return !stat.empty() && close_paren != std::string::npos && stat.size() > close_paren + 2 &&
         stat[close_paren + 2] != 'Z';
}

class ZanConsoleTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zancons");
    ASSERT_EQ(mkdir((drive_.path() + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(program().c_str(), (drive_.path() + "/bin/zt_console").c_str()), 0);
    start_keeper();
    socket_ = "zancons-" + std::to_string(getpid()) + "-" + std::to_string(++sessions_);
  }
  void TearDown() override {
    tmux({"kill-server"});
    ZanRuntimeFixture::TearDown();
  }
  std::string tmux(std::vector<std::string> args, int* status = nullptr) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return capture(args, status);
  }
  // Starts a session NAME of 80x24 running command (a shell line); the
  // pane stays when its program ends.
  void session(const std::string& name, const std::string& command) {
    int status = -1;
    tmux({"start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";", "new-session", "-d", "-s", name, "-x",
          "80", "-y", "24", command},
         &status);
    ASSERT_EQ(status, 0);
  }
  std::string screen(const std::string& name, bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", name};
    if (escapes) args.insert(args.begin() + 2, "-e");
    return tmux(args);
  }
  std::string cursor(const std::string& name) {
    return tmux({"display-message", "-p", "-t", name, "#{cursor_x},#{cursor_y}"});
  }
  bool pane_dead(const std::string& name) { return tmux({"display-message", "-p", "-t", name, "#{pane_dead}"}) == "1\n"; }
  // The pane's lines, its history too, without the empty ones and tmux's
  // own note of a dead pane (which may scroll the first line away).
  std::vector<std::string> lines(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& l : testing::split_lines(tmux({"capture-pane", "-p", "-S", "-", "-t", name}), true))
      if (!l.empty() && l.rfind("Pane is dead", 0) != 0) out.push_back(l);
    return out;
  }
  // The pid a program shows after word on its screen ("parent 123").
  pid_t shown_pid(const std::string& name, const std::string& word) {
    pid_t pid = -1;
    testing::eventually([&] {
      for (const std::string& l : lines(name))
        if (l.rfind(word + " ", 0) == 0) pid = atoi(l.c_str() + word.size() + 1);
      return pid > 0;
    }, 30000);
    return pid;
  }
  std::string program() { return testing::test_bin("zt_console"); }

  static inline int sessions_ = 0;
  std::string socket_;
};

// A program's last line is on the screen before the shell's next prompt:
// the close of its terminal drains zantty's output.
TEST_F(ZanConsoleTest, LastLineBeforeTheNextPrompt) {
  session("lines", program() + " lines; echo PROMPT");
  ASSERT_TRUE(testing::eventually([&] { return pane_dead("lines"); }, 30000)) << screen("lines");
  EXPECT_EQ(lines("lines"), (std::vector<std::string>{"first line", "second line", "last line", "PROMPT"}))
      << screen("lines");
}

// The same escape program, natively and over the runtime (its output
// through zantty's interpreter), leaves the same screen, colours and cursor:
// a clear, cursor positions with both parameters, a clear to the end of the
// line, SGR 31 and 0, a tab from column 1 to 9, backspace, carriage return,
// moves that stop at the edges and the wrap at column 80.
TEST_F(ZanConsoleTest, EscapeProgramAsNative) {
  session("native", "exec " + program() + "_native escape");
  session("zan", "exec " + program() + " escape");
  for (const char* name : {"native", "zan"})
    ASSERT_TRUE(testing::eventually([&] { return screen(name).find("end") != std::string::npos; }, 30000))
        << name << "\n" << screen(name);
  std::string native = screen("native", true);
  EXPECT_EQ(screen("zan"), screen("native"));
  EXPECT_EQ(screen("zan", true), native);
  EXPECT_NE(native.find("\033[31mRED"), std::string::npos) << native;
  EXPECT_EQ(cursor("zan"), cursor("native"));
}

// The host sleeps of that program (its command line "sleep 37.5").
std::vector<pid_t> sleeps_of_host_child() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = atoi(entry.path().filename().c_str());
    if (pid <= 0 || !alive(pid)) continue;
    std::string cmdline = testing::read_file(entry.path().string() + "/cmdline");
    if (cmdline.find("sleep") != std::string::npos && cmdline.find(std::string("\0" "37.5\0", 6)) != std::string::npos)
      found.push_back(pid);
  }
  return found;
}

// Ctrl-C reaches the whole foreground job, as natively: the host program
// that a program (which survives Ctrl-C, as a shell does) started in the
// foreground ends.
TEST_F(ZanConsoleTest, CtrlCReachesTheForegroundHostPrograms) {
  ASSERT_EQ(symlink("/bin/sleep", (drive_.path() + "/bin/sleep").c_str()), 0);
  session("host", "exec " + program() + " host-child");
  ASSERT_TRUE(testing::eventually([&] { return screen("host").find("ready") != std::string::npos; }, 30000))
      << screen("host");
  ASSERT_TRUE(testing::eventually([&] { return !sleeps_of_host_child().empty(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tmux({"send-keys", "-t", "host", "C-c"});
  EXPECT_TRUE(testing::eventually([&] { return sleeps_of_host_child().empty(); }, 10000)) << screen("host");
  EXPECT_TRUE(testing::eventually([&] { return screen("host").find("child ended") != std::string::npos; }, 10000))
      << screen("host");
  for (pid_t pid : sleeps_of_host_child()) kill(pid, SIGKILL);
}

// A host program that a program on the console starts gets no way to the
// console server: started by root's program as a daemon of another user
// (a session of its own, its standard descriptors away from the terminal),
// it writes a queued write into every socket it holds, and nothing of it
// reaches the screen, from the start of a fork child (an exec) or of a
// vfork child. A program over the runtime behind a host shell still writes
// through the server.
TEST_F(ZanConsoleTest, AHostProgramGetsNoWayToTheConsoleServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the host program drops to another user";
  ASSERT_EQ(symlink("/usr/bin/setsid", (drive_.path() + "/bin/setsid").c_str()), 0);
  ASSERT_EQ(symlink("/bin/sh", (drive_.path() + "/bin/sh").c_str()), 0);
  const std::string stranger =
      "exec </dev/null >/dev/null 2>&1; for f in /proc/self/fd/*; do n=${f##*/}; "
      "if [ -S \"$f\" ]; then printf \"\\x5a\\x54\\x57\\x52stranger %s\\n\" \"$(id -u)\" >&$n; fi; done; exit 0";
  for (const char* start : {"fork", "vfork"}) {
    SCOPED_TRACE(start);
    std::string name = std::string("daemon-") + start;
    session(name, "exec " + program() + " run " + start +
                      " /bin/setsid /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c '" +
                      stranger + "'");
    ASSERT_TRUE(testing::eventually([&] { return screen(name).find("ran ") != std::string::npos; }, 30000))
        << screen(name);
    EXPECT_EQ(lines(name), (std::vector<std::string>{"run", "ran 0"})) << screen(name);
  }
  session("behind-shell", "exec " + program() + " run fork /bin/sh -c 'exec " + program() + " lines'");
  EXPECT_TRUE(testing::eventually([&] { return screen("behind-shell").find("ran 0") != std::string::npos; }, 30000))
      << screen("behind-shell");
  EXPECT_EQ(lines("behind-shell"), (std::vector<std::string>{"run", "first line", "second line", "last line", "ran 0"}));
}

// What full-screen programs send shows as natively: sequences of other
// terminals (the cursor hidden and shown, character sets, keypad modes) are
// taken, never shown; a line of 80 columns and its line end leave no blank
// line; the bottom right cell does not scroll the screen.
TEST_F(ZanConsoleTest, FullScreenOutputAsNative) {
  session("native", "exec " + program() + "_native full-screen");
  session("zan", "exec " + program() + " full-screen");
  for (const char* name : {"native", "zan"})
    ASSERT_TRUE(testing::eventually([&] { return screen(name).find("end") != std::string::npos; }, 30000))
        << name << "\n" << screen(name);
  EXPECT_EQ(screen("zan"), screen("native"));
  EXPECT_EQ(screen("zan", true), screen("native", true));
  EXPECT_EQ(cursor("zan"), cursor("native"));
  EXPECT_EQ(screen("zan").find("25"), std::string::npos) << screen("zan");
}

// With a UTF-8 locale the text a program writes, and the echo of UTF-8
// typed at the keyboard, show as natively: the terminal's bytes are its
// character set, not one character each.
TEST_F(ZanConsoleTest, Utf8AsNative) {
  const std::string utf8 = "LANG=C.UTF-8 exec ";
  session("n-out", utf8 + program() + "_native utf8");
  session("z-out", utf8 + program() + " utf8");
  session("n-echo", utf8 + testing::test_bin("zt_tty_native") + " line");
  session("z-echo", utf8 + testing::test_bin("zt_tty") + " line");
  for (const char* name : {"n-out", "z-out", "n-echo", "z-echo"}) {
    const char* wait_for = name[2] == 'o' ? "end" : "ready";
    ASSERT_TRUE(testing::eventually([&] { return screen(name).find(wait_for) != std::string::npos; }, 30000))
        << name << "\n" << screen(name);
  }
  EXPECT_EQ(screen("z-out"), screen("n-out"));
  EXPECT_NE(screen("z-out").find("h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac"), std::string::npos) << screen("z-out");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* name : {"n-echo", "z-echo"}) tmux({"send-keys", "-t", name, "-l", "w\xc3\xb6rld \xe2\x82\xac"});
  for (const char* name : {"n-echo", "z-echo"}) tmux({"send-keys", "-t", name, "Enter"});
  for (const char* name : {"n-echo", "z-echo"})
    ASSERT_TRUE(testing::eventually([&] { return screen(name).find("\nend") != std::string::npos; }, 30000))
        << name << "\n" << screen(name);
  EXPECT_EQ(screen("z-echo"), screen("n-echo"));
  EXPECT_NE(screen("z-echo").find("> w\xc3\xb6rld \xe2\x82\xac"), std::string::npos) << screen("z-echo");
}

// The terminal by name: on a console "/dev/tty" opens and writes through
// zantty and cannot seek; without one it does not open.
TEST_F(ZanConsoleTest, TheTerminalByName) {
  session("tty", "exec " + program() + " tty");
  ASSERT_TRUE(testing::eventually([&] { return pane_dead("tty"); }, 30000)) << screen("tty");
  EXPECT_EQ(lines("tty"), (std::vector<std::string>{"via tty", "seek -1 22", "close 0"})) << screen("tty");
  // A session of its own has no terminal, whatever the test's is.
  testing::ProgramResult r = run("notty", {"/usr/bin/setsid", "-w", program(), "tty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (std::vector<std::string>{"open -1 2"}));
}

// One zantty per console, with the first program's pid as its argument; a
// fork child and the image it execs register with it and start no second
// one; it ends once the last of them has ended, everything written.
TEST_F(ZanConsoleTest, OneServerPerConsole) {
  session("family", "exec " + program() + " family");
  pid_t parent = shown_pid("family", "parent");
  ASSERT_GT(parent, 0) << screen("family");
  pid_t image = shown_pid("family", "exec image");
  ASSERT_GT(image, 0) << screen("family");
  EXPECT_EQ(servers_of(parent).size(), 1u);
  EXPECT_EQ(servers_of(image).size(), 0u);
  ASSERT_TRUE(testing::eventually([&] { return pane_dead("family"); }, 30000)) << screen("family");
  EXPECT_TRUE(testing::eventually([&] { return servers_of(parent).empty(); }, 10000));
  std::vector<std::string> want = {"parent " + std::to_string(parent), "fork child",
                                   "exec image " + std::to_string(image), "parent done"};
  EXPECT_EQ(lines("family"), want) << screen("family");
}

// Closing the pane of a program that handles SIGTERM, SIGHUP and SIGQUIT
// runs its handlers in that order, a second and then two apart; SIGKILL
// ends it. So too for the image that a program execs (its signal routine
// is the new image's).
TEST_F(ZanConsoleTest, CloseEscalates) {
  for (const char* mode : {"signals", "exec-signals"}) {
    SCOPED_TRACE(mode);
    // The program names the file in its drive root.
    std::string file = drive_.path() + "/" + mode + ".txt";
    std::string name = std::string("close-") + mode;
    session(name, "exec " + program() + " " + mode + " /" + mode + ".txt");
    pid_t pid = shown_pid(name, "ready");
    ASSERT_GT(pid, 0) << screen(name);
    tmux({"kill-session", "-t", name});
    std::vector<std::pair<std::string, Clock::time_point>> seen;
    ASSERT_TRUE(testing::eventually([&] {
      std::vector<std::string> now = testing::split_lines(testing::read_file(file), false);
      for (size_t i = seen.size(); i < now.size(); ++i) seen.emplace_back(now[i], Clock::now());
      return seen.size() >= 3;
    }, 30000, 20));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "SIGTERM");
    EXPECT_EQ(seen[1].first, "SIGHUP");
    EXPECT_EQ(seen[2].first, "SIGQUIT");
    EXPECT_GE(seen[1].second - seen[0].second, std::chrono::milliseconds(800));
    EXPECT_GE(seen[2].second - seen[1].second, std::chrono::milliseconds(1800));
    EXPECT_TRUE(testing::eventually([&] { return !alive(pid); }, 30000));
  }
}

// A fork child that makes itself a group leader with setpgrp leaves the
// console: its standard output and error go to the null device, the
// terminal cannot be opened again, and zantty ends once the parent has
// ended although the child runs on.
TEST_F(ZanConsoleTest, SetpgrpLeavesTheConsole) {
  std::string file = drive_.path() + "/detach.txt";
  session("detach", "exec " + program() + " detach /detach.txt");
  pid_t parent = shown_pid("detach", "parent");
  pid_t child = shown_pid("detach", "child");
  ASSERT_GT(parent, 0) << screen("detach");
  ASSERT_GT(child, 0) << screen("detach");
  ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(file).empty(); }, 30000));
  EXPECT_EQ(testing::read_file(file), "leader 1 write 13 19 tty -1 ENOENT\n");
  ASSERT_TRUE(testing::eventually([&] { return pane_dead("detach"); }, 30000)) << screen("detach");
  EXPECT_TRUE(testing::eventually([&] { return servers_of(parent).empty(); }, 10000));
  EXPECT_TRUE(alive(child));
  EXPECT_EQ(lines("detach"), (std::vector<std::string>{"parent " + std::to_string(parent),
                                                       "child " + std::to_string(child)}));
  kill(child, SIGKILL);
}

// "ostrelctl console-event logoff PID" ends the console's programs at once
// (no handler runs); under a service, whose window station nobody sees, a
// log-off is ignored and a shutdown ends them.
TEST_F(ZanConsoleTest, LogOffAndShutdown) {
  std::string file = drive_.path() + "/signals.txt";
  session("logoff", "exec " + program() + " signals /signals.txt");
  session("service", "OSTREL_SERVICE_NAME=svc exec " + program() + " signals /signals.txt");
  pid_t pid = shown_pid("logoff", "ready");
  pid_t service = shown_pid("service", "ready");
  ASSERT_GT(pid, 0) << screen("logoff");
  ASSERT_GT(service, 0) << screen("service");
  std::string ctl = testing::test_bin("ostrelctl");
  int status = -1;
  capture({ctl, "console-event", "logoff", std::to_string(pid)}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(testing::eventually([&] { return !alive(pid); }, 30000));
  capture({ctl, "console-event", "logoff", std::to_string(service)}, &status);
  EXPECT_EQ(status, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(alive(service));
  capture({ctl, "console-event", "shutdown", std::to_string(service)}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(testing::eventually([&] { return !alive(service); }, 30000));
  EXPECT_EQ(testing::read_file(file), "");
  capture({ctl, "console-event", "reboot", std::to_string(service)}, &status);
  EXPECT_EQ(status, 2);
}

// The terminal's settings ("stty -g") are the same before and after a
// program read a line through zantty, whether it ended by itself, by Ctrl-C
// or was killed: zantty puts them back when its last client goes, and on
// every way it ends. A killed program leaves zantty to notice, so that row
// looks again for a bounded time.
TEST_F(ZanConsoleTest, TerminalSettingsComeBack) {
  struct Row {
    const char* id;
    const char* keys;  // sent once the program is ready; null: it is killed
  };
  for (const Row& row : {Row{"ends", "Enter"}, Row{"ctrl-c", "C-c"}, Row{"killed", nullptr}}) {
    SCOPED_TRACE(row.id);
    std::string dir = drive_.path() + "/" + row.id;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string prog = "ZT_TTY_END=1 " + testing::test_bin("zt_tty") + " line";
    // The shell traps the interrupt, as it would end with its program
    // otherwise: the terminal's Ctrl-C reaches the whole foreground job.
    std::string script = "trap : INT; stty -g > " + dir + "/before; ";
    if (row.keys) {
      script += prog + "; stty -g > " + dir + "/after; ";
    } else {
      script += prog + " < /dev/tty & echo $! > " + dir + "/pid; wait; for i in 1 2 3 4 5 6 7 8 9 10; do stty -g > " +
                dir + "/after; cmp -s " + dir + "/before " + dir + "/after && break; sleep 0.5; done; ";
    }
    script += "echo settings-done";
    std::string name = std::string("stty-") + row.id;
    session(name, script);
    ASSERT_TRUE(testing::eventually([&] { return screen(name).find("ready") != std::string::npos; }, 30000))
        << screen(name);
    if (row.keys) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tmux({"send-keys", "-t", name, "x", row.keys});
    } else {
      pid_t pid = 0;
      ASSERT_TRUE(testing::eventually([&] { return (pid = atoi(testing::read_file(dir + "/pid").c_str())) > 0; }));
      kill(pid, SIGKILL);
    }
    ASSERT_TRUE(testing::eventually([&] { return screen(name).find("settings-done") != std::string::npos; }, 30000))
        << screen(name);
    std::string before = testing::read_file(dir + "/before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(testing::read_file(dir + "/after"), before);
  }
}

// Keyboard input, the same C source natively and over the runtime in two
// panes: each row's keys go to both once the program is ready, and both
// panes then show the same screen, which holds the row's line.
struct KeyGroup {
  int pause_ms;  // before the group
  std::vector<std::string> keys;
};

struct KeyRow {
  const char* id;
  const char* mode;
  std::vector<KeyGroup> keys;  // send-keys groups, in order
  const char* shown;           // a line of the screen
};

const KeyRow kKeyRows[] = {
    {"edited-line", "line", {{300, {"ab", "BSpace", "c", "Enter"}}}, "read 3 [ac\\x0a]"},
    {"password", "password", {{300, {"secret", "Enter"}}}, "length 7"},
    {"eof-at-line-start", "eof", {{300, {"C-d"}}}, "read 0"},
    {"raw", "raw", {{300, {"xyz", "C-d"}}, {100, {"C-c"}}, {100, {"Up"}}}, "raw 8 [xyz\\x04\\x03\\x1b[A]"},
    {"poll", "poll", {}, "vtime 5: 0 half a second 1"},
    {"typed-ahead", "ahead", {{0, {"ab", "Enter"}}, {100, {"BSpace", "BSpace"}}, {100, {"c", "Enter"}}},
     "second 2 [c\\x0a]"},
    {"sigint", "sigint", {{500, {"C-c"}}}, "read -1 EINTR handler 1"},
    // A select without a time limit that only the signal ends.
    {"select-sigint", "select-sigint", {{500, {"C-c"}}}, "select -1 EINTR handler 1"},
    // A line starts both selects at once; the key comes half a second in.
    {"select", "select", {{300, {"go", "Enter"}}, {500, {"x", "Enter"}}}, "select 1 set 1"},
    {"calls", "calls", {}, "non-blocking read: -1 EAGAIN"},
};

TEST_F(ZanConsoleTest, KeyboardAsNative) {
  std::string native = testing::test_bin("zt_tty_native"), zan = testing::test_bin("zt_tty");
  for (const KeyRow& row : kKeyRows) {
    SCOPED_TRACE(row.id);
    std::string n = std::string("n-") + row.id, z = std::string("z-") + row.id;
    std::string native_args = std::string(row.mode), zan_args = std::string(row.mode);
    if (std::string(row.mode) == "calls") {
      native_args += " " + drive_.path() + "/calls.txt";
      zan_args += " /calls.txt";
    }
    session(n, "exec " + native + " " + native_args);
    session(z, "exec " + zan + " " + zan_args);
    for (const std::string& name : {n, z})
      ASSERT_TRUE(testing::eventually([&] { return screen(name).find("ready") != std::string::npos; }, 30000))
          << name << "\n" << screen(name);
    for (const KeyGroup& group : row.keys) {
      std::this_thread::sleep_for(std::chrono::milliseconds(group.pause_ms));
      for (const std::string& name : {n, z}) {
        std::vector<std::string> args = {"send-keys", "-t", name};
        args.insert(args.end(), group.keys.begin(), group.keys.end());
        tmux(args);
      }
    }
    for (const std::string& name : {n, z})
      ASSERT_TRUE(testing::eventually([&] { return screen(name).find("\nend") != std::string::npos; }, 30000))
          << name << "\n" << screen(name);
    EXPECT_EQ(screen(z), screen(n));
    EXPECT_NE(screen(z).find(row.shown), std::string::npos) << screen(z);
    tmux({"kill-session", "-t", n});
    tmux({"kill-session", "-t", z});
  }
}

// What the text fixes, which a native terminal has otherwise: the server's
// default attributes (also as termio, its local modes cut to 16 bits), the
// terminal's name by group, tcsetpgrp only to the caller's own pid, the
// screen size (which cannot be set), a type without terminal requests
// (error 90), isatty of a descriptor that is not open, ctermid.
TEST_F(ZanConsoleTest, TerminalCallsAsTheTextSays) {
  session("text", "exec " + testing::test_bin("zt_tty") + " text");
  ASSERT_TRUE(testing::eventually([&] { return screen("text").find("\nend") != std::string::npos; }, 30000))
      << screen("text");
  std::vector<std::string> got = lines("text");
  ASSERT_GE(got.size(), 2u) << screen("text");
  std::string group = got[1].substr(got[1].rfind(' ') + 1);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "tcgetattr 0: 100 5 30 4001b 8 1b 3 7f 4 1 0 speeds 15 15",
                     "ttyname /dev/tty/" + group + " group " + group,
                     "tcsetpgrp other: -1 EPERM",
                     "tcsetpgrp own: 0 group is the pid 1",
                     "tcflush 3: -1 EINVAL",
                     "termio 0: 1b 8 speeds ff",
                     "screen 0: 24 80 0 0",
                     "set screen: -1 90",
                     "file: ioctl -1 90 ttyname null",
                     "isatty closed: 0 EINVAL",
                     "ctermid /dev/tty /dev/tty 1",
                     "end"}))
      << screen("text");
}

}  // namespace
}  // namespace ostrel::zan
