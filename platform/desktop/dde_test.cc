// DDE conversations: a server and clients in one process, and a client of
// the ddeserve tool in another.
#include "platform/desktop/dde.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "tests/support/drive_root.h"
#include "tests/support/process.h"

namespace ostrel {
namespace {

// What the in-process server's callback saw, and how it answers.
std::mutex g_seen_mutex;
std::vector<std::string> g_seen;
std::atomic<int> g_execute_delay_ms{0};
std::atomic<bool> g_acknowledge{true};
DWORD g_server = 0;

HDDEDATA server_callback(UINT type, UINT, HCONV conv, HSZ hsz1, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  if (type == XTYP_CONNECT) {
    char topic[64];
    DdeQueryStringA(g_server, hsz1, topic, sizeof topic, CP_WINANSI);
    DWORD pid = 0, uid = 1;
    DdeQueryConvPeer(conv, &pid, &uid);
    g_seen.push_back(std::string("connect ") + topic + " " + std::to_string(pid == static_cast<DWORD>(getpid())) +
                     " " + std::to_string(uid == getuid()));
    return std::string(topic) == "refused" ? nullptr : reinterpret_cast<HDDEDATA>(1);
  }
  if (type == XTYP_DISCONNECT) {
    g_seen.push_back("disconnect");
    return nullptr;
  }
  char text[64] = "";
  DdeGetData(data, reinterpret_cast<BYTE*>(text), sizeof text - 1, 0);
  g_seen.push_back(std::string("execute ") + text);
  if (g_execute_delay_ms) usleep(static_cast<useconds_t>(g_execute_delay_ms * 1000));
  return g_acknowledge ? reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(DDE_FACK)) : nullptr;
}

HDDEDATA client_callback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) { return nullptr; }

class DdeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-dde", false));
    g_seen.clear();
    g_execute_delay_ms = 0;
    g_acknowledge = true;
    ASSERT_EQ(DdeInitializeA(&client_, client_callback, CBF_FAIL_ALLSVRXACTIONS, 0), DMLERR_NO_ERROR);
  }
  void TearDown() override {
    if (g_server) DdeUninitialize(g_server);
    g_server = 0;
    DdeUninitialize(client_);
  }
  void serve(const char* service) {
    ASSERT_EQ(DdeInitializeA(&g_server, server_callback, 0, 0), DMLERR_NO_ERROR);
    HSZ s = DdeCreateStringHandleA(g_server, service, CP_WINANSI);
    ASSERT_NE(DdeNameService(g_server, s, nullptr, DNS_REGISTER), nullptr);
    DdeFreeStringHandle(g_server, s);
  }
  HCONV connect(const char* service, const char* topic) {
    HSZ s = DdeCreateStringHandleA(client_, service, CP_WINANSI);
    HSZ t = DdeCreateStringHandleA(client_, topic, CP_WINANSI);
    HCONV c = DdeConnect(client_, s, t, nullptr);
    DWORD e = GetLastError();
    DdeFreeStringHandle(client_, s);
    DdeFreeStringHandle(client_, t);
    SetLastError(e);
    return c;
  }
  bool execute(HCONV c, const char* text, DWORD timeout = 60000) {
    HDDEDATA d = DdeCreateDataHandle(client_, reinterpret_cast<const BYTE*>(text),
                                     static_cast<DWORD>(strlen(text) + 1), 0, nullptr, 0, 0);
    DWORD result = 0;
    return DdeClientTransaction(reinterpret_cast<BYTE*>(d), 0xFFFFFFFFu, c, nullptr, 0, XTYP_EXECUTE, timeout,
                                &result) != nullptr &&
           result == DDE_FACK;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen;
  }
  testing::DriveRoot drive_;
  DWORD client_ = 0;
};

TEST_F(DdeTest, CommandsReachTheServerWithTheSendersIdentity) {
  serve("Svc");
  HCONV c = connect("SVC", "topic");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(execute(c, "one"));
  EXPECT_TRUE(execute(c, "two"));
  ASSERT_TRUE(DdeDisconnect(c));
  ASSERT_TRUE(testing::eventually([&] { return seen().size() == 4; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"connect topic 1 1", "execute one", "execute two", "disconnect"}));
}

TEST_F(DdeTest, RefusalsAndFailures) {
  EXPECT_EQ(connect("svc", "topic"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DdeGetLastError(client_), DMLERR_NO_CONV_ESTABLISHED);
  serve("svc");
  EXPECT_EQ(connect("svc", "refused"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(connect("../svc", "topic"), nullptr);
  HCONV c = connect("svc", "topic");
  ASSERT_NE(c, nullptr);
  g_acknowledge = false;
  EXPECT_FALSE(execute(c, "nack"));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(DdeGetLastError(client_), DMLERR_NOTPROCESSED);
  // An answer that comes too late is not taken for the next command's.
  g_acknowledge = true;
  g_execute_delay_ms = 300;
  EXPECT_FALSE(execute(c, "slow", 50));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  g_execute_delay_ms = 0;
  EXPECT_TRUE(execute(c, "after"));
  platform_fail_next("DdeClientTransaction", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(execute(c, "injected"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  DdeDisconnect(c);
  // A pure client serves nothing; a service has one server.
  HSZ s = DdeCreateStringHandleA(client_, "other", CP_WINANSI);
  EXPECT_EQ(DdeNameService(client_, s, nullptr, DNS_REGISTER), nullptr);
  DdeFreeStringHandle(client_, s);
  DWORD second = 0;
  ASSERT_EQ(DdeInitializeA(&second, server_callback, 0, 0), DMLERR_NO_ERROR);
  s = DdeCreateStringHandleA(second, "svc", CP_WINANSI);
  EXPECT_EQ(DdeNameService(second, s, nullptr, DNS_REGISTER), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  DdeFreeStringHandle(second, s);
  DdeUninitialize(second);
  EXPECT_FALSE(DdeDisconnect(reinterpret_cast<HCONV>(&second)));
}

TEST_F(DdeTest, DdeserveToolPrintsEachCommand) {
  testing::Programs programs(drive_.path());
  ASSERT_GT(programs.start("ddeserve", {testing::test_bin("ddeserve"), "svc", "topic"}), 0);
  std::string out = drive_.path() + "/ddeserve.out";
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(out) == "ready\n"; }));
  HCONV c = connect("svc", "TOPIC");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(execute(c, "first"));
  EXPECT_TRUE(execute(c, "tab\there"));
  DdeDisconnect(c);
  EXPECT_EQ(testing::read_file(out), "ready\nexecute first\nexecute tab\\011here\n");
  EXPECT_EQ(connect("svc", "other"), nullptr);
}

}  // namespace
}  // namespace ostrel
