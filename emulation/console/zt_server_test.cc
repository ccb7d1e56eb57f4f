// zantty as its clients meet it: started for a console id with the ready
// event of that id, reached through its data pipe and its endpoint. The
// test process is the client; its remote entry stands for a client's
// signal routine and records the signals it is started with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "emulation/console/zt_line.h"
#include "emulation/console/zt_server.h"
#include "emulation/kernel/zc_interface.h"
#include "platform/file.h"
#include "platform/remote.h"
#include "platform/sync.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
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
void no_event(RpcServerCall* call) { call->out.words = {0}; }
const RpcServerRoutine kCallbacks[] = {raise_address, no_event};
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

// ConsoleShutdown and control events of another user (not registered)
// are refused; root's ends the listening
// with its messages; the server ends (code 0) once its pipe is closed.
TEST_F(ZanttyTest, ShutdownAndTheEndOfThePipe) {
  start_server();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int32_t result = 0;
    if (ConsoleDeliverControlEvent(binding_, 6, &result) != RPC_S_ACCESS_DENIED) _exit(3);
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

}  // namespace
}  // namespace ostrel::zantty
