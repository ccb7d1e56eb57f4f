// Statistics lines, stats.cf, interval lines and the exit handler.
#include "lib/daemon/stats.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ctl_testutil.h"

namespace ostrel {
namespace {

time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

sockaddr_in addr(const char* dotted, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A record filled by a case and the statistics line it gives.
struct LineCase {
  const char* id;
  void (*fill)(STATS_INFO*);
  std::string want;
};

template <size_t N>
void expect_lines(const LineCase (&cases)[N]) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.id);
    STATS_INFO* r = stats_alloc();
    c.fill(r);
    stats_load_config();
    EXPECT_EQ(stats_format_line(r, nullptr), c.want);
    stats_free(r);
  }
}

TEST(StatsTest, Base62) {
  EXPECT_EQ(stats_base62(0), "0");
  EXPECT_EQ(stats_base62(61), "Z");
  EXPECT_EQ(stats_base62(62), "10");
  EXPECT_EQ(stats_base62(3843), "ZZ");
  EXPECT_EQ(stats_base62(4294967295u), "4GFfc3");
}

TEST(StatsTest, LineFields) {
  TempRoot root("statstest", "stats.log_names = true\n");
  stats_set_clock(fake_clock);
  stats_config_reset();
  const LineCase cases[] = {
      {"empty", [](STATS_INFO*) {}, "121 Statistics: "},
      {"duration-user-plain",
       [](STATS_INFO* r) {
         r->start = fake_now - 42;
         r->user = "alice";
       },
       "121 Statistics: duration=42 user=alice "},
      {"user-with-blank-quoted",
       [](STATS_INFO* r) {
         r->user = "Ann Lee";
         r->auth = "gwpasswd";
       },
       "121 Statistics: user=\"Ann Lee\" auth=gwpasswd "},
      {"control-chars-escaped",
       [](STATS_INFO* r) { r->user = "a\nb"; },
       "121 Statistics: user=a\\nb "},
      {"ids-base62",
       [](STATS_INFO* r) {
         r->id = 62;
         r->rid = 61;
       },
       "121 Statistics: id=10 rid=Z "},
      {"rid-needs-id", [](STATS_INFO* r) { r->rid = 5; }, "121 Statistics: "},
      {"larger-counter-wins",
       [](STATS_INFO* r) {
         r->to_server = 10;
         r->from_client = 12;
         r->from_server = 7;
         r->to_client = 3;
       },
       "121 Statistics: sent=12 rcvd=7 "},
      {"addresses-and-names",
       [](STATS_INFO* r) {
         strcpy(r->srcif, "eth0");
         r->src = addr("192.0.2.7", 1234);
         strcpy(r->srcname, "client.example");
         r->dst = addr("198.51.100.9", 80);
         strcpy(r->dstname, "198.51.100.9");  // dotted: not written as a name
       },
       "121 Statistics: srcif=eth0 src=192.0.2.7/1234 srcname=client.example dst=198.51.100.9/80 "},
      {"texts-and-end-message",
       [](STATS_INFO* r) {
         r->op = "GET";
         r->result = "Not authorized";
         r->label = "80/tcp";
         r->state = "";
         r->end_msg = "Killed by operator";
       },
       "121 Statistics: op=GET result=\"Not authorized\" proto=80/tcp (Killed by operator)"},
  };
  expect_lines(cases);
  stats_set_clock(nullptr);
}

// Names and texts at the edges of the escaping: fixed-size names that fill
// their field with no NUL, blanks before and past the escaped limit (251
// bytes of a field, 507 of the end message), escapes in names.
TEST(StatsTest, LineFieldsAtTheirLimits) {
  TempRoot root("statstest", "stats.log_names = true\n");
  stats_set_clock(fake_clock);
  stats_config_reset();
  static const std::string x300(300, 'x');
  static const std::string blank_late = std::string(251, 'y') + " z";  // blank past the limit
  static const std::string blank_early = "a b" + std::string(300, 'c');
  static const std::string end600(600, 'e');
  static const std::string escape_last = std::string(250, 'r') + "\x01 tail";  // escape takes the reserve
  const LineCase cases[] = {
      {"interface-names-filling-their-field",
       [](STATS_INFO* r) {
         memcpy(r->srcif, "abcdefghijklmnop", 16);
         memcpy(r->dstif, "0123456789abcdef", 16);
       },
       "121 Statistics: srcif=abcdefghijklmnop dstif=0123456789abcdef "},
      {"interface-name-with-blank-and-control",
       [](STATS_INFO* r) { strcpy(r->srcif, "my if\t\x01\""); },
       "121 Statistics: srcif=\"my if\\t\\001\\\"\" "},
      {"host-name-filling-its-field-truncated",
       [](STATS_INFO* r) {
         memset(r->srcname, 'h', sizeof r->srcname);
         memcpy(r->dstname, "10.0.0.1x", 10);  // not only digits and dots
       },
       "121 Statistics: srcname=" + std::string(251, 'h') + " dstname=10.0.0.1x "},
      {"host-name-with-blank-quoted",
       [](STATS_INFO* r) { strcpy(r->dstname, "a host\\x"); },
       "121 Statistics: dstname=\"a host\\\\x\" "},
      {"long-texts-truncated-and-quoted-only-when-the-blank-is-kept",
       [](STATS_INFO* r) {
         r->user = x300.c_str();
         r->op = blank_late.c_str();
         r->arg = blank_early.c_str();
       },
       "121 Statistics: user=" + std::string(251, 'x') + " op=" + std::string(251, 'y') + " arg=\"a b" +
           std::string(248, 'c') + "\" "},
      {"escape-in-the-reserve",
       [](STATS_INFO* r) { r->result = escape_last.c_str(); },
       "121 Statistics: result=" + std::string(250, 'r') + "\\001 "},
      {"end-message-truncated",
       [](STATS_INFO* r) { r->end_msg = end600.c_str(); },
       "121 Statistics: (" + std::string(507, 'e') + ")"},
      {"end-message-escaped",
       [](STATS_INFO* r) { r->end_msg = "a \"b\"\n\xc3\xa9"; },
       "121 Statistics: (a \\\"b\\\"\\n\\303\\251)"},
  };
  expect_lines(cases);
  stats_set_clock(nullptr);
}

class StatsCfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats_set_clock(fake_clock);
    stats_config_reset();
  }
  void TearDown() override { stats_set_clock(nullptr); }
  // Registers a record of the label, ends it with or without an end
  // message, and tells whether a final line was written.
  bool final_line_written(TempRoot& root, const char* label, const char* end_msg) {
    size_t before = root.lines_with("121 Statistics:").size();
    STATS_INFO* r = stats_alloc();
    r->label = label;
    r->end_msg = end_msg;
    stats_register(r);
    stats_free(r);
    return root.lines_with("121 Statistics:").size() == before + 1;
  }
};

TEST_F(StatsCfTest, ExcludedServices) {
  TempRoot root("statstest");
  root.write("/Velmor/Ostrel/sg/stats.cf", "-1:0:53/udp,161/udp\nnonsense\n");
  EXPECT_FALSE(final_line_written(root, "53/udp", nullptr));
  EXPECT_FALSE(final_line_written(root, "161/udp", nullptr));
  EXPECT_TRUE(final_line_written(root, "53/udp", "Idle timeout"));
  EXPECT_TRUE(final_line_written(root, "23/tcp", nullptr));
  // Only whole list items match: 3/udp is not 53/udp.
  EXPECT_TRUE(final_line_written(root, "3/udp", nullptr));
}

TEST_F(StatsCfTest, IntervalLines) {
  TempRoot root("statstest");
  STATS_INFO* r = stats_alloc();
  r->label = "23/tcp";
  stats_register(r);
  EXPECT_EQ(stats_interval(r, 0), 3600);
  r->to_server = 100;
  r->to_client = 50;
  fake_now += 3600;
  EXPECT_EQ(stats_interval(r, 0), 3600);
  r->to_server = 150;
  fake_now += 3600;
  stats_interval(r, 0);
  fake_now += 10;
  stats_free(r);
  auto lines = root.lines_with("121 Statistics:");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("121 Statistics: interval=3600 sent=100 rcvd=50 proto=23/tcp"), std::string::npos);
  EXPECT_NE(lines[1].find("121 Statistics: interval=3600 sent=50 proto=23/tcp"), std::string::npos);
  EXPECT_NE(lines[2].find("121 Statistics: duration=7210 sent=150 rcvd=50 proto=23/tcp"), std::string::npos);

  // An unregistered record has no interval lines.
  STATS_INFO* other = stats_alloc();
  EXPECT_EQ(stats_interval(other, 1), 86400);
  stats_free(other);
}

TEST_F(StatsCfTest, FileEntriesAndWardhubSwitch) {
  TempRoot root("statstest");
  // One number: interval equals it; the first matching line wins; a line
  // without a list matches every service.
  root.write("/Velmor/Ostrel/sg/stats.cf", "WARDHUB_MSGS\n120:0:21/tcp\n600\n30:30:21/tcp\n");
  STATS_INFO* ftp = stats_alloc();
  ftp->label = "21/tcp";
  stats_register(ftp);
  EXPECT_TRUE(ftp->flags & STATS_LOG_WARDHUB);
  EXPECT_EQ(stats_interval(ftp, 0), 120);
  fake_now += 120;
  EXPECT_EQ(stats_interval(ftp, 0), 86400);  // interval 0: only the first line
  STATS_INFO* web = stats_alloc();
  web->label = "80/tcp";
  stats_register(web);
  EXPECT_EQ(stats_interval(web, 0), 600);
  stats_end(ftp, 0);
  stats_end(web, 0);
  free(ftp);
  free(web);
}

TEST_F(StatsCfTest, IdsAndCopies) {
  TempRoot root("statstest");
  stats_enable_ids(true);
  STATS_INFO* a = stats_alloc();
  a->user = "bob";
  a->src = addr("192.0.2.1", 5);
  STATS_INFO* b = stats_copy(a);
  stats_enable_ids(false);
  EXPECT_NE(a->id, 0u);
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(b->rid, a->id);
  EXPECT_STREQ(b->user, "bob");
  EXPECT_EQ(b->src.sin_addr.s_addr, a->src.sin_addr.s_addr);
  stats_free(a);
  stats_free(b);
}

// A record kept in its owner's storage serves one connection after
// another: each use starts fresh (no counts or fields of the one before)
// with an id of its own, and the final line is written as it stands, a
// "%" in a field read as no format.
TEST_F(StatsCfTest, RecordInOwnStorageReused) {
  TempRoot root("statstest");
  stats_enable_ids(true);
  STATS_INFO r;
  stats_init(&r);
  uint32_t first = r.id;
  r.user = "a%sb%m%%";
  r.label = "23/tcp";
  r.to_server = 7;
  r.end_msg = "100% %d";
  stats_register(&r);
  stats_end(&r, 1);
  stats_init(&r);
  stats_enable_ids(false);
  EXPECT_NE(r.id, 0u);
  EXPECT_NE(r.id, first);
  EXPECT_EQ(r.user, nullptr);
  EXPECT_EQ(r.to_server, 0);
  EXPECT_EQ(r.entry, nullptr);
  EXPECT_EQ(r.flags, 0);
  r.label = "24/tcp";
  stats_register(&r);
  stats_end(&r, 1);
  // A line longer than the log's line is written as far as it fits.
  std::string longer(250, 'u');
  stats_init(&r);
  r.user = r.op = r.arg = r.result = r.state = longer.c_str();
  std::string whole = stats_format_line(&r, nullptr);
  stats_end(&r, 1);
  auto lines = root.lines_with("121 Statistics:");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("121 Statistics: duration=0 user=a%sb%m%% id="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" sent=7 proto=23/tcp (100% %d)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("121 Statistics: duration=0 id="), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("user="), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("sent="), std::string::npos) << lines[1];
  std::string message = lines[2].substr(lines[2].find("121 Statistics:"));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  EXPECT_GT(message.size(), 900u);
  EXPECT_LT(message.size(), whole.size());
  EXPECT_EQ(message, whole.substr(0, message.size()));
}

// Records of one thread whose storage is taken again as soon as they end
// (as a proxy keeps a connection's record for the next): one ended in the
// middle of the list and registered again leaves the others linked, and
// the exit handler ends each record still registered once.
TEST_F(StatsCfTest, RecordsEndedAndReusedInTheMiddleLeaveTheListWhole) {
  TempRoot root("statstest");
  auto scenario = [] {
    static STATS_INFO records[3];
    static const char* users[] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i) {
      stats_init(&records[i]);
      records[i].user = users[i];
      stats_register(&records[i]);
    }
    stats_end(&records[1], 1);
    stats_init(&records[1]);
    records[1].user = "reused";
    stats_register(&records[1]);
    stats_end(&records[0], 1);
    exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  auto lines = root.lines_with("121 Statistics: duration=");
  ASSERT_EQ(lines.size(), 4u);
  const char* expected[] = {"user=second ", "user=first ", "user=third ", "user=reused "};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << i << lines[i];
}

// The exit handler writes the final lines of records still registered.
TEST_F(StatsCfTest, ExitHandlerEndsRecords) {
  TempRoot root("statstest");
  EXPECT_EXIT(
      {
        STATS_INFO* r = stats_alloc();
        r->user = "left";
        stats_register(r);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(root.lines_with("121 Statistics: duration=0 user=left").size(), 1u);
}

// Records registered on several threads (the loops of a process) and ended
// on others (handed over) each write their final line once, with their own
// counts; an interval line is had from a thread that did not register the
// record; ids given side by side are all different.
TEST_F(StatsCfTest, RecordsOfSeveralThreads) {
  TempRoot root("statstest");
  constexpr int kThreads = 4, kEach = 50;
  std::vector<STATS_INFO*> records(kThreads * kEach);
  std::vector<std::string> users(records.size());
  stats_enable_ids(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        size_t k = static_cast<size_t>(t * kEach + i);
        users[k] = "u" + std::to_string(k);
        STATS_INFO* r = stats_alloc();
        r->user = users[k].c_str();
        r->label = "7000/tcp";
        r->to_server = static_cast<int32_t>(k + 1);
        stats_register(r);
        records[k] = r;
      }
    });
  }
  for (auto& th : threads) th.join();
  stats_enable_ids(false);
  std::vector<uint32_t> ids;
  for (STATS_INFO* r : records) ids.push_back(r->id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.back() - ids.front(), records.size() - 1);

  EXPECT_EQ(stats_interval(records[0], 1), 3600);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread ends the records another one registered.
    threads.emplace_back([&, t] {
      int from = (t + 1) % kThreads;
      for (int i = 0; i < kEach; ++i) stats_free(records[static_cast<size_t>(from * kEach + i)]);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(root.lines_with("121 Statistics: interval=0 user=u0 ").size(), 1u);
  EXPECT_EQ(root.lines_with("121 Statistics: duration=").size(), records.size());
  for (size_t k = 0; k < records.size(); ++k) {
    std::string want = "duration=0 user=" + users[k] + " id=";
    auto lines = root.lines_with(want.c_str());
    ASSERT_EQ(lines.size(), 1u) << users[k];
    EXPECT_NE(lines[0].find(" sent=" + std::to_string(k + 1) + " "), std::string::npos) << lines[0];
  }
}

// The exit handler ends the records of every thread, oldest first.
TEST_F(StatsCfTest, ExitHandlerEndsTheRecordsOfEveryThread) {
  TempRoot root("statstest");
  auto scenario = [] {
    static const char* users[] = {"third", "first", "second"};
    static const time_t starts[] = {fake_now - 1, fake_now - 3, fake_now - 2};
    static STATS_INFO* records[3];  // still held at the exit
    for (int i = 0; i < 3; ++i) {
      std::thread([i] {
        STATS_INFO* r = stats_alloc();
        r->user = users[i];
        r->start = starts[i];
        stats_register(r);
        records[i] = r;
      }).join();
    }
    exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  auto lines = root.lines_with("121 Statistics: duration=");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("duration=3 user=first"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("duration=2 user=second"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("duration=1 user=third"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace ostrel
