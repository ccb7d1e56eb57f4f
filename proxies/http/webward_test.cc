// The HTTP proxy's per-connection machinery without sockets: the scan of
// response bytes (status line, Connection lines, interim answers, the body
// start, bytes split over reads), the live list with its ids, the pool and
// its cleanup, and the option table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "proxies/http/http.h"
#include "tests/support/ctl_testutil.h"

namespace ostrel {
namespace {

struct TcFree {
  void operator()(TC* tc) const { free(tc); }
};
using TcPtr = std::unique_ptr<TC, TcFree>;

class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>("webwardd");
    ASSERT_EQ(HttpConfigInit(), 0);
    tc_.reset(static_cast<TC*>(calloc(1, sizeof(TC))));
    tc_->state = 3;
    tc_->method_index = HTTP_GET;
    tc_->stats.end_msg = "Waiting for server response";
    snprintf(tc_->host, sizeof tc_->host, "www.example.test");
  }
  // Appends bytes as a server read would and scans; what goes to the
  // client.
  std::string feed(const std::string& bytes, int* result = nullptr) {
    memcpy(tc_->s2c + tc_->held, bytes.data(), bytes.size());
    tc_->held += static_cast<int>(bytes.size());
    int out = 0;
    int rc = ScanResponse(tc_.get(), &out);
    if (result) *result = rc;
    return std::string(tc_->client_out, static_cast<size_t>(rc == SCAN_SEND ? out : 0));
  }
  std::string held() const { return std::string(tc_->s2c, static_cast<size_t>(tc_->held)); }

  std::unique_ptr<TempRoot> root_;
  TcPtr tc_;
};

TEST_F(Scan, ConnectionLinesGiveWayToOneCloseLine) {
  EXPECT_EQ(feed("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
                 "connection: Upgrade\r\n\r\nbody and more"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nbody and more");
  EXPECT_EQ(tc_->state, 6);
  EXPECT_STREQ(tc_->status_text, "200 OK");
  EXPECT_STREQ(tc_->stats.result, "200 OK");
  EXPECT_EQ(tc_->stats.end_msg, nullptr);
  EXPECT_EQ(tc_->held, 0);
}

TEST_F(Scan, LinesAndTheBodyStartSplitOverReadsWait) {
  int rc = 0;
  EXPECT_EQ(feed("HTTP/1.0 200 OK\r\nConn", &rc), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(held(), "Conn");
  EXPECT_STREQ(tc_->stats.end_msg, "Reading server response header");
  // A removed line alone gives nothing to send: read more.
  EXPECT_EQ(feed("ection: keep-alive\r\n", &rc), "");
  EXPECT_EQ(rc, SCAN_MORE);
  EXPECT_EQ(held(), "");
  EXPECT_EQ(feed("\r\nab", &rc), "Connection: close\r\n\r\n");
  EXPECT_EQ(tc_->state, 5);
  EXPECT_EQ(held(), "ab");  // fewer than 4 body bytes: the class test waits
  EXPECT_EQ(feed("cdef"), "abcdef");
  EXPECT_EQ(tc_->state, 6);
}

TEST_F(Scan, InterimAnswersPassAndTheFinalHeaderIsJudged) {
  EXPECT_EQ(feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\n\r\n"),
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
  EXPECT_STREQ(tc_->status_text, "404 Not Found");
  EXPECT_EQ(tc_->state, 5);
}

TEST_F(Scan, StatusTextAndEndMessage) {
  struct Case {
    int method;
    std::string line;
    std::string status;
    bool end_kept;  // the end message survives the status line
  } cases[] = {
      {HTTP_GET, "HTTP/1.0 200 Document follows\r\n", "200 Document follows", true},
      {HTTP_HEAD, "HTTP/1.0 200 OK\r\n", "200 OK", false},
      {HTTP_GET, "HTTP/1.1 302 Found\r\n", "302 Found", false},
      {HTTP_GET, "http/1.0 500\n", "500", false},
      {HTTP_GET, "HTTP/1.0 200 " + std::string(300, 'x') + "\r\n", "200 " + std::string(251, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    tc_->state = 3;
    tc_->held = 0;
    tc_->method_index = c.method;
    tc_->stats.end_msg = "Waiting for server response";
    EXPECT_EQ(feed(c.line), c.line);
    EXPECT_EQ(tc_->status_text, c.status);
    EXPECT_EQ(tc_->stats.end_msg != nullptr, c.end_kept);
    EXPECT_EQ(tc_->state, 4);
  }
}

TEST_F(Scan, AnAnswerWithoutStatusLineIsMarkedAndRelayed) {
  EXPECT_EQ(feed("hello\nworld\n\nrest"), "hello\nworld\n\nrest");
  EXPECT_STREQ(tc_->stats.result, "Not HTTP/1.0 response");
  EXPECT_EQ(tc_->state, 6);
}

// ---- live list, ids and pool ----------------------------------------------

TEST(Records, IdsCarryTheControlPortAndThePoolShrinksToTheLimit) {
  webward_settings().control_port = 19995;
  webward_settings().recycle_limit = 16;
  TC_COUNTS start = tc_counts();
  std::vector<TC*> records;
  for (int i = 0; i < 200; ++i) {
    TC* tc = GetTC();
    ASSERT_NE(tc, nullptr);
    AddTC(tc);
    records.push_back(tc);
  }
  TC_COUNTS open = tc_counts();
  EXPECT_EQ(open.open, start.open + 200);
  EXPECT_GE(open.highest, 200);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->id >> 16, 19995u);
    if (i) {
      EXPECT_EQ(records[i]->id, records[i - 1]->id + 1);
    }
  }
  // Ids of live records are never handed out twice: a freed counter is
  // reused only after the counter wrapped, so the next id follows the last.
  uint32_t last = records.back()->id;
  RemoveTC(records[0]);
  FreeTC(records[0]);
  TC* again = GetTC();
  EXPECT_EQ(again, records[0]);  // taken back from the pool, zeroed
  EXPECT_EQ(again->id, 0u);
  AddTC(again);
  EXPECT_EQ(again->id, last + 1);
  records[0] = again;

  for (TC* tc : records) {
    RemoveTC(tc);
    FreeTC(tc);
  }
  EXPECT_EQ(tc_counts().pooled, 200);
  CleanupPool();
  EXPECT_LE(tc_counts().pooled, 16);
  EXPECT_EQ(tc_counts().open, start.open);
  EXPECT_EQ(tc_counts().removed - start.removed, 201);
}

TEST(Records, TheIdCounterWrapsAndSkipsCountersStillLive) {
  webward_settings().control_port = 19995;
  TC* live[3];
  for (TC*& tc : live) {
    tc = GetTC();
    AddTC(tc);
  }
  // Every other counter once: the counter comes round to the live ones.
  TC* passing = GetTC();
  bool saw_zero = false;
  for (int i = 0; i < 65536 - 3; ++i) {
    AddTC(passing);
    saw_zero = saw_zero || (passing->id & 0xFFFF) == 0;
    EXPECT_EQ(passing->id >> 16, 19995u);
    ASSERT_NE(passing->id, live[0]->id);
    ASSERT_NE(passing->id, live[1]->id);
    ASSERT_NE(passing->id, live[2]->id);
    RemoveTC(passing);
  }
  EXPECT_TRUE(saw_zero);
  AddTC(passing);
  EXPECT_EQ(passing->id & 0xFFFF, ((live[2]->id & 0xFFFF) + 1) & 0xFFFF);
  RemoveTC(passing);
  FreeTC(passing);
  for (TC* tc : live) {
    RemoveTC(tc);
    FreeTC(tc);
  }
}

TEST(Records, RemovingARecordNotInTheListChangesNothing) {
  TempRoot root("webwardd");
  TC* tc = GetTC();
  int open = tc_counts().open;
  RemoveTC(tc);
  EXPECT_EQ(tc_counts().open, open);
  EXPECT_NE(root.log().find("401 Internal error: RemoveTC failed"), std::string::npos) << root.log();
  FreeTC(tc);
}

// ---- options ----------------------------------------------------------------

TEST(Options, ValuesAndLimits) {
  TempRoot root("webwardd");
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{"-c", "1024", "-s", "0", "-w", "65535", "-t", "0", "-r", "0", "-d", "-n", "-l"}, 0},
      {{"-c", "65535", "-p", "8080", "-x", "1", "-f", "0"}, 0},
      {{"-c", "1023"}, 2},
      {{"-s", "65536"}, 2},
      {{"-p", "-1"}, 2},
      {{"-b"}, 2},
      {{"-f"}, 2},
      {{"-y"}, 2},
      // Options end at the first argument without "-".
      {{"-n", "stop", "-q"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("webwardd")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    WEBWARD_SETTINGS s;
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &s), c.rc) << c.args[0];
  }
  WEBWARD_SETTINGS s;
  std::vector<const char*> argv = {"webwardd", "-c", "2000", "-f", "30", "-x", "2", "-b", "4096", "-v", "1"};
  ASSERT_EQ(ParseOptions(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), &s), 0);
  EXPECT_EQ(s.control_port, 2000);
  EXPECT_TRUE(s.rule_caching);
  EXPECT_EQ(s.flush_interval, 30000);
  EXPECT_EQ(s.logging_mode, 2);
  EXPECT_EQ(s.send_buffer, 4096);
  EXPECT_EQ(s.verbosity, 1);
  argv = {"webwardd", "-f", "0"};
  ASSERT_EQ(ParseOptions(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), &s), 0);
  EXPECT_FALSE(s.rule_caching);
}

}  // namespace
}  // namespace ostrel
