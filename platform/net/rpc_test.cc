// Local RPC: calls with words, blocks and descriptors, the caller's
// credentials, the faults of a bad call or a missing server, the bound on
// concurrent calls, who may reach an endpoint, the share of another user's
// silent callers, and string bindings.
#include "platform/net/rpc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/security/security.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/fdpass.h"
#include "tests/support/silent_callers.h"

extern char** environ;

namespace ostrel {
namespace {

std::atomic<int> g_active{0};
std::atomic<int> g_peak{0};
std::atomic<bool> g_release{false};

// Echo: the words reversed, then the caller's pid and uid; the blocks
// joined; the first descriptor read to its end into one more block.
void echo(RpcServerCall* call) {
  call->out.words.assign(call->in.words.rbegin(), call->in.words.rend());
  call->out.words.push_back(call->caller_pid);
  call->out.words.push_back(call->caller_uid);
  std::string joined;
  for (const auto& b : call->in.blocks) joined += b;
  call->out.blocks.push_back(joined);
  if (!call->in.fds.empty()) {
    std::string data;
    char buf[64];
    ssize_t n;
    while ((n = read(call->in.fds[0], buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    call->out.blocks.push_back(data);
  }
}

void refuse(RpcServerCall* call) { call->fault = RPC_S_ACCESS_DENIED; }

void hold(RpcServerCall*) {
  int now = ++g_active;
  int peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  while (!g_release) usleep(1000);
  --g_active;
}

// Calls the client back with procedure in.words[0] twice, with the words
// 5 and then 6; answers the two statuses, the words that came back and the
// pid of the caller that the call-backs reached.
void ask_back(RpcServerCall* call) {
  for (uint32_t w : {5u, 6u}) {
    RpcCallData in, out;
    in.words = {w};
    RPC_STATUS s = rpc_server_callback(call, call->in.words.at(0), in, &out);
    call->out.words.push_back(static_cast<uint32_t>(s));
    call->out.words.insert(call->out.words.end(), out.words.begin(), out.words.end());
  }
}

// Names the connection the call came on: its socket's inode on the
// server's side.
void which_connection(RpcServerCall* call) {
  struct stat st;
  ASSERT_EQ(fstat(call->connection, &st), 0);
  call->out.words = {static_cast<uint32_t>(st.st_ino), static_cast<uint32_t>(st.st_ino >> 32)};
}

// Runs, then loses the connection before it can answer.
std::atomic<int> g_dropped_runs{0};
void run_and_drop(RpcServerCall* call) {
  ++g_dropped_runs;
  shutdown(call->connection, SHUT_RDWR);
}

// Answers {7} at once, then goes on until the client says it has its
// answer (or 20 seconds pass); records what happened after the answer.
std::atomic<bool> g_client_has_answer{false};
std::atomic<int> g_after_answer{0};  // 1 waited for the client, 2 gave up
std::atomic<long> g_late_callback{0};
std::atomic<bool> g_second_answer{true};
void answer_then_work(RpcServerCall* call) {
  call->out.words = {7};
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  call->out.fds = {p[0]};
  if (!rpc_server_answer_now(call)) return;
  g_second_answer = rpc_server_answer_now(call);
  RpcCallData out;
  g_late_callback = rpc_server_callback(call, 0, {}, &out);
  // Set now, never sent.
  call->out.words = {8};
  call->fault = RPC_S_ACCESS_DENIED;
  bool seen = testing::eventually([] { return g_client_has_answer.load(); }, 20000);
  g_after_answer = seen ? 1 : 2;
}

// Answers {1} once the client says it went on after sending the call, {0}
// when it did not say so within 20 seconds.
std::atomic<bool> g_client_went_on{false};
void wait_for_the_client(RpcServerCall* call) {
  call->out.words = {testing::eventually([] { return g_client_went_on.load(); }, 20000) ? 1u : 0u};
}

// The caller's supplementary groups.
void groups_of_caller(RpcServerCall* call) { call->out.words = call->caller_groups; }

const RpcServerRoutine kRoutines[] = {echo,         refuse,           hold,                ask_back,        which_connection,
                                      run_and_drop, answer_then_work, wait_for_the_client, groups_of_caller};
const RPC_DISPATCH_TABLE kDispatch = {9, kRoutines};
const RPC_PROTSEQ_ENDPOINT kEndpoints[] = {{"ncalrpc", "Test Endpoint"}};
const RPC_INTERFACE kInterface = {
    {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}}, 1, 0, &kDispatch, 1, kEndpoints};
// Same uuid, another major version: not served.
const RPC_INTERFACE kOtherVersion = {
    {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}}, 2, 0, nullptr, 1, kEndpoints};

// A binding that lives on for many calls: made once, freed at the end.
struct KeptBinding {
  RPC_BINDING_HANDLE b = nullptr;
  KeptBinding() {
    EXPECT_EQ(RpcBindingFromStringBindingA("ncalrpc:", &b), RPC_S_OK);
    EXPECT_EQ(RpcEpResolveBinding(b, &kInterface), RPC_S_OK);
  }
  ~KeptBinding() { RpcBindingFree(&b); }
  // The server's name of the connection the call went on; 0 when it failed.
  uint64_t connection() {
    RpcCallData out;
    if (rpc_client_call(b, &kInterface, 4, {}, &out) != RPC_S_OK || out.words.size() != 2) return 0;
    return out.words[0] | uint64_t{out.words[1]} << 32;
  }
};

size_t open_descriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) >= 0;
  return n;
}

// Clients in processes of their own: this program started again with
// OSTREL_RPC_TEST_CLIENT naming what to do, which it does before any test
// runs, ending with a status. A client forked from this process itself
// could meet a lock that one of the server's threads held at the fork.
constexpr const char* kClientVariable = "OSTREL_RPC_TEST_CLIENT";

// "echo": one call; kThrough when it went through and the server saw this
// user, kRefused when the server refused this user.
// "fork": a binding's connection, then a fork child whose calls go on a
// connection of its own while the parent keeps its own; kThrough when so.
// (A status of 0 would not tell the mode from a plain run of the tests.)
constexpr int kThrough = 40;
constexpr int kRefused = 41;
int client_main(const std::string& mode) {
  if (mode == "echo") {
    KeptBinding kept;
    RpcCallData out;
    RPC_STATUS s = rpc_client_call(kept.b, &kInterface, 0, {}, &out);
    if (s == RPC_S_OK) return out.words.size() == 2 && out.words[1] == geteuid() ? kThrough : 101;
    return s == RPC_S_ACCESS_DENIED ? kRefused : 102;
  }
  if (mode == "fork") {
    KeptBinding kept;
    uint64_t first = kept.connection();
    if (first == 0) return 2;
    pid_t child = fork();
    if (child == 0) {
      uint64_t own = kept.connection();
      bool ok = own != 0 && own != first;
      for (int i = 0; ok && i < 20; ++i) ok = kept.connection() == own;
      _exit(ok ? kThrough : 3);
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 4;
    if (WEXITSTATUS(status) != kThrough) return WEXITSTATUS(status);
    return kept.connection() == first ? kThrough : 5;
  }
  return 127;
}

class ClientMode : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* mode = getenv(kClientVariable);
    if (mode) _exit(client_main(mode));
  }
};
const auto* g_client_mode = ::testing::AddGlobalTestEnvironment(new ClientMode);

// Runs the client mode in a process of its own, as uid when it is not 0;
// its exit status (-1 when it did not exit).
int run_client(const char* mode, uid_t uid = 0) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  std::string variable = std::string(kClientVariable) + "=" + mode;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(variable.data());
  env.push_back(nullptr);
  char filter[] = "--gtest_filter=RpcBindingTest.StringBindings";  // any test: the mode runs first
  char* argv[] = {self, filter, nullptr};
  pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe after a fork of a process with threads.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(100);
    execve(self, argv, env.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.make("rpc", false)); }
  void TearDown() override {
    stop();
    RpcServerUnregisterIf(nullptr, nullptr, 0);
  }
  // Serves kInterface on a thread of its own.
  void serve(unsigned max_calls = 20, void* descriptor = nullptr) {
    ASSERT_EQ(RpcServerUseAllProtseqsIf(max_calls, &kInterface, descriptor), RPC_S_OK);
    ASSERT_EQ(RpcServerRegisterIf(&kInterface, nullptr, nullptr), RPC_S_OK);
    listener_ = std::thread([this, max_calls] { listen_status_ = RpcServerListen(1, max_calls, 0); });
    // Listening once a stop is accepted is too late to tell; a call answers.
    ASSERT_TRUE(testing::eventually([&] {
      RpcCallData out;
      return call(&kInterface, 0, {}, &out) == RPC_S_OK;
    }, 5000));
  }
  // Serves kInterface to every user: an endpoint with an empty access list,
  // in a drive root others may pass through (as they pass "/").
  void serve_to_all() {
    ASSERT_EQ(chmod(root_.path().c_str(), 0711), 0);
    SECURITY_DESCRIPTOR open_sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&open_sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open_sd, TRUE, nullptr, FALSE));
    serve(20, &open_sd);
  }
  void stop() {
    if (!listener_.joinable()) return;
    g_release = true;
    EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    listener_.join();
    EXPECT_EQ(listen_status_, RPC_S_OK);
  }
  static RPC_STATUS call(RPC_IF_HANDLE spec, uint32_t proc, const RpcCallData& in, RpcCallData* out) {
    RPC_BINDING_HANDLE b = nullptr;
    RPC_STATUS s = RpcBindingFromStringBindingA("ncalrpc:", &b);
    if (s != RPC_S_OK) return s;
    s = RpcEpResolveBinding(b, spec);
    if (s == RPC_S_OK) s = rpc_client_call(b, spec, proc, in, out);
    RpcBindingFree(&b);
    return s;
  }
  testing::DriveRoot root_;
  std::thread listener_;
  RPC_STATUS listen_status_ = -1;
};

TEST_F(RpcTest, CallCarriesWordsBlocksDescriptorsAndTheCallersCredentials) {
  serve();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "through the pipe", 16), 16);
  close(p[1]);
  RpcCallData in, out;
  in.words = {1, 2, 0xFFFFFFFFu};
  in.blocks = {"ab", std::string("\0c", 2)};
  in.fds = {p[0]};
  ASSERT_EQ(call(&kInterface, 0, in, &out), RPC_S_OK);
  close(p[0]);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0xFFFFFFFFu, 2, 1, static_cast<uint32_t>(getpid()), geteuid()}));
  ASSERT_EQ(out.blocks.size(), 2u);
  EXPECT_EQ(out.blocks[0], std::string("ab\0c", 4));
  EXPECT_EQ(out.blocks[1], "through the pipe");
}

// A message is received in two parts (a small first part, then the rest):
// requests and answers of every length across the boundary, and up to the
// largest that fits, arrive whole and in order, both ways.
TEST_F(RpcTest, MessagesOfEveryLengthArriveWhole) {
  serve();
  std::vector<size_t> lengths;
  for (size_t n = 400; n <= 600; ++n) lengths.push_back(n);
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{30000}, kRpcMaxMessage - 200}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::string block(n, '\0');
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>(i * 131 + n);
    RpcCallData in, out;
    in.words = {static_cast<uint32_t>(n)};
    in.blocks = {block};
    ASSERT_EQ(call(&kInterface, 0, in, &out), RPC_S_OK) << n;
    ASSERT_EQ(out.blocks.size(), 1u) << n;
    EXPECT_EQ(out.blocks[0], block) << n;
    ASSERT_FALSE(out.words.empty()) << n;
    EXPECT_EQ(out.words[0], n) << n;
  }
}

// Receivers at once (callers on threads of their own, and the server's
// threads taking their requests) share no room for a long message: each
// long request and answer arrives whole and as its own.
TEST_F(RpcTest, LongMessagesOfThreadsAtOnceArriveWhole) {
  serve();
  const size_t lengths[] = {513, 4096, 30000, kRpcMaxMessage - 200};
  std::vector<std::thread> callers;
  std::atomic<int> whole{0};
  constexpr int kThreads = 6, kCalls = 20;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        size_t n = lengths[(t + i) % 4];
        std::string block(n, static_cast<char>('a' + t));
        block[n / 2] = static_cast<char>(i);
        RpcCallData in, out;
        in.blocks = {block};
        if (call(&kInterface, 0, in, &out) == RPC_S_OK && out.blocks.size() == 1 && out.blocks[0] == block) ++whole;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(whole.load(), kThreads * kCalls);
}

// A call-back answer: the word times ten and the pid it saw as its caller.
void times_ten(RpcServerCall* call) { call->out.words = {call->in.words.at(0) * 10, call->caller_pid}; }
void callback_fault(RpcServerCall* call) { call->fault = RPC_S_ACCESS_DENIED; }
const RpcServerRoutine kCallbacks[] = {times_ten, callback_fault};
const RPC_DISPATCH_TABLE kCallbackTable = {2, kCallbacks};

// The server calls the client back on the connection of the call in
// progress, as often as it needs; the client answers with the routines it
// registered, and without any (or for a number beyond them) the call-back
// fails while the call itself goes on.
TEST_F(RpcTest, CallBacksOnTheConnectionOfTheCall) {
  serve();
  const uint32_t pid = static_cast<uint32_t>(getpid());
  RpcCallData in, out;
  in.words = {0};
  ASSERT_EQ(call(&kInterface, 3, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{RPC_S_PROCNUM_OUT_OF_RANGE, RPC_S_PROCNUM_OUT_OF_RANGE}));
  rpc_client_set_callbacks(&kInterface, &kCallbackTable);
  ASSERT_EQ(call(&kInterface, 3, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{RPC_S_OK, 50, pid, RPC_S_OK, 60, pid}));
  in.words = {1};
  ASSERT_EQ(call(&kInterface, 3, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{RPC_S_ACCESS_DENIED, RPC_S_ACCESS_DENIED}));
  in.words = {7};
  ASSERT_EQ(call(&kInterface, 3, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{RPC_S_PROCNUM_OUT_OF_RANGE, RPC_S_PROCNUM_OUT_OF_RANGE}));
  rpc_client_set_callbacks(&kInterface, nullptr);
  // Outside a call there is nobody to call back.
  RpcServerCall none;
  EXPECT_EQ(rpc_server_callback(&none, 0, {}, &out), RPC_S_INVALID_ARG);
}

// A stub that answers at once: the client has its answer (and the
// descriptors) while the stub still works; what the stub sets after the
// answer is not sent, nor is a second answer, and it can no longer call
// back; the connection serves the next call once the stub is done.
TEST_F(RpcTest, AStubAnsweringAtOnceGoesOnAfterTheClientHasItsAnswer) {
  serve();
  rpc_client_set_callbacks(&kInterface, &kCallbackTable);
  KeptBinding kept;
  RpcCallData out;
  ASSERT_EQ(rpc_client_call(kept.b, &kInterface, 6, {}, &out), RPC_S_OK);
  EXPECT_EQ(g_after_answer.load(), 0) << "the answer came only after the stub was done";
  g_client_has_answer = true;
  EXPECT_EQ(out.words, (std::vector<uint32_t>{7}));
  ASSERT_EQ(out.fds.size(), 1u);
  char c;
  EXPECT_EQ(read(out.fds[0], &c, 1), 0);  // the pipe's read end, its writer closed
  close(out.fds[0]);
  ASSERT_TRUE(testing::eventually([] { return g_after_answer.load() != 0; }, 20000));
  EXPECT_EQ(g_after_answer.load(), 1);
  EXPECT_FALSE(g_second_answer.load());
  EXPECT_EQ(g_late_callback.load(), RPC_S_CALL_FAILED);
  EXPECT_NE(kept.connection(), 0u);
  rpc_client_set_callbacks(&kInterface, nullptr);
}

// A call in two halves: the client goes on while the stub runs, and reads
// the answer (or the fault) at the finish; the binding's connection serves
// its next call after it. A missing server fails the send.
TEST_F(RpcTest, ACallSentNowIsAnsweredAtItsFinish) {
  serve();
  KeptBinding kept;
  uint64_t first = kept.connection();
  ASSERT_NE(first, 0u);
  RpcSentCall* sent = nullptr;
  ASSERT_EQ(rpc_client_call_send(kept.b, &kInterface, 7, {}, &sent), RPC_S_OK);
  ASSERT_NE(sent, nullptr);
  g_client_went_on = true;
  RpcCallData out;
  ASSERT_EQ(rpc_client_call_finish(sent, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{1}));
  EXPECT_EQ(kept.connection(), first);
  ASSERT_EQ(rpc_client_call_send(kept.b, &kInterface, 1, {}, &sent), RPC_S_OK);
  EXPECT_EQ(rpc_client_call_finish(sent, nullptr), RPC_S_ACCESS_DENIED);
  EXPECT_EQ(kept.connection(), first);

  RPC_BINDING_HANDLE nobody = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA("ncalrpc:[Nobody Serves Here]", &nobody), RPC_S_OK);
  EXPECT_EQ(rpc_client_call_send(nobody, &kInterface, 0, {}, &sent), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(sent, nullptr);
  RpcBindingFree(&nobody);
}

// A posted call runs although its caller has closed its connection; the
// binding's later calls get their own answers, on a kept connection or not.
TEST_F(RpcTest, APostedCallRunsWithoutItsCaller) {
  serve();
  KeptBinding kept;
  ASSERT_NE(kept.connection(), 0u);
  int runs = g_dropped_runs;
  EXPECT_EQ(rpc_client_call_post(kept.b, &kInterface, 5, {}), RPC_S_OK);
  EXPECT_EQ(rpc_client_call_post(kept.b, &kInterface, 5, {}), RPC_S_OK);
  EXPECT_TRUE(testing::eventually([&] { return g_dropped_runs == runs + 2; }, 10000));
  RpcCallData out;
  RpcCallData in;
  in.words = {3};
  ASSERT_EQ(rpc_client_call(kept.b, &kInterface, 0, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words.at(0), 3u);

  RPC_BINDING_HANDLE nobody = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA("ncalrpc:[Nobody Serves Here]", &nobody), RPC_S_OK);
  EXPECT_EQ(rpc_client_call_post(nobody, &kInterface, 5, {}), RPC_S_SERVER_UNAVAILABLE);
  RpcBindingFree(&nobody);
}

TEST_F(RpcTest, FaultsOfTheCall) {
  serve();
  RpcCallData out;
  EXPECT_EQ(call(&kInterface, 1, {}, &out), RPC_S_ACCESS_DENIED);  // the stub's own fault
  EXPECT_EQ(call(&kInterface, 9, {}, &out), RPC_S_PROCNUM_OUT_OF_RANGE);
  EXPECT_EQ(call(&kOtherVersion, 0, {}, &out), RPC_S_UNKNOWN_IF);
  RpcCallData too_many;
  too_many.words.assign(kRpcMaxWords + 1, 0);
  EXPECT_EQ(call(&kInterface, 0, too_many, &out), RPC_S_INVALID_ARG);
  // A second listener in the same process, and an endpoint already served.
  EXPECT_EQ(RpcServerListen(1, 1, 0), RPC_S_ALREADY_LISTENING);
  stop();
  // Listening ended: the endpoint is gone and callers find no server.
  EXPECT_EQ(call(&kInterface, 0, {}, &out), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_NOT_LISTENING);
  EXPECT_EQ(RpcServerListen(1, 1, 0), RPC_S_NO_PROTSEQS_REGISTERED);
}

TEST_F(RpcTest, MalformedRequestsGetAProtocolError) {
  serve();
  std::string path = rpc_endpoint_path("Test Endpoint");
  auto raw = [&](const std::string& bytes) -> uint32_t {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    uint32_t reply[2] = {0, 0};
    EXPECT_GE(recv(fd, reply, sizeof reply, 0), 8);
    close(fd);
    return reply[1];
  };
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string head = u32(0x5150524Fu) + std::string(reinterpret_cast<const char*>(&kInterface.InterfaceId), 16) +
                     std::string("\1\0\0\0", 4) + u32(0);
  struct Case {
    const char* id;
    std::string bytes;
  } cases[] = {
      {"bad-magic", u32(1) + head.substr(4) + u32(0) + u32(0)},
      {"truncated-header", head.substr(0, 10)},
      {"word-count-lies", head + u32(3) + u32(0) + u32(7)},
      {"too-many-words", head + u32(kRpcMaxWords + 1) + u32(0)},
      {"block-longer-than-message", head + u32(0) + u32(1) + u32(100) + "abc"},
      {"trailing-bytes", head + u32(0) + u32(0) + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.bytes), static_cast<uint32_t>(RPC_S_PROTOCOL_ERROR)) << c.id;
  // The server still answers well-formed calls.
  RpcCallData out;
  EXPECT_EQ(call(&kInterface, 0, {}, &out), RPC_S_OK);
}

// Callers that connect and say nothing yet each hold the thread that took
// them, not the endpoint: later callers are answered meanwhile, the early
// ones once they speak, and the server stops with callers still silent.
TEST_F(RpcTest, CallersThatWaitBeforeTheirFirstRequestHoldUpNoOne) {
  serve();
  std::string path = rpc_endpoint_path("Test Endpoint");
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string request = u32(0x5150524Fu) + std::string(reinterpret_cast<const char*>(&kInterface.InterfaceId), 16) +
                        std::string("\1\0\0\0", 4) + u32(0) + u32(0) + u32(0);
  std::vector<int> early;
  for (int i = 0; i < 5; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    early.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    RpcCallData out;
    EXPECT_EQ(call(&kInterface, 0, {}, &out), RPC_S_OK) << "later caller " << i;
  }
  for (size_t i = 0; i + 1 < early.size(); ++i) {
    ASSERT_EQ(send(early[i], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    uint32_t reply[2] = {0, 1};
    EXPECT_GE(recv(early[i], reply, sizeof reply, 0), 8) << "early caller " << i;
    EXPECT_EQ(reply[0], 0x4150524Fu);
    EXPECT_EQ(reply[1], static_cast<uint32_t>(RPC_S_OK)) << "early caller " << i;
  }
  stop();  // the last early caller has still said nothing
  char byte;
  EXPECT_EQ(recv(early.back(), &byte, 1, 0), 0);
  for (int fd : early) close(fd);
}

// Held, the server takes no new caller (one that connects meanwhile is
// answered once the hold ends), while a connection already taken is
// served; a stop closes a caller still held.
TEST_F(RpcTest, HeldNewCallersWaitForTheHoldsEnd) {
  serve();
  KeptBinding kept;
  ASSERT_NE(kept.connection(), 0u);
  RpcServerHoldNewCallers(true);
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      RpcCallData out;
      if (call(&kInterface, 0, {}, &out) == RPC_S_OK) ++answered;
    });
  RpcCallData out;
  EXPECT_EQ(rpc_client_call(kept.b, &kInterface, 0, {}, &out), RPC_S_OK);
  usleep(200000);
  EXPECT_EQ(answered.load(), 0);
  RpcServerHoldNewCallers(false);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answered.load(), 3);

  RpcServerHoldNewCallers(true);
  RpcSentCall* sent = nullptr;
  RPC_BINDING_HANDLE late = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA("ncalrpc:", &late), RPC_S_OK);
  ASSERT_EQ(RpcEpResolveBinding(late, &kInterface), RPC_S_OK);
  ASSERT_EQ(rpc_client_call_send(late, &kInterface, 0, {}, &sent), RPC_S_OK);
  stop();
  EXPECT_NE(rpc_client_call_finish(sent, nullptr), RPC_S_OK);
  RpcBindingFree(&late);
  RpcServerHoldNewCallers(false);
}

TEST_F(RpcTest, AtMostMaxCallsRunAtOnce) {
  g_release = false;
  g_peak = 0;
  serve(2);
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      RpcCallData out;
      EXPECT_EQ(call(&kInterface, 2, {}, &out), RPC_S_OK);
      ++done;
    });
  ASSERT_TRUE(testing::eventually([] { return g_active.load() == 2; }, 5000));
  usleep(200000);  // the third caller had time to get in, were it let in
  EXPECT_EQ(g_peak.load(), 2);
  g_release = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 3);
}

// A caller of another user reaches an endpoint opened to everybody (and is
// told apart by its uid), but not one kept to root.
TEST_F(RpcTest, WhoMayCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  serve_to_all();
  EXPECT_EQ(run_client("echo", 65534), kThrough);
  stop();
  SECURITY_DESCRIPTOR closed_sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&closed_sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&closed_sd, FALSE, nullptr, FALSE));
  serve(20, &closed_sd);
  EXPECT_EQ(run_client("echo", 65534), kRefused);
}

std::mutex g_refusals_lock;
std::vector<std::string> g_refusals;

void note_refusal(DWORD, uint32_t uid, const char* why, unsigned count) {
  std::lock_guard<std::mutex> g(g_refusals_lock);
  g_refusals.push_back(std::to_string(uid) + " " + why + " " + std::to_string(count));
}

bool refused(const std::string& prefix) {
  std::lock_guard<std::mutex> g(g_refusals_lock);
  for (const std::string& r : g_refusals)
    if (r.rfind(prefix, 0) == 0) return true;
  return false;
}

// Another user that connects again and again and never sends a request
// holds a quarter of the calls at most, for a bounded time: root's callers
// are still answered, and the refusals are reported.
TEST_F(RpcTest, SilentCallersOfOneUserCannotTakeEveryCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  RpcServerSetRefusalRoutine(note_refusal);
  serve_to_all();
  testing::SilentCallers silent;
  ASSERT_EQ(silent.start(rpc_endpoint_path("Test Endpoint"), 65534, 25), 25);
  RpcCallData in, out;
  in.words = {7};
  EXPECT_EQ(call(&kInterface, 0, in, &out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{7, static_cast<uint32_t>(getpid()), 0}));
  EXPECT_TRUE(testing::eventually([] { return refused("65534 too many calls of its user 1"); }, 10000));
  // The five it was given end with the request time limit, unanswered.
  EXPECT_EQ(silent.closed_within(60000), 25);
  EXPECT_TRUE(testing::eventually([] { return refused("65534 no request in time"); }, 30000));
  silent.end();
  RpcServerSetRefusalRoutine(nullptr);
  EXPECT_EQ(call(&kInterface, 0, in, &out), RPC_S_OK);
}

// A connection outlives the process that made it when a child inherits
// it or the process hands it on; the number of that process may then go to
// another user's. Calls on the connection are refused once it has: they
// are never taken for the new process's. (It comes after the tests that
// look for refusal reports: its refusal starts a report interval.)
TEST_F(RpcTest, AConnectionWhoseMakerEndedSpeaksForNoOtherProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "connects as another user and starts a process at a chosen number: needs root";
  serve_to_all();
  std::string path = rpc_endpoint_path("Test Endpoint");
  // The maker: nobody, which connects, hands the connection to this
  // process and waits to be told to end.
  int pass[2], hold[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pass), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  pid_t maker = fork();
  if (maker == 0) {
    close(hold[1]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    if (!testing::send_descriptor(pass[1], fd)) _exit(3);
    char c;
    while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ASSERT_GT(maker, 0);
  close(hold[0]);
  int conn = testing::receive_descriptor(pass[0]);
  ASSERT_GE(conn, 0);
  close(pass[0]);
  close(pass[1]);
  // An echo call on the handed connection: its status and words.
  auto echo_on = [&](RpcCallData* out) -> RPC_STATUS {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string request = u32(0x5150524Fu) + std::string(reinterpret_cast<const char*>(&kInterface.InterfaceId), 16) +
                          std::string("\1\0\0\0", 4) + u32(0) + u32(0) + u32(0);
    if (send(conn, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return RPC_S_CALL_FAILED;
    std::string reply(kRpcMaxMessage, '\0');
    ssize_t n = recv(conn, reply.data(), reply.size(), 0);
    if (n <= 0) return RPC_S_CALL_FAILED;
    reply.resize(static_cast<size_t>(n));
    RPC_STATUS status = RPC_S_CALL_FAILED;
    return rpc_parse_reply(reply, &status, out) ? status : RPC_S_PROTOCOL_ERROR;
  };
  // While its maker lives, the connection speaks for it.
  RpcCallData out;
  ASSERT_EQ(echo_on(&out), RPC_S_OK);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{static_cast<uint32_t>(maker), 65534u}));
  // The maker ends; a process of root's takes its number.
  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // While no other process has its number, a call it left (one posted as
  // it ended) still goes through: the number names no one else.
  if (kill(maker, 0) != 0) {
    ASSERT_EQ(echo_on(&out), RPC_S_OK);
    EXPECT_EQ(out.words, (std::vector<uint32_t>{static_cast<uint32_t>(maker), 65534u}));
  }
  int wait_pipe[2];
  ASSERT_EQ(pipe2(wait_pipe, O_CLOEXEC), 0);
  pid_t wanted = maker;
  struct clone_args args = {};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
  args.set_tid_size = 1;
  long heir = syscall(SYS_clone3, &args, sizeof args);
  if (heir == 0) {
    // Only system calls: a copy of a process with threads.
    char c;
    close(wait_pipe[1]);
    while (read(wait_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(wait_pipe[0]);
  if (heir < 0) {
    close(wait_pipe[1]);
    close(conn);
    GTEST_SKIP() << "the number was taken again by another process first";
  }
  EXPECT_EQ(heir, maker);
  out = RpcCallData();
  RPC_STATUS after = echo_on(&out);
  EXPECT_EQ(after, RPC_S_ACCESS_DENIED) << "the call was taken for process " << (out.words.empty() ? 0 : out.words[0]);
  close(conn);
  close(wait_pipe[1]);
  ASSERT_EQ(waitpid(static_cast<pid_t>(heir), &status, 0), heir);
  // Connections of live callers are still heard.
  EXPECT_EQ(call(&kInterface, 0, {}, &out), RPC_S_OK);
}

// A binding's calls go on one connection, one after the other; a fork
// child makes a connection of its own, and the parent keeps its own.
TEST_F(RpcTest, ABindingKeepsItsConnectionAndAForkChildMakesItsOwn) {
  serve();
  KeptBinding kept;
  uint64_t first = kept.connection();
  ASSERT_NE(first, 0u);
  size_t descriptors = open_descriptors();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(kept.connection(), first) << "call " << i;
  // None gathered (the server's end of an earlier client's connection, in
  // this same process, may still be closing meanwhile).
  EXPECT_LE(open_descriptors(), descriptors);
  EXPECT_EQ(run_client("fork"), kThrough);
}

// Every call of a kept connection carries the caller's supplementary
// groups, not only its first.
TEST_F(RpcTest, EveryCallOfAConnectionCarriesTheCallersGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "sets its own groups: needs root";
  serve();
  std::vector<gid_t> saved(NGROUPS_MAX);
  int n = getgroups(static_cast<int>(saved.size()), saved.data());
  ASSERT_GE(n, 0);
  saved.resize(static_cast<size_t>(n));
  const std::vector<gid_t> mine = {4242, 4243};
  ASSERT_EQ(setgroups(mine.size(), mine.data()), 0);
  std::vector<std::vector<uint32_t>> seen;
  uint64_t first = 0, last = 0;
  {
    KeptBinding kept;
    first = kept.connection();
    for (int i = 0; i < 3; ++i) {
      RpcCallData out;
      EXPECT_EQ(rpc_client_call(kept.b, &kInterface, 8, {}, &out), RPC_S_OK);
      seen.push_back(out.words);
    }
    last = kept.connection();
  }
  ASSERT_EQ(setgroups(saved.size(), saved.data()), 0);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, last) << "the calls did not share one connection";
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& words : seen) EXPECT_EQ(words, (std::vector<uint32_t>{4242, 4243}));
}

// A call whose connection is lost after its request went is not sent
// again: it may have run. The binding's next call takes a fresh connection.
TEST_F(RpcTest, ACallLostAfterItsRequestIsNotSentAgain) {
  serve();
  KeptBinding kept;
  uint64_t first = kept.connection();
  ASSERT_NE(first, 0u);
  g_dropped_runs = 0;
  RpcCallData out;
  EXPECT_EQ(rpc_client_call(kept.b, &kInterface, 5, {}, &out), RPC_S_CALL_FAILED);
  EXPECT_EQ(g_dropped_runs.load(), 1);
  uint64_t next = kept.connection();
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, first);
}

// Connections between calls hold no call: a server of one call at a time
// with many clients that keep theirs still serves a new one. At its bound
// of connections it lets the oldest go, and that client's next call goes on
// a fresh one, never failing.
TEST_F(RpcTest, IdleConnectionsDoNotHoldTheServer) {
  serve(1);  // at most 64 connections
  std::vector<std::unique_ptr<KeptBinding>> clients;
  std::vector<uint64_t> first;
  for (int i = 0; i < 70; ++i) {
    clients.push_back(std::make_unique<KeptBinding>());
    first.push_back(clients.back()->connection());
    ASSERT_NE(first.back(), 0u) << "client " << i;
  }
  // New clients make room by the oldest connections between calls; each
  // old client in turn finds its connection gone at its next call, or still
  // there. A connection stays with its serving thread for a moment after a
  // call (and root's callers are let in past the bound meanwhile), so the
  // round is tried again, after a pause, until one has been retired.
  std::vector<std::unique_ptr<KeptBinding>> newcomers;
  bool one_came_back = false;
  for (int round = 0; round < 25 && !one_came_back; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < clients.size(); ++i) {
      newcomers.push_back(std::make_unique<KeptBinding>());
      ASSERT_NE(newcomers.back()->connection(), 0u);
      uint64_t now = clients[i]->connection();
      ASSERT_NE(now, 0u) << "client " << i;
      one_came_back = one_came_back || now != first[i];
      first[i] = now;
    }
  }
  EXPECT_TRUE(one_came_back);
}

TEST(RpcBindingTest, StringBindings) {
  struct Case {
    const char* text;
    RPC_STATUS status;
    const char* back;  // RpcBindingToStringBindingA after success
  } cases[] = {
      {"ncalrpc:", RPC_S_OK, "ncalrpc:"},
      {"ncalrpc:[Zantrix Kernel]", RPC_S_OK, "ncalrpc:[Zantrix Kernel]"},
      {"ncalrpc:[Zantrix Kernel,Security=Impersonation]", RPC_S_OK, "ncalrpc:[Zantrix Kernel]"},
      {"4e9b2f10-a63c-11d0-b7e5-52c1d8a04f3b@ncalrpc:", RPC_S_OK, "4e9b2f10-a63c-11d0-b7e5-52c1d8a04f3b@ncalrpc:"},
      {"ncacn_ip_tcp:host[135]", RPC_S_PROTSEQ_NOT_SUPPORTED, nullptr},
      {"ncalrpc", RPC_S_INVALID_STRING_BINDING, nullptr},
      {"ncalrpc:[open", RPC_S_INVALID_STRING_BINDING, nullptr},
      {"ncalrpc:[../escape]", RPC_S_INVALID_STRING_BINDING, nullptr},
      {"ncalrpc:elsewhere[x]", RPC_S_INVALID_STRING_BINDING, nullptr},
  };
  for (const auto& c : cases) {
    RPC_BINDING_HANDLE b = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingA(c.text, &b), c.status) << c.text;
    if (c.status != RPC_S_OK) {
      EXPECT_EQ(b, nullptr);
      continue;
    }
    char* back = nullptr;
    ASSERT_EQ(RpcBindingToStringBindingA(b, &back), RPC_S_OK);
    EXPECT_STREQ(back, c.back);
    RpcStringFreeA(&back);
    EXPECT_EQ(RpcBindingFree(&b), RPC_S_OK);
    EXPECT_EQ(b, nullptr);
  }
  // Resolving fills the interface's endpoint and keeps one already named.
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA("ncalrpc:", &b), RPC_S_OK);
  ASSERT_EQ(RpcEpResolveBinding(b, &kInterface), RPC_S_OK);
  char* text = nullptr;
  RpcBindingToStringBindingA(b, &text);
  EXPECT_STREQ(text, "ncalrpc:[Test Endpoint]");
  RpcStringFreeA(&text);
  RpcBindingFree(&b);
}

TEST_F(RpcTest, IsServerListeningWhileTheServerListens) {
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA("ncalrpc:", &b), RPC_S_OK);
  ASSERT_EQ(RpcEpResolveBinding(b, &kInterface), RPC_S_OK);
  EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_NOT_LISTENING);
  serve();
  EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_OK);
  // The probe is no call: the server goes on serving calls.
  RpcCallData out;
  EXPECT_EQ(call(&kInterface, 0, {}, &out), RPC_S_OK);
  stop();
  EXPECT_EQ(RpcMgmtIsServerListening(b), RPC_S_NOT_LISTENING);
  RpcBindingFree(&b);
  EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_INVALID_BINDING);
}

TEST(RpcNoServerTest, MissingServerGives1722) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("rpc-none", false));
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(RpcBindingFromStringBindingA("ncalrpc:[Nobody Here]", &b), RPC_S_OK);
  RpcCallData out;
  EXPECT_EQ(rpc_client_call(b, &kInterface, 0, {}, &out), 1722);
  RpcBindingFree(&b);
}

// The endpoints' folder: made when missing; taken when root's or the drive
// root owner's and closed to writers other than its owner; refused in any
// other shape.
TEST(RpcFolderTest, WhoseFolderIsTaken) {
  struct Case {
    const char* id;
    mode_t mode;  // 0: not made beforehand
    uid_t owner;
    uid_t root_owner;
    bool link;
    bool taken;
  } cases[] = {
      {"missing", 0, 0, 0, false, true},
      {"roots", 0711, 0, 0, false, true},
      {"drive-root-owners", 0711, 4242, 4242, false, true},
      {"another-users", 0711, 4242, 0, false, false},
      {"writable-by-group", 0731, 0, 0, false, false},
      {"a-link", 0711, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    testing::DriveRoot root;
    ASSERT_TRUE(root.make("rpc-folder", false));
    std::string dir = root.path() + "/.ostrel-rpc";
    if (c.mode != 0) {
      std::string made = c.link ? root.path() + "/elsewhere" : dir;
      ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
      ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
      ASSERT_EQ(chown(made.c_str(), c.owner, 0), 0);
      if (c.link) ASSERT_EQ(symlink(made.c_str(), dir.c_str()), 0);
    }
    ASSERT_EQ(chown(root.path().c_str(), c.root_owner, 0), 0);
    std::string path = rpc_endpoint_path("Some Service");
    EXPECT_EQ(path, c.taken ? dir + "/Some Service" : "");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    if (c.mode == 0) EXPECT_EQ(st.st_mode & 0777, 0711u);
    ASSERT_EQ(chown(root.path().c_str(), 0, 0), 0);
  }
}

}  // namespace
}  // namespace ostrel
