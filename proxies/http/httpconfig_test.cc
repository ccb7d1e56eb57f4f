// The HTTP proxy's configuration files: loader tables for httpserv,
// httpexts, httpproxies and httpmime, the httpurls matcher, and the file
// check with its reloads, removals and reader lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sync/sync.h"
#include "proxies/http/http.h"
#include "proxies/http/ratings.h"
#include "tests/support/ctl_testutil.h"
#include "tests/support/http_testutil.h"

namespace ostrel {
namespace {

class HttpConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    netdb_set_ops(&kFakeNet);
    resolver_reset();
    root_ = std::make_unique<TempRoot>("webwardd");
    ASSERT_EQ(HttpConfigInit(), 0);
  }
  void TearDown() override {
    root_.reset();
    netdb_set_ops(nullptr);
    resolver_reset();
  }
  // Writes a configuration file and gives it a modification time later
  // than any before (seconds ahead of now), as touching it would.
  void write(const char* system_path, const std::string& text) {
    root_->write(system_path, text);
    touch(system_path);
  }
  void touch(const char* system_path) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += ++ahead_;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, root_->path(system_path).c_str(), times, 0), 0);
  }
  std::string log() const { return root_->log(); }
  size_t count(const std::string& piece) const { return root_->lines_with(piece).size(); }

  std::unique_ptr<TempRoot> root_;
  int ahead_ = 0;
};

uint32_t ip(const char* dotted) {
  in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST_F(HttpConfig, ServLines) {
  struct Row {
    const char* id;
    std::string text;
    int result;
    int flag;
    const char* host;
    const char* port;
    const char* message;
  } rows[] = {
      {"proxy-and-port", "o:proxy.example.test:8080:\n", 0, 1, "proxy.example.test", "8080", nullptr},
      {"empty-port-is-80", "o:proxy.example.test::\n", 0, 1, "proxy.example.test", "80", nullptr},
      {"empty-host-sets-none", "o::\n", 0, 0, "", "", nullptr},
      {"dotted-crlf", "o:203.0.113.9:3128:any\r\n", 0, 1, "203.0.113.9", "3128", nullptr},
      {"last-wins", "o:203.0.113.9:1:\no:proxy.example.test:2:\no::\n", 0, 1, "proxy.example.test", "2", nullptr},
      {"other-lines-ignored", "# o:x\nx:y\n\n  o:a:b:\n", 0, 0, "", "", nullptr},
      {"no-third-colon", "o:proxy.example.test:8080\n", 1, 0, "", "", "451 Bad port for proxy.example.test in"},
      {"port-too-long", "o:proxy.example.test:12345678:\n", 1, 0, "", "", "451 Bad port for proxy.example.test"},
      {"no-colon", "only\n", 1, 0, "", "", "432 Bad hostname in /Velmor/Ostrel/sg/httpserv"},
      {"no-second-colon", "o:proxy.example.test\n", 1, 0, "", "", "432 Bad hostname in"},
      // A NUL byte ends the line: no field may end up empty behind it.
      {"nul-ends-line", std::string("o:203.0.113.9:\0" "3128:\n", 21), 1, 0, "", "", "451 Bad port for 203.0.113.9 in"},
      {"unknown-host", "o:nowhere.test:80:\n", 1, 0, "", "", "452 Can't lookup proxy name: nowhere.test"},
      // An over-long line is skipped whole: its tail never becomes a line.
      {"long-line-skipped", "o:x" + std::string(252, 'y') + "o:proxy.example.test:9:\n", 0, 0, "", "",
       "404 error in config file (line 1: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    TempRoot root("webwardd");
    HTTP_SERV s;
    EXPECT_EQ(LoadServ(HTTPSERV_PATH, r.text.data(), r.text.size(), &s), r.result);
    if (r.result == 0) {
      EXPECT_EQ(s.flag, r.flag);
      EXPECT_STREQ(s.host, r.host);
      EXPECT_STREQ(s.port, r.port);
    }
    if (r.message) {
      EXPECT_EQ(root.lines_with(r.message).size(), 1u) << root.log();
    } else {
      EXPECT_EQ(root.log(), "");
    }
  }
}

// While a capture is set (the configuration check), every loader's message
// goes to it with the line it is about, and none reaches the log.
std::vector<std::pair<int, std::string>> g_captured;

TEST_F(HttpConfig, CapturedMessagesCarryTheirLineAndStayOutOfTheLog) {
  SetHttpConfigCapture([](int line, const char* message) { g_captured.emplace_back(line, message); });
  const std::string serv = "# outside proxy\no:proxy.example.test:8080\n";
  HTTP_SERV s;
  EXPECT_EQ(LoadServ(HTTPSERV_PATH, serv.data(), serv.size(), &s), 1);
  const std::string caps = "agent=curl/ proxyauthenticate\nagent='(unclosed'\n";
  EXPECT_EQ(LoadCaps(caps.data(), caps.size()), 0);
  SetHttpConfigCapture(nullptr);
  ASSERT_EQ(g_captured.size(), 2u);
  EXPECT_EQ(g_captured[0].first, 2);
  EXPECT_EQ(g_captured[0].second, "451 Bad port for proxy.example.test in /Velmor/Ostrel/sg/httpserv");
  EXPECT_EQ(g_captured[1].first, 2);
  EXPECT_EQ(g_captured[1].second.rfind("404 error in config file (line 2: ", 0), 0u) << g_captured[1].second;
  EXPECT_EQ(log(), "");
  // Without the capture the same message is logged again.
  EXPECT_EQ(LoadServ(HTTPSERV_PATH, serv.data(), serv.size(), &s), 1);
  EXPECT_EQ(count("451 Bad port for proxy.example.test in /Velmor/Ostrel/sg/httpserv"), 1u) << log();
  g_captured.clear();
}

TEST_F(HttpConfig, ExtsLines) {
  struct Row {
    const char* id;
    std::string text;
    std::vector<std::string> entries;
    int skipped;  // 404 lines
  } rows[] = {
      {"plain", ".html\n.gif\n", {".html", ".gif"}, 0},
      {"empty-line-admits-none", ".html\n\n.txt\n", {".html", "", ".txt"}, 0},
      {"crlf", ".html\r\n.gif\r\n", {".html", ".gif"}, 0},
      {"last-line-keeps-its-last-character", ".html\n.htm", {".html", ".htm"}, 0},
      {"seven-fits", ".abcdef\n", {".abcdef"}, 0},
      {"longer-skipped-whole", ".toolong1\n.gif\n", {".gif"}, 1},
      {"thirty-three", std::string(33 * 4, 'x'), {}, 0},
  };
  rows[6].text.clear();
  for (int i = 0; i < 33; ++i) {
    rows[6].text += "." + std::to_string(i) + "\n";
    if (i < 32) rows[6].entries.push_back("." + std::to_string(i));
  }
  rows[6].skipped = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    TempRoot root("webwardd");
    HTTP_EXTS e;
    EXPECT_EQ(LoadExts(HTTPEXTS_PATH, r.text.data(), r.text.size(), &e), 0);
    std::vector<std::string> got;
    for (int i = 0; i < e.count; ++i) got.push_back(e.table[i]);
    EXPECT_EQ(got, r.entries);
    EXPECT_EQ(root.lines_with("404 error in config file").size(), static_cast<size_t>(r.skipped)) << root.log();
  }
}

TEST_F(HttpConfig, ProxyLines) {
  struct Row {
    const char* id;
    const char* text;
    std::vector<const char*> match, miss;
    const char* message;
  } rows[] = {
      {"eight-host-bits", "10.1.2.3&8\n", {"10.1.2.3", "10.1.2.200"}, {"10.1.3.3"}, nullptr},
      {"zero-host-bits", "10.1.2.3&0\n", {"10.1.2.3"}, {"10.1.2.4"}, nullptr},
      {"no-mask", "  10.1.2.3  \n", {"10.1.2.3"}, {"10.1.2.4"}, nullptr},
      {"name-and-comments", "# proxies\n\nproxy.example.test\n", {"203.0.113.5"}, {"203.0.113.6"}, nullptr},
      {"unknown-name-skipped", "nowhere.test\n198.51.100.0&8\n", {"198.51.100.7"}, {"198.51.101.7"},
       "432 Bad hostname in /Velmor/Ostrel/sg/httpproxies: nowhere.test"},
      {"empty-matches-broadcast-only", "# nothing\n", {"255.255.255.255"}, {"10.1.2.3", "0.0.0.0"}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    TempRoot root("webwardd");
    std::vector<HTTP_PROXY_ENTRY> list;
    EXPECT_EQ(LoadProxies(HTTPPROXIES_PATH, r.text, strlen(r.text), &list), 0);
    auto matches = [&](const char* a) {
      for (const auto& e : list)
        if ((ip(a) & e.mask) == e.address) return true;
      return false;
    };
    for (const char* a : r.match) EXPECT_TRUE(matches(a)) << a;
    for (const char* a : r.miss) EXPECT_FALSE(matches(a)) << a;
    if (r.message) {
      EXPECT_EQ(root.lines_with(r.message).size(), 1u) << root.log();
    }
  }
}

TEST_F(HttpConfig, MimeLinesAndMatching) {
  std::string text = "  application/java \r\n\nTEXT/x-Script\n";
  for (int i = 0; i < 31; ++i) text += "type/" + std::to_string(i) + "\n";
  HTTP_MIME m;
  EXPECT_EQ(LoadMime(HTTPMIME_PATH, text.data(), text.size(), &m), 0);
  ASSERT_EQ(m.entries.size(), 32u);
  EXPECT_EQ(m.entries[0], "application/java");
  EXPECT_EQ(m.entries[1], "TEXT/x-Script");
  EXPECT_EQ(m.java, 1);
  EXPECT_EQ(count("404 error in config file (line 34: type/30)"), 1u) << log();

  // Through the file check: entries match the beginning of a type.
  write(HTTPSERV_PATH, "");
  write(HTTPMIME_PATH, "application\ntext/x-script\n");
  ASSERT_EQ(CheckConfigFiles(), 0);
  struct {
    const char* type;
    int refused;
  } types[] = {
      {"application/java", 1}, {"Application/octet-stream", 1}, {"text/x-script; charset=x", 1},
      {"text/x-scrip", 0},     {"text/html", 0},                {"app", 0},
  };
  for (auto& t : types) EXPECT_EQ(MimeDisallowed(t.type, strlen(t.type)), t.refused) << t.type;
  EXPECT_EQ(MimeJavaListed(), 0);
}

TEST_F(HttpConfig, UrlLines) {
  const std::string text =
      "http://www.example.test/docs/*\r\n"
      "HTTP://198.51.100.20/exact.html\n"
      "http://" + std::string(9000, 'a') + "\n"  // too long: skipped whole
      "http://last.test/";                        // no line feed: kept whole
  struct {
    const char* url;
    int match;
  } rows[] = {
      {"http://www.example.test/docs/", 1},
      {"http://WWW.example.test/docs/a/b.html", 1},
      {"http://www.example.test/doc", 0},
      {"http://198.51.100.20/exact.html", 1},
      {"http://198.51.100.20/exact.htm", 0},
      {"http://198.51.100.20/exact.html2", 0},
      {"http://last.test/", 1},
      {"http://last.test", 0},
  };
  for (auto& r : rows) EXPECT_EQ(UrlListMatch(text.data(), text.size(), r.url), r.match) << r.url;
  EXPECT_EQ(UrlFileMatch(HTTPURLS_PATH, "http://last.test/"), -1);
  root_->write(HTTPURLS_PATH, text);
  EXPECT_EQ(UrlFileMatch(HTTPURLS_PATH, "http://last.test/"), 1);
}

TEST_F(HttpConfig, MissingServStopsTheCheck) {
  EXPECT_EQ(CheckConfigFiles(), 1);
  EXPECT_EQ(count("420 webwardd: can't open config file /Velmor/Ostrel/sg/httpserv"), 1u) << log();
  write(HTTPSERV_PATH, "o:proxy.example.test:3128:\n");
  EXPECT_EQ(CheckConfigFiles(), 0);
  // A bad line at a later change refuses the file.
  write(HTTPSERV_PATH, "o:proxy.example.test:3128\n");
  EXPECT_EQ(CheckConfigFiles(), 1);
  EXPECT_EQ(count("451 Bad port for proxy.example.test"), 1u) << log();
}

TEST_F(HttpConfig, ReloadOnChangeAndSnapshot) {
  write(HTTPSERV_PATH, "o:proxy.example.test:3128:\n");
  write(HTTPEXTS_PATH, ".html\n\n");
  write(HTTPCAPS_PATH, "anything at all\n");
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(count("109 re-reading"), 0u) << log();  // the first load logs nothing
  auto tc = std::make_unique<TC>();
  memset(tc.get(), 0, sizeof(TC));
  SnapshotConfig(tc.get());
  EXPECT_EQ(tc->outside_proxy, 1);
  EXPECT_STREQ(tc->proxy_host, "proxy.example.test");
  EXPECT_STREQ(tc->proxy_port, "3128");
  ASSERT_EQ(tc->ext_count, 2);
  EXPECT_STREQ(tc->exts[0], ".html");
  EXPECT_STREQ(tc->exts[1], "");

  // Nothing changed: nothing is read.
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(count("109 re-reading"), 0u);
  // Touching reloads with the message; the snapshot taken earlier stays.
  write(HTTPEXTS_PATH, ".gif\n");
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(count("109 re-reading /Velmor/Ostrel/sg/httpexts configuration file"), 1u) << log();
  EXPECT_STREQ(tc->exts[0], ".html");
  auto later = std::make_unique<TC>();
  memset(later.get(), 0, sizeof(TC));
  SnapshotConfig(later.get());
  ASSERT_EQ(later->ext_count, 1);
  EXPECT_STREQ(later->exts[0], ".gif");
  // A replaced file (another inode) reloads even with an older time.
  std::string p = root_->path(HTTPEXTS_PATH);
  root_->write("/tmp-exts", ".png\n");  // made while the old file exists: another inode
  std::filesystem::rename(root_->path("/tmp-exts"), p);
  timespec old_times[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, p.c_str(), old_times, 0);
  ASSERT_EQ(CheckConfigFiles(), 0);
  SnapshotConfig(later.get());
  EXPECT_STREQ(later->exts[0], ".png");
  // A removed httpexts keeps what it loaded.
  std::filesystem::remove(p);
  ASSERT_EQ(CheckConfigFiles(), 0);
  SnapshotConfig(later.get());
  EXPECT_STREQ(later->exts[0], ".png");
}

TEST_F(HttpConfig, RemovedFilesDropTheirLists) {
  write(HTTPSERV_PATH, "");
  // Never loaded: no destination counts as a proxy server.
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(ProxyListMatches(ip("198.51.100.20")), 0);
  write(HTTPPROXIES_PATH, "198.51.100.0&8\n");
  write(HTTPMIME_PATH, "application/java\n");
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(ProxyListMatches(ip("198.51.100.20")), 1);
  EXPECT_EQ(MimeJavaListed(), 1);
  EXPECT_EQ(MimeDisallowed("application/java", 16), 1);
  // An empty file matches only the broadcast address.
  write(HTTPPROXIES_PATH, "");
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(ProxyListMatches(ip("198.51.100.20")), 0);
  EXPECT_EQ(ProxyListMatches(ip("255.255.255.255")), 1);
  std::filesystem::remove(root_->path(HTTPPROXIES_PATH));
  std::filesystem::remove(root_->path(HTTPMIME_PATH));
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(ProxyListMatches(ip("255.255.255.255")), 0);
  EXPECT_EQ(MimeJavaListed(), 0);
  EXPECT_EQ(MimeDisallowed("application/java", 16), 0);
}

TEST_F(HttpConfig, ForwardedRequestToAListedProxy) {
  write(HTTPSERV_PATH, "");
  write(HTTPPROXIES_PATH, "198.51.100.0&8\n");
  ASSERT_EQ(CheckConfigFiles(), 0);
  for (const char* real : {"198.51.100.20", "192.0.2.80"}) {
    auto tc = std::make_unique<TC>();
    memset(tc.get(), 0, sizeof(TC));
    tc->conn.flags = CI_FORWARDED;
    tc->conn.destination.address.sin_family = AF_INET;
    tc->conn.destination.address.sin_port = htons(3128);
    tc->conn.destination.address.sin_addr.s_addr = ip(real);
    const char* req = "GET http://www.example.test/x HTTP/1.0\r\n\r\n";
    int length = static_cast<int>(strlen(req));
    memcpy(tc->request, req, length);
    ASSERT_EQ(AnalyzeRequest(tc.get(), &length), 0);
    char a[32];
    inet_ntop(AF_INET, &tc->conn.destination.address.sin_addr, a, sizeof a);
    if (strcmp(real, "198.51.100.20") == 0) {
      // A proxy server: the request goes to it, with its full URL.
      EXPECT_EQ(tc->via_proxy, 1);
      EXPECT_STREQ(a, "198.51.100.20");
      EXPECT_EQ(ntohs(tc->conn.destination.address.sin_port), 3128);
    } else {
      // Not a proxy server: the destination is the host the URL names.
      EXPECT_EQ(tc->via_proxy, 0);
      EXPECT_STREQ(a, "198.51.100.20");
      EXPECT_EQ(ntohs(tc->conn.destination.address.sin_port), 80);
    }
    tr_free_conn_info(&tc->conn);
  }
}

TEST_F(HttpConfig, ReaderHoldsReloadBackUntilItLeaves) {
  write(HTTPSERV_PATH, "");
  write(HTTPMIME_PATH, "text/old\n");
  ASSERT_EQ(CheckConfigFiles(), 0);
  ConfigReadLock();
  write(HTTPMIME_PATH, "text/new\n");
  std::atomic<bool> done{false};
  std::thread reload([&] {
    CheckConfigFiles();
    done = true;
  });
  // The reload has read the file and waits for the reader to leave.
  Sleep(300);
  EXPECT_FALSE(done.load());
  ConfigReadUnlock();
  reload.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(MimeDisallowed("text/new", 8), 1);
  EXPECT_EQ(MimeDisallowed("text/old", 8), 0);
}

// Both ratings files load through the file table: labels of either file
// count, a touched file reloads with message 109, a removed one keeps what
// it gave, and a refused one keeps its last tables.
TEST_F(HttpConfig, RatingsFiles) {
  write(HTTPSERV_PATH, "");
  write(HTTPRATING_DB_PATH,
        "(PICS-1.0 \"http://10.0.0.1/\" l for \"http://198.51.100.10/db\" r (n 3 s (0:2 4)))\n"
        "(REQUIREMENTS tag \"default\" (\"http://10.0.0.1/\" optional (n (:2))))\n");
  write(HTTPRATING_TAG_PATH, "(PICS-1.0 \"http://10.0.0.1/\" l for \"http://198.51.100.10/tag\" r (n 4))\n");
  ASSERT_EQ(CheckConfigFiles(), 0);
  auto check = [](const char* url, char* reason) {
    ConfigReadLock();
    int r = rating_check(url, "default", reason);
    ConfigReadUnlock();
    return r;
  };
  char reason[RATING_REASON_SIZE];
  EXPECT_EQ(check("http://198.51.100.10/db", reason), 1);
  EXPECT_STREQ(reason, "n 3 s (0:2 4)");
  EXPECT_EQ(check("http://198.51.100.10/tag", reason), 1);
  EXPECT_STREQ(reason, "n 4");
  EXPECT_EQ(check("http://198.51.100.10/other", reason), 0);
  EXPECT_EQ(count("109 re-reading"), 0u);

  write(HTTPRATING_TAG_PATH, "(PICS-1.0 \"http://10.0.0.1/\" l for \"http://198.51.100.10/tag\" r (n 1))\n");
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(count("109 re-reading /Velmor/Ostrel/sg/httprating.tag configuration file"), 1u) << log();
  EXPECT_EQ(check("http://198.51.100.10/tag", reason), 0);
  EXPECT_EQ(check("http://198.51.100.10/db", reason), 1);

  write(HTTPRATING_DB_PATH, "(REQUIREMENTS tag \"default\" (\"http://10.0.0.1/\" (n 1)) tag x");
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(count("309 Warning in config file (line 1: parse error trying to match 'x')"), 1u) << log();
  EXPECT_EQ(check("http://198.51.100.10/other", reason), 0);
  std::filesystem::remove(root_->path(HTTPRATING_DB_PATH));
  std::filesystem::remove(root_->path(HTTPRATING_TAG_PATH));
  ASSERT_EQ(CheckConfigFiles(), 0);
  EXPECT_EQ(check("http://198.51.100.10/db", reason), 1);
  EXPECT_EQ(check("http://198.51.100.10/tag", reason), 0);
}

}  // namespace
}  // namespace ostrel
