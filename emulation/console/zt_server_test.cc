// zantty as its clients meet it: started for a console id with the ready
// event of that id, reached through its data pipe and its endpoint. The
// test process is the client; its remote entry stands for a client's
// signal routine and records the signals it is started with.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulation/console/zt_line.h"
#include "emulation/console/zt_server.h"
#include "emulation/kernel/zc_interface.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/process/process.h"
#include "platform/net/remote.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/run_input.h"

namespace ostrel::zantty {
namespace {

using namespace ostrel::zan;

std::mutex g_lock;
std::vector<int> g_signals;

DWORD record_signal(void* parameter) {
  std::lock_guard<std::mutex> g(g_lock);
  g_signals.push_back(static_cast<int>(reinterpret_cast<intptr_t>(parameter)));
  return 0;
}

std::vector<int> signals_seen() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_signals;
}

uint32_t g_token = 0;
void raise_address(RpcServerCall* call) { call->out.words = {g_token}; }
// The interrupt event, when a test has one, handed to the server that
// names itself (none otherwise).
HANDLE g_interrupt = nullptr;
void interrupt_event(RpcServerCall* call) {
  uint32_t value = 0;
  HANDLE server = g_interrupt ? OpenProcess(PROCESS_DUP_HANDLE, FALSE, call->in.words.at(0)) : nullptr;
  HANDLE there = nullptr;
  if (server && DuplicateHandle(GetCurrentProcess(), g_interrupt, server, &there, 0, FALSE, DUPLICATE_SAME_ACCESS))
    value = handle_value(there);
  if (server) CloseHandle(server);
  call->out.words = {value};
}
const RpcServerRoutine kCallbacks[] = {raise_address, interrupt_event};
const RPC_DISPATCH_TABLE kCallbackTable = {2, kCallbacks};

class ZanttyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("zantty", false));
    // Callers of another user reach the endpoint too.
    ASSERT_EQ(chmod(drive_.path().c_str(), 0755), 0);
    programs_.set_root(drive_.path());
    g_token = RegisterRemoteEntry(record_signal);
    ASSERT_NE(g_token, 0u);
    rpc_client_set_callbacks(&ZanConsole_ClientIfSpec, &kCallbackTable);
    std::lock_guard<std::mutex> g(g_lock);
    g_signals.clear();
  }
  void TearDown() override {
    if (g_interrupt) CloseHandle(g_interrupt);
    g_interrupt = nullptr;
    if (binding_) RpcBindingFree(&binding_);
    if (pipe_) CloseHandle(pipe_);
    if (ready_) CloseHandle(ready_);
    programs_.stop_all(2000);
    // The entry's listener lives in this drive root: the next test's
    // starts in its own.
    CloseRemoteEntries();
  }
  // zantty for the console of this process, connected.
  void start_server() {
    id_ = std::to_string(getpid());
    ready_ = CreateEventA(nullptr, TRUE, FALSE, ("ZanConsoleReady" + id_).c_str());
    ASSERT_NE(ready_, nullptr);
    server_ = programs_.start("zantty", {testing::test_bin("zantty"), id_});
    ASSERT_GT(server_, 0);
    ASSERT_EQ(WaitForSingleObject(ready_, 30000), WAIT_OBJECT_0) << out();
    ASSERT_NO_FATAL_FAILURE(connect());
  }
  // The data pipe and the endpoint of the zantty that is ready.
  void connect() {
    std::string pipe_name = "\\\\.\\PIPE\\ZRTTY" + id_;
    ASSERT_TRUE(testing::eventually([&] {
      pipe_ = CreateFileA(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
      if (pipe_ == INVALID_HANDLE_VALUE) pipe_ = nullptr;
      return pipe_ != nullptr;
    }));
    std::string binding = "ncalrpc:[" + ZanConsoleEndpoint(getpid()) + "]";
    ASSERT_EQ(RpcBindingFromStringBindingA(binding.c_str(), &binding_), RPC_S_OK);
  }
  std::string out() { return testing::read_file(drive_.path() + "/zantty.out"); }

  testing::DriveRoot drive_;
  testing::Programs programs_;
  std::string id_;
  HANDLE ready_ = nullptr;
  HANDLE pipe_ = nullptr;
  RPC_BINDING_HANDLE binding_ = nullptr;
  pid_t server_ = -1;
};

// Without exactly one argument that starts with a digit: the usage line on
// standard output and exit code 1.
TEST_F(ZanttyTest, UsageLine) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"1", "2"}, {"x1"}, {""}}) {
    int status = -1;
    std::string text = testing::run_with_input(testing::test_bin("zantty"), args, "", &status);
    EXPECT_EQ(status, 1) << args.size();
    EXPECT_EQ(text, kUsage);
  }
}

// The endpoint of console 7, as the runtime binds to it.
TEST(ZanttyEndpointTest, NamedByTheConsoleId) { EXPECT_EQ(ZanConsoleEndpoint(7), "Zantrix Console 7"); }

// Registration and deregistration act on the calling process whatever pid
// the call names; a second registration keeps the first entry; control
// events reach the registered processes through their signal routines.
TEST_F(ZanttyTest, RegistrationActsOnTheCaller) {
  start_server();
  uint32_t server = 0;
  ASSERT_EQ(ConsoleRegisterProcess(binding_, 1, &server), RPC_S_OK);
  EXPECT_EQ(server, static_cast<uint32_t>(server_));
  ASSERT_EQ(ConsoleRegisterProcess(binding_, getpid(), &server), RPC_S_OK);
  int32_t result = -1;
  ASSERT_EQ(ConsoleDeliverControlEvent(binding_, 0, &result), RPC_S_OK);  // Ctrl-C: the interrupt signal
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(testing::eventually([] { return !signals_seen().empty(); }));
  // Deregistering "pid 1" takes the caller off: Ctrl-Break reaches nobody,
  // and after a new registration Ctrl-C reaches the caller once.
  ASSERT_EQ(ConsoleDeregisterProcess(binding_, 1), RPC_S_OK);
  ASSERT_EQ(ConsoleDeliverControlEvent(binding_, 1, &result), RPC_S_OK);
  ASSERT_EQ(ConsoleRegisterProcess(binding_, 1, &server), RPC_S_OK);
  ASSERT_EQ(ConsoleDeliverControlEvent(binding_, 0, &result), RPC_S_OK);
  ASSERT_TRUE(testing::eventually([] { return signals_seen().size() >= 2; }));
  EXPECT_EQ(signals_seen(), (std::vector<int>{2, 2}));
  // An event the console does not raise here is not handled.
  ASSERT_EQ(ConsoleDeliverControlEvent(binding_, 4, &result), RPC_S_OK);
  EXPECT_EQ(result, 0);
}

// The line discipline's procedures on a server without a console: the
// default attributes, set and read back; flow, flush and "when" checked;
// the screen buffer of its own (24x80); no input (a non-blocking read
// fails with error 11, readiness for reading times out); the output side
// drains; a write is taken whole; a call with the wrong words is refused.
TEST_F(ZanttyTest, ProceduresOfTheLineDiscipline) {
  start_server();
  RpcCallData out;
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleGetAttributes, {}, &out), RPC_S_OK);
  ASSERT_EQ(out.words, (std::vector<uint32_t>{0, 0}));
  ASSERT_EQ(out.blocks.size(), 1u);
  ASSERT_EQ(out.blocks[0].size(), sizeof(TermiosRecord));
  TermiosRecord t;
  memcpy(&t, out.blocks[0].data(), sizeof t);
  EXPECT_EQ(t.lflag, 0x4001Bu);
  EXPECT_EQ(t.iflag, 0x100u);
  EXPECT_EQ(t.cc[kVErase], 0x08);
  EXPECT_EQ(t.cc[kVKill], 0x1B);
  EXPECT_EQ(t.cc[kVQuit], 0x7F);
  EXPECT_EQ(t.ispeed, 15u);
  EXPECT_EQ(t.ospeed, 15u);
  t.lflag &= ~kEcho;
  t.cc[kVMin] = 0;
  RpcCallData set;
  set.words = {3};  // no such "when"
  set.blocks = {std::string(reinterpret_cast<const char*>(&t), sizeof t)};
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleSetAttributes, set, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0xFFFFFFFFu, 22}));
  set.words = {1};
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleSetAttributes, set, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0, 0}));
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleGetAttributes, {}, &out), RPC_S_OK);
  EXPECT_EQ(out.blocks.at(0), set.blocks[0]);

  struct Case {
    uint32_t proc;
    uint32_t word;
    std::vector<uint32_t> answer;
  };
  for (const Case& c : std::vector<Case>{{kConsoleFlow, 0, {0, 0}},
                                         {kConsoleFlow, 3, {0, 0}},
                                         {kConsoleFlow, 4, {0xFFFFFFFFu, 22}},
                                         {kConsoleFlow, 0xFFFFFFFFu, {0xFFFFFFFFu, 22}},
                                         {kConsoleFlush, 2, {0, 0}},
                                         {kConsoleFlush, 3, {0xFFFFFFFFu, 22}},
                                         {kConsolePeek, 100, {0, 0}}}) {
    RpcCallData in;
    in.words = {c.word};
    ASSERT_EQ(ZanConsoleCall(binding_, c.proc, in, &out), RPC_S_OK) << c.proc;
    EXPECT_EQ(out.words, c.answer) << c.proc << " " << c.word;
  }
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleGetScreenSize, {}, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0, 24, 80, 0, 0}));
  RpcCallData size;
  size.words = {30, 100, 0, 0};
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleSetScreenSize, size, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0xFFFFFFFFu, 90}));

  RpcCallData read;
  read.words = {10, static_cast<uint32_t>(getpid()), 1};
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleRead, read, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0xFFFFFFFFu, 11, 0}));
  RpcCallData wait;
  wait.words = {kReadyRead, 100};
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleWaitReady, wait, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0}));
  // The flusher finds the output buffer empty on each round.
  wait.words = {kReadyRead | kReadyWrite, 30000};
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleWaitReady, wait, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{kReadyWrite}));

  int32_t result = 0, error = 0;
  ASSERT_EQ(ConsoleWrite(binding_, "hello\n", 6, &result, &error), RPC_S_OK);
  EXPECT_EQ(result, 6);
  ASSERT_EQ(ConsoleDrain(binding_, &result, &error), RPC_S_OK);
  EXPECT_EQ(result, 0);
  for (uint32_t proc : {kConsoleFlow, kConsoleRead, kConsoleWaitReady, kConsoleSetAttributes})
    EXPECT_EQ(ZanConsoleCall(binding_, proc, {}, &out), RPC_S_INVALID_ARG) << proc;
}

// A read waits for its input or the caller's interrupt event, which the
// caller hands over at registration: the event set, the read fails with
// error 4.
TEST_F(ZanttyTest, ReadEndsOnTheCallersInterruptEvent) {
  g_interrupt = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(g_interrupt, nullptr);
  start_server();
  uint32_t server = 0;
  ASSERT_EQ(ConsoleRegisterProcess(binding_, getpid(), &server), RPC_S_OK);
  ASSERT_NE(server, 0u);
  RpcCallData in, out;
  in.words = {10, static_cast<uint32_t>(getpid()), 0};
  RPC_STATUS status = RPC_S_OK;
  std::thread reader([&] { status = ZanConsoleCall(binding_, kConsoleRead, in, &out); });
  ASSERT_TRUE(SetEvent(g_interrupt));
  reader.join();
  ASSERT_EQ(status, RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0xFFFFFFFFu, 4, 0}));
  ASSERT_TRUE(ResetEvent(g_interrupt));
  in.words[2] = 1;
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleRead, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0xFFFFFFFFu, 11, 0}));
  ASSERT_EQ(ConsoleDeregisterProcess(binding_, getpid()), RPC_S_OK);
}

// A readiness wait ends with 16 when the cancel event that the caller
// hands over with it is set; a token the caller does not hold is no cancel
// event (the wait runs to its time-out).
TEST_F(ZanttyTest, ReadinessWaitEndsOnTheCancelEvent) {
  start_server();
  HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(cancel, nullptr);
  HANDLE server = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(server_));
  ASSERT_NE(server, nullptr);
  auto token = [&] {
    HANDLE there = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), cancel, server, &there, 0, FALSE, DUPLICATE_SAME_ACCESS));
    return handle_value(there);
  };
  RpcCallData in, out;
  in.words = {kReadyRead, 0xFFFFFFFFu, token()};
  RPC_STATUS status = RPC_S_OK;
  std::thread waiter([&] { status = ZanConsoleCall(binding_, kConsoleWaitReady, in, &out); });
  ASSERT_TRUE(SetEvent(cancel));
  waiter.join();
  ASSERT_EQ(status, RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{kReadyCancelled}));
  // The same token again: the hold it named was taken and closed.
  in.words = {kReadyRead, 100, in.words[2]};
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleWaitReady, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0}));
  CloseHandle(server);
  CloseHandle(cancel);
}

// ConsoleShutdown, control events, reads and attribute changes of another
// user (not registered) are refused; root's ends the listening
// with its messages; the server ends (code 0) once its pipe is closed.
TEST_F(ZanttyTest, ShutdownAndTheEndOfThePipe) {
  start_server();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int32_t result = 0;
    if (ConsoleDeliverControlEvent(binding_, 6, &result) != RPC_S_ACCESS_DENIED) _exit(3);
    // Nor does it read the console's keys or change how they are echoed.
    RpcCallData in, out;
    in.words = {10, static_cast<uint32_t>(getpid()), 1};
    if (ZanConsoleCall(binding_, kConsoleRead, in, &out) != RPC_S_ACCESS_DENIED) _exit(4);
    in.words = {10};
    if (ZanConsoleCall(binding_, kConsolePeek, in, &out) != RPC_S_ACCESS_DENIED) _exit(5);
    in.words = {0};
    in.blocks = {std::string(sizeof(TermiosRecord), '\0')};
    if (ZanConsoleCall(binding_, kConsoleSetAttributes, in, &out) != RPC_S_ACCESS_DENIED) _exit(6);
    _exit(ConsoleShutdown(binding_) == RPC_S_ACCESS_DENIED ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  uint32_t server = 0;
  ASSERT_EQ(ConsoleRegisterProcess(binding_, getpid(), &server), RPC_S_OK);  // still listening
  ASSERT_EQ(ConsoleShutdown(binding_), RPC_S_OK);
  ASSERT_TRUE(testing::eventually([&] { return ConsoleRegisterProcess(binding_, getpid(), &server) != RPC_S_OK; }));
  EXPECT_EQ(out(),
            "calling RpcMgmtStopServerListening\nRpcMgmtStopServerListening returned: 0x0\n"
            "calling RpcServerUnregisterIf\nRpcServerUnregisterIf returned 0x0\n");
  CloseHandle(pipe_);
  pipe_ = nullptr;
  EXPECT_EQ(programs_.wait_exit(server_, 20000), 0);
}

// Another user can neither register a process of its own nor peek at
// the keys, write to the screen or raise a control event, registered or
// not: the console is its owner's and root's.
TEST_F(ZanttyTest, AnotherUserIsNotServed) {
  start_server();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    uint32_t server = 0;
    if (ConsoleRegisterProcess(binding_, getpid(), &server) != RPC_S_ACCESS_DENIED) _exit(3);
    RpcCallData in, out;
    in.words = {10};
    if (ZanConsoleCall(binding_, kConsolePeek, in, &out) != RPC_S_ACCESS_DENIED) _exit(4);
    int32_t result = 0, error = 0;
    if (ConsoleWrite(binding_, "stranger\n", 9, &result, &error) != RPC_S_ACCESS_DENIED) _exit(5);
    if (ConsoleDeliverControlEvent(binding_, 0, &result) != RPC_S_ACCESS_DENIED) _exit(6);
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string endpoint = rpc_endpoint_path(ZanConsoleEndpoint(getpid()).c_str());
  struct stat st {};
  ASSERT_EQ(stat(endpoint.c_str(), &st), 0) << endpoint;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A queued write reports the end of zantty: once it has gone the pipe
// takes nothing more (the client then makes the write a call, whose answer
// brings the error).
TEST_F(ZanttyTest, AQueuedWriteFailsOnceTheServerHasGone) {
  start_server();
  EXPECT_EQ(ConsoleQueueWrite(pipe_, "x\n", 2), 2u);
  ASSERT_EQ(kill(server_, SIGKILL), 0);
  programs_.wait_exit(server_, 10000);
  SetLastError(0);
  EXPECT_EQ(ConsoleQueueWrite(pipe_, "y\n", 2), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
}

// Count of zantty's open descriptors.
size_t descriptors_of(pid_t pid) {
  size_t n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A registration ends with its process: 200 processes that register and
// end without deregistering leave zantty with the descriptors it had (each
// such registration used to keep one for good).
TEST_F(ZanttyTest, RegistrationsEndWithTheirProcesses) {
  start_server();
  auto register_and_end = [&](int count) {
    std::string program = testing::test_bin("zantty_registrar"), n = std::to_string(count);
    return testing::run({program.c_str(), id_.c_str(), n.c_str()});
  };
  // What the first registrations open for good (the server's own set-up)
  // is counted in.
  ASSERT_EQ(register_and_end(8), 0);
  size_t before = 0;
  ASSERT_TRUE(testing::eventually([&] {
    size_t now = descriptors_of(server_);
    bool steady = now == before;
    before = now;
    return steady;
  }, 20000, 500));
  ASSERT_EQ(register_and_end(200), 0);
  EXPECT_TRUE(testing::eventually([&] { return descriptors_of(server_) <= before; }, 10000))
      << descriptors_of(server_) << " against " << before;
}

// zantty on a pseudo-terminal of 24 rows and 80 columns, its console: keys
// typed there reach the procedures as a client calls them.
class ZanttyTerminalTest : public ZanttyTest {
 protected:
  void start_on_terminal() {
    id_ = std::to_string(getpid());
    ready_ = CreateEventA(nullptr, TRUE, FALSE, ("ZanConsoleReady" + id_).c_str());
    ASSERT_NE(ready_, nullptr);
    std::string program = testing::test_bin("zantty");
    std::string id = id_;
    ASSERT_TRUE(tty_.start_function([program, id] {
      winsize size = {24, 80, 0, 0};
      ioctl(0, TIOCSWINSZ, &size);
      execl(program.c_str(), program.c_str(), id.c_str(), static_cast<char*>(nullptr));
      return 127;
    }));
    ASSERT_EQ(WaitForSingleObject(ready_, 30000), WAIT_OBJECT_0) << tty_.output();
    ASSERT_NO_FATAL_FAILURE(connect());
    // The keyboard is zantty's once the terminal's own line discipline is
    // off.
    ASSERT_TRUE(testing::eventually([&] { return (tty_.local_flags() & ICANON) == 0; })) << tty_.output();
  }
  void TearDown() override {
    ZanttyTest::TearDown();
    tty_.wait(20000);  // the pipe closed: zantty ends
  }

  TermiosRecord attributes() {
    RpcCallData out;
    TermiosRecord t{};
    EXPECT_EQ(ZanConsoleCall(binding_, kConsoleGetAttributes, {}, &out), RPC_S_OK);
    if (out.blocks.size() == 1 && out.blocks[0].size() == sizeof t) memcpy(&t, out.blocks[0].data(), sizeof t);
    return t;
  }
  void set_attributes(const TermiosRecord& t) {
    RpcCallData in, out;
    in.words = {0};
    in.blocks = {std::string(reinterpret_cast<const char*>(&t), sizeof t)};
    ASSERT_EQ(ZanConsoleCall(binding_, kConsoleSetAttributes, in, &out), RPC_S_OK);
    ASSERT_EQ(out.words, (std::vector<uint32_t>{0, 0}));
  }
  // Raw: no canonical mode or echo; ISIG as asked; VMIN and VTIME.
  void set_raw(bool isig, uint8_t vmin, uint8_t vtime, uint32_t iflag = 0x100) {
    TermiosRecord t = default_termios();
    t.lflag &= ~(kICanon | kEcho);
    if (!isig) t.lflag &= ~kISig;
    t.iflag = iflag;
    t.cc[kVMin] = vmin;
    t.cc[kVTime] = vtime;
    set_attributes(t);
  }
  struct Read {
    int32_t result = -2;
    int32_t error = 0;
    bool eof = false;
    std::string data;
  };
  Read read(uint32_t length, bool nonblocking = false) {
    RpcCallData in, out;
    in.words = {length, static_cast<uint32_t>(getpid()), nonblocking ? 1u : 0u};
    Read r;
    EXPECT_EQ(ZanConsoleCall(binding_, kConsoleRead, in, &out), RPC_S_OK);
    if (out.words.size() != 3 || out.blocks.size() != 1) return r;
    r.result = static_cast<int32_t>(out.words[0]);
    r.error = static_cast<int32_t>(out.words[1]);
    r.eof = out.words[2] != 0;
    r.data = out.blocks[0];
    return r;
  }
  std::string read_bytes(size_t n) {
    std::string s;
    while (s.size() < n) {
      Read r = read(10);
      if (r.result != 1) break;
      s += r.data;
    }
    return s;
  }
  uint32_t wait_ready(uint32_t flags, uint32_t ms) {
    RpcCallData in, out;
    in.words = {flags, ms};
    EXPECT_EQ(ZanConsoleCall(binding_, kConsoleWaitReady, in, &out), RPC_S_OK);
    return out.words.empty() ? 0xFFFFFFFFu : out.words[0];
  }
  // Whether the peek count comes to n.
  bool peeked(uint32_t n) {
    return testing::eventually([&] {
      RpcCallData in, out;
      in.words = {0};
      return ZanConsoleCall(binding_, kConsolePeek, in, &out) == RPC_S_OK && out.words.at(0) == n;
    });
  }
  void register_self() {
    uint32_t server = 0;
    ASSERT_EQ(ConsoleRegisterProcess(binding_, getpid(), &server), RPC_S_OK);
    ASSERT_NE(server, 0u);
  }

  testing::PtyProcess tty_;
};

// Canonical mode with the defaults: Backspace (the terminal's 0x7F) edits
// the line; lines typed ahead of the reads come one per read, and an erase
// stops at the start of its line; a partial line is peeked at but not read
// without blocking; Ctrl-D at the start of a line reads 0 with the
// end-of-file word. The screen size is the terminal's.
TEST_F(ZanttyTerminalTest, CanonicalLinesFromTheKeyboard) {
  start_on_terminal();
  RpcCallData out;
  ASSERT_EQ(ZanConsoleCall(binding_, kConsoleGetScreenSize, {}, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0, 24, 80, 0, 0}));

  tty_.send("ab\x7f" "c\r" "de\r\x7f\x7f" "f\r");
  Read r = read(100);
  EXPECT_EQ(r.result, 3);
  EXPECT_EQ(r.data, "ac\n");
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(read(100).data, "de\n");
  EXPECT_EQ(read(100).data, "f\n");
  // A line longer than the read comes in pieces.
  tty_.send("long\r");
  EXPECT_EQ(read(2).data, "lo");
  EXPECT_EQ(read(100).data, "ng\n");

  tty_.send("gh");
  ASSERT_TRUE(testing::eventually([&] {
    RpcCallData in;
    in.words = {10};
    return ZanConsoleCall(binding_, kConsolePeek, in, &out) == RPC_S_OK && out.words.at(0) == 2;
  }));
  EXPECT_EQ(out.blocks.at(0), "gh");
  r = read(100, true);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.error, 11);
  tty_.send("\r");
  ASSERT_TRUE(testing::eventually([&] {
    r = read(100, true);
    return r.result != -1;
  }));
  EXPECT_EQ(r.data, "gh\n");

  tty_.send("\x04");
  r = read(100);
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(r.eof);
  // The next read waits for its own line.
  tty_.send("i\r");
  EXPECT_EQ(read(100).data, "i\n");
}

// Outside canonical mode: one byte per read, Ctrl-D is data, Ctrl-C with
// ISIG off is the byte 0x03, Up its escape sequence; VMIN 0 reads return 0
// without input; Enter under IGNCR queues nothing; readiness follows the
// keys.
TEST_F(ZanttyTerminalTest, RawReads) {
  start_on_terminal();
  set_raw(true, 1, 0);
  tty_.send("xyz\x04");
  EXPECT_EQ(read_bytes(4), "xyz\x04");
  set_raw(false, 1, 0);
  tty_.send("\x03");
  Read r = read(10);
  EXPECT_EQ(r.data, "\x03");
  EXPECT_FALSE(r.eof);
  tty_.send("\x1b[A");
  EXPECT_EQ(read_bytes(3), "\x1b[A");

  for (uint8_t vtime : {0, 5}) {
    set_raw(true, 0, vtime);
    r = read(10);
    EXPECT_EQ(r.result, 0) << int(vtime);
    EXPECT_FALSE(r.eof);
  }

  set_raw(true, 1, 0, 0x80 | 0x100);
  tty_.send("\rk");
  EXPECT_EQ(read(10).data, "k");

  set_raw(true, 1, 0);
  EXPECT_EQ(wait_ready(kReadyRead, 200), 0u);
  tty_.send("w");
  EXPECT_EQ(wait_ready(kReadyRead, 30000), kReadyRead);
  EXPECT_EQ(read(10).data, "w");
}

// Type-ahead beyond the 512-byte input queue: the bytes past it are dropped
// with the warning, the read gets the first, and the 511 behind it are all
// that is left.
TEST_F(ZanttyTerminalTest, TypeAheadBeyondTheQueueIsDropped) {
  start_on_terminal();
  TermiosRecord t = default_termios();
  t.lflag &= ~kEcho;
  set_attributes(t);
  // A canonical read takes keys until a line ends; none does.
  Read r;
  std::thread reader([&] { r = read(10); });
  tty_.send(std::string(kInputQueueSize + 1, 'x'));
  EXPECT_TRUE(tty_.expect("zantty: warning - keyboard buffer overflowed\n", 120000));
  // Leaving canonical mode lets the waiting read take one byte.
  set_raw(true, 1, 0);
  reader.join();
  EXPECT_EQ(r.data, "x");
  RpcCallData in, out;
  in.words = {1000};
  ASSERT_EQ(ZanConsoleCall(binding_, kConsolePeek, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words.at(0), kInputQueueSize - 1);
  EXPECT_EQ(out.blocks.at(0), std::string(kInputQueueSize - 1, 'x'));
  EXPECT_EQ(tty_.rest().find("overflowed"), std::string::npos) << "one byte over, one warning";
}

// Ctrl-C typed at the terminal and Ctrl-Break sent from outside reach the
// registered process as signals 2 and 3; a VINTR of the program's choice is
// seen by the key watcher, once; with ISIG off neither is a signal.
TEST_F(ZanttyTerminalTest, SignalKeys) {
  start_on_terminal();
  register_self();
  tty_.send("\x03");
  ASSERT_TRUE(testing::eventually([] { return signals_seen().size() == 1; }));
  std::string pid = std::to_string(tty_.pid());
  EXPECT_EQ(testing::run({testing::test_bin("ostrelctl").c_str(), "console-event", "break", pid.c_str()}), 0);
  ASSERT_TRUE(testing::eventually([] { return signals_seen().size() == 2; }));
  EXPECT_EQ(signals_seen(), (std::vector<int>{2, 3}));

  TermiosRecord t = default_termios();
  t.cc[kVIntr] = '!';
  set_attributes(t);
  tty_.send("!");
  ASSERT_TRUE(testing::eventually([] { return signals_seen().size() == 3; }));
  EXPECT_EQ(signals_seen().back(), 2);
  // The key stays pending until a read takes it; the watcher's later
  // passes do not signal it again, and the read does not queue it.
  tty_.send("ok\r");
  EXPECT_EQ(read(100).data, "ok\n");

  t.lflag &= ~kISig;
  set_attributes(t);
  // The control event queues its character itself: the keys after it wait
  // until it is there.
  tty_.send("\x03");
  ASSERT_TRUE(peeked(1));
  tty_.send("!\r");
  EXPECT_EQ(read(100).data, "\x03!\n");
  EXPECT_EQ(testing::run({testing::test_bin("ostrelctl").c_str(), "console-event", "ctrl-c", pid.c_str()}), 0);
  ASSERT_TRUE(peeked(1));
  tty_.send("\r");
  EXPECT_EQ(read(100).data, "\x03\n");
  EXPECT_EQ(signals_seen().size(), 3u);
}

// Whether out holds each of lines in turn.
bool in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    at = out.find(l, at);
    if (at == std::string::npos) return false;
    at += l.size();
  }
  return true;
}

// Queued writes keep their place among the calls: text queued before an
// attribute change is written under the old output modes and text after
// it under the new (OCRNL: a carriage return becomes a newline, so "d" is
// drawn a row below "c" where "b" went back over "a"); a write by call
// after queued text comes after it.
TEST_F(ZanttyTerminalTest, QueuedWritesKeepTheirPlaceAmongCalls) {
  start_on_terminal();
  EXPECT_EQ(ConsoleQueueWrite(pipe_, "one\n", 4), 4u);
  EXPECT_EQ(ConsoleQueueWrite(pipe_, "a\rb\n", 4), 4u);
  TermiosRecord t = default_termios();
  t.oflag |= 0x8;  // OCRNL
  set_attributes(t);
  EXPECT_EQ(ConsoleQueueWrite(pipe_, "c\rd\n", 4), 4u);
  int32_t result = 0, error = 0;
  ASSERT_EQ(ConsoleWrite(binding_, "two\n", 4, &result, &error), RPC_S_OK);
  EXPECT_EQ(result, 4);
  EXPECT_TRUE(tty_.expect("two")) << tty_.output();
  EXPECT_TRUE(in_order(tty_.output(), {"one", "a\x1b[2;1Hb", "c\x1b[4;2Hd", "two"})) << tty_.output();
}

// Nothing queued is lost: while zantty is stopped a fork child queues
// more lines than the pipe holds (it waits for room), the parent queues
// one line after the child has ended and closes the pipe; zantty then
// writes every line in the order queued and ends.
TEST_F(ZanttyTerminalTest, QueuedWritesAreNotLostWhenTheServerIsSlowOrAtItsEnd) {
  start_on_terminal();
  constexpr int kLines = 1500;
  ASSERT_EQ(kill(tty_.pid(), SIGSTOP), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "line " + std::to_string(i) + ".\n";
      if (ConsoleQueueWrite(pipe_, line.data(), static_cast<uint32_t>(line.size())) != line.size()) _exit(1);
    }
    _exit(0);
  }
  // The child fills the pipe and waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = -1;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  ASSERT_EQ(kill(tty_.pid(), SIGCONT), 0);
  // The terminal is read meanwhile, so zantty's output does not stall.
  EXPECT_TRUE(tty_.expect("line " + std::to_string(kLines - 1) + ".", 60000));
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ConsoleQueueWrite(pipe_, "last\n", 5), 5u);
  RpcBindingFree(&binding_);
  CloseHandle(pipe_);
  pipe_ = nullptr;
  EXPECT_EQ(tty_.wait(30000), std::optional<int>(0));
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) lines.push_back("line " + std::to_string(i) + ".");
  lines.push_back("last");
  EXPECT_TRUE(in_order(tty_.output(), lines)) << tty_.output().substr(0, 2000);
}

}  // namespace
}  // namespace ostrel::zantty
