// Content ratings end to end: rules of the real control daemon carrying
// "http-rating", label files in the configuration directory, curl on the
// client host and the python origin on the server host. The pages are
// judged by the URL with the server's dotted address (port 80, so none in
// the URL).
#include <sys/stat.h>

#include <atomic>

#include "tests/http_proxy/web_lab.h"

namespace ostrel::proxytest {
namespace {

// A label service and two user types: default passes pages without a
// label and those rated n at most 2; kids needs a label with n 0.
const char* const REQUIREMENTS =
    "(REQUIREMENTS\n"
    "  tag \"default\" (\"http://ratings.test/\" optional (n (:2)))\n"
    "  tag \"kids\" (\"http://ratings.test/\" (n 0)))\n";
const char* const DB_LABELS =
    "(PICS-1.0 \"http://ratings.test/\" labels\n"
    "  for \"http://198.51.100.10/rated.html\" ratings (n 3 s (0:2 4))\n"
    "  for \"http://198.51.100.10/mild.html\" ratings (n 1 s 0)\n"
    "  for \"http://198.51.100.10/tame.html\" ratings (n 0)\n"
    "  for \"https://198.51.100.10/\" ratings (n 3))\n";
const char* const TAG_LABELS =
    "(PICS-1.0 \"http://ratings.test/\" labels\n"
    "  for \"http://198.51.100.10/tagged.html\" ratings (n 5))\n";
const std::string REFUSED_HEAD = "HTTP/1.0 403 Forbidden due to ratings check\r\n";

class Ratings : public WebProxy {
 protected:
  void SetUp() override {
    WebProxy::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"rated.html", "mild.html", "tame.html", "tagged.html", "page.html"})
      put_file(name, std::string("origin ") + name);
    write("httprating.db", DB_LABELS);
    write("httprating.tag", std::string(TAG_LABELS) + REQUIREMENTS);
  }
  // The real control daemon with one rule per service for the lab's
  // client network; unless told to cache, the proxy keeps no rule answers,
  // so every request asks.
  void start_with_rule(const std::string& options, bool cache = false) {
    write("gateway.cf", "<> 192.0.2.0&8 allow 0 (http noauth " + options + " http-allurl http-allext)\n" +
                            "<> 192.0.2.0&8 allow 0 (http-https noauth " + options + ")\n");
    start_origin(80);
    std::vector<std::string> proxy = {"webwardd", "-t", "2"};
    // With the cache on, its periodic flush is far off, so that a slow run
    // still counts one query for the test's requests.
    proxy.insert(proxy.end(), {"-f", cache ? "3600" : "0"});
    start_commands({{"wardhub"}, proxy});
  }
  // The status line and header of the answer; the body in root_/body.
  std::string get(const std::string& url, std::vector<std::string> extra = {}) {
    std::filesystem::remove(root_ + "/headers");
    std::filesystem::remove(root_ + "/body");
    curl(url, root_ + "/body", root_ + "/headers", std::move(extra));
    return testing::read_file(root_ + "/headers");
  }
  std::string body() const { return testing::read_file(root_ + "/body"); }
  bool logged(const std::string& text, size_t n) {
    return eventually([&] { return lines_with(text).size() == n; }, 10);
  }
  bool reached_origin(const std::string& page) const {
    return origin_log().find("GET /" + page + " ") != std::string::npos;
  }
};

bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(Ratings, TheDefaultTypeRefusesARatedPageWithItsRatingsAndPassesOthers) {
  start_with_rule("http-rating");
  const std::string denied = "216 access denied for 192.0.2.10 to 198.51.100.10: user type 'default' failed ratings check";

  // The built-in page names the ratings of the deciding label.
  std::string head = get("http://198.51.100.10/rated.html");
  EXPECT_TRUE(starts(head, REFUSED_HEAD)) << head << log();
  EXPECT_EQ(body(), "403 Forbidden due to ratings check: n 3 s (0:2 4)\r\n");
  EXPECT_TRUE(logged(denied + " (n 3 s (0:2 4))", 1)) << log();

  // The web root's page for the tag gets the reason as its extra text.
  std::filesystem::create_directories(root_ + "/Velmor/Ostrel/sg/webroot/msgs");
  std::ofstream(root_ + "/Velmor/Ostrel/sg/webroot/msgs/403rating.html") << "<p>%f:x% [%f:N%]</p>\n";
  head = get("http://198.51.100.10/rated.html");
  EXPECT_TRUE(starts(head, REFUSED_HEAD)) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
  EXPECT_EQ(body(), "<p>n 3 s (0:2 4) [Denied due to ratings check]</p>\n");
  EXPECT_TRUE(logged(denied + " (n 3 s (0:2 4))", 2)) << log();

  // Other spellings of the same page meet the same label.
  for (const char* path : {"rated.html?x=1", "%72ated.html", "x/../rated.html", "/rated.html"}) {
    head = get(std::string("http://198.51.100.10:80/") + path, {"--path-as-is"});
    EXPECT_TRUE(starts(head, REFUSED_HEAD)) << path << "\n" << head << log();
  }
  EXPECT_TRUE(logged(denied + " (n 3 s (0:2 4))", 6)) << log();

  // A page without a label and one rated within the limits pass.
  for (const char* page : {"page.html", "mild.html"}) {
    head = get(std::string("http://198.51.100.10/") + page);
    EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << page << "\n" << head << log();
    EXPECT_EQ(body(), std::string("origin ") + page);
  }
  // The label of the other file counts as well.
  head = get("http://198.51.100.10/tagged.html");
  EXPECT_TRUE(starts(head, REFUSED_HEAD)) << head;
  EXPECT_TRUE(logged(denied + " (n 5)", 1)) << log();

  EXPECT_FALSE(reached_origin("rated.html")) << origin_log();
  EXPECT_FALSE(reached_origin("tagged.html")) << origin_log();

  // A tunnel is judged by the server's address alone.
  std::string answer = ask("CONNECT 198.51.100.10:443 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(starts(answer, REFUSED_HEAD)) << answer << log();
  EXPECT_NE(answer.find("\r\n\r\n<p>n 3 [Denied due to ratings check]</p>\n"), std::string::npos) << answer;
}

TEST_F(Ratings, ANamedUserTypeIsUsedAndAMissingAddressIsRefused) {
  start_with_rule("http-rating.kids");
  const std::string denied = "216 access denied for 192.0.2.10 to 198.51.100.10: user type 'kids' failed ratings check";
  struct Row {
    const char* page;
    const char* reason;  // null: passes
  } rows[] = {
      {"tame.html", nullptr},
      {"mild.html", "n 1 s 0"},
      // A plain service test: a page without a label has no reason.
      {"page.html", ""},
  };
  for (const Row& r : rows) {
    std::string head = get(std::string("http://198.51.100.10/") + r.page);
    if (r.reason == nullptr) {
      EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << r.page << "\n" << head << log();
      continue;
    }
    EXPECT_TRUE(starts(head, REFUSED_HEAD)) << r.page << "\n" << head << log();
    EXPECT_EQ(body(), std::string("403 Forbidden due to ratings check: ") + r.reason + "\r\n") << r.page;
    EXPECT_TRUE(logged(denied + " (" + r.reason + ")", 1)) << r.page << log();
  }
  EXPECT_EQ(lines_with("user type 'default'").size(), 0u) << log();

  // A destination without an address cannot be judged.
  std::string head = get("http://0.0.0.0/page.html");
  EXPECT_TRUE(starts(head, REFUSED_HEAD)) << head << log();
  EXPECT_EQ(body(), "403 Forbidden due to ratings check: \r\n");
  EXPECT_TRUE(logged("216 access denied for 192.0.2.10 to 0.0.0.0: could not get IP address for ratings check", 1))
      << log();
}

TEST_F(Ratings, ARedirectedRelativeRequestIsJudgedByItsRealDestination) {
  redirect({80}, "192.0.2.10 40080 192.0.2.1 80 198.51.100.10\n");
  start_with_rule("http-rating");
  auto ask_redirected = [&](const std::string& path) {
    int s = connect_from_port(client(), 40080, SERVER_ADDR, 80);
    if (s < 0) return std::string("<no connection>");
    send_all(s, "GET " + path + " HTTP/1.0\r\nHost: www.example.test\r\n\r\n");
    std::string answer = read_until_close(s, 20);
    close(s);
    return answer;
  };
  std::string answer = ask_redirected("/rated.html");
  EXPECT_EQ(answer, REFUSED_HEAD + "\r\n403 Forbidden due to ratings check: n 3 s (0:2 4)\r\n") << log();
  EXPECT_TRUE(logged("user type 'default' failed ratings check (n 3 s (0:2 4))", 1)) << log();
  answer = ask_redirected("/page.html");
  EXPECT_NE(answer.find("\r\n\r\norigin page.html"), std::string::npos) << answer << log();
  EXPECT_FALSE(reached_origin("rated.html")) << origin_log();
}

TEST_F(Ratings, AChangedLabelFileIsReadAgainByTheRunningProxy) {
  // Answers from the rule cache are judged as well.
  start_with_rule("http-rating", true);
  EXPECT_TRUE(starts(get("http://198.51.100.10/page.html"), "HTTP/1.1 200 OK")) << log();

  // Requests keep coming while the file is read again: each is answered
  // by the old tables or by the new ones.
  std::atomic<bool> stop{false};
  std::atomic<int> passed{0}, refused{0}, other{0};
  std::thread asker([&] {
    while (!stop) {
      std::string answer = ask("GET http://198.51.100.10/page.html HTTP/1.0\r\n\r\n");
      if (starts(answer, "HTTP/1.1 200 OK")) ++passed;
      else if (starts(answer, REFUSED_HEAD)) ++refused;
      else ++other;
      // Paced, so the origin and the log stay light.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(eventually([&] { return passed > 0; }, 10));

  // The database gains a label for the page; its modification time moves
  // on, so the next check of the files sees it whatever the clock's
  // granularity.
  const std::string db = root_ + "/Velmor/Ostrel/sg/httprating.db";
  auto before = std::filesystem::last_write_time(db);
  std::ofstream(db, std::ios::app) << "(PICS-1.0 \"http://ratings.test/\" labels\n"
                                      "  for \"http://198.51.100.10/page.html\" ratings (n 4))\n";
  std::filesystem::last_write_time(db, before + std::chrono::seconds(5));
  bool reread = eventually(
      [&] { return lines_with("109 re-reading /Velmor/Ostrel/sg/httprating.db configuration file").size() == 1; }, 30);
  EXPECT_TRUE(eventually([&] { return refused > 0; }, 10));
  stop = true;
  asker.join();
  ASSERT_TRUE(reread) << log();
  EXPECT_EQ(other, 0);
  std::string head = get("http://198.51.100.10/page.html");
  EXPECT_TRUE(starts(head, REFUSED_HEAD)) << head << log();
  EXPECT_EQ(body(), "403 Forbidden due to ratings check: n 4\r\n");
  // The other file's labels and the earlier ones of this file stay.
  EXPECT_TRUE(starts(get("http://198.51.100.10/tagged.html"), REFUSED_HEAD));
  EXPECT_EQ(body(), "403 Forbidden due to ratings check: n 5\r\n");
  EXPECT_TRUE(starts(get("http://198.51.100.10/rated.html"), REFUSED_HEAD));
  EXPECT_EQ(lines_with("109 re-reading /Velmor/Ostrel/sg/httprating.tag").size(), 0u);
  // One query answered all the requests.
  std::string stats = webward_command("RULECACHE\n");
  EXPECT_NE(stats.find(" Updates: 1\n"), std::string::npos) << stats;
}

}  // namespace
}  // namespace ostrel::proxytest
