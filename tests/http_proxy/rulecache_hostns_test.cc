// The rule-answer cache through the real control daemon: a cached answer
// holds only for the query that was answered (another host name at the
// same address, another port, another user is answered as the control
// daemon answers it uncached), and a re-read of the rules empties the
// proxy's caches. Runs as a host of its own (scripts/in-hostns) whose
// hosts file names lab.example and alias.example, both 198.51.100.10.
#include "tests/http_proxy/web_lab.h"

namespace ostrel::proxytest {
namespace {

// alice's and bob's gateway password is "secret".
const char* const GWPASSWD = "alice:dmoaFxAF.P/Ms:100:10:Alice\nbob:dmoaFxAF.P/Ms:101:10:Bob\n";
const char* const GWGROUP = "staff:Staff:10:alice,bob\n";

class RuleCacheLab : public WebProxy {
 protected:
  void SetUp() override {
    WebProxy::SetUp();
    if (HasFatalFailure()) return;
    put_file("page.html", "origin bytes");
    // Rules name hosts as written: no forward lookups of rule names.
    write("config.cf", "reverse_lookup = false\nwardhub.perform_forward_lookups = false\n");
  }
  // The status line of a request through the proxy.
  std::string status(const std::string& url, const std::string& credentials = "") {
    std::string request = "GET " + url + " HTTP/1.0\r\n";
    if (!credentials.empty()) request += "Proxy-Authorization: Basic " + credentials + "\r\n";
    std::string answer = ask(request + "\r\n");
    return answer.substr(0, answer.find("\r\n"));
  }
  // A second origin at port 8080 of the server host.
  void start_origin_8080() {
    extra_.push_back(std::make_unique<Background>(
        NetLab::in(server(), {"python3", source_path("tests/http_proxy/origin.py"), SERVER_ADDR, "8080", www_,
                              root_ + "/origin8080.log"}),
        root_ + "/origin8080.out"));
    ASSERT_TRUE(wait_listening(SERVER_ADDR, 8080));
  }
  std::string hits() {
    std::string stats = webward_command("RULECACHE\n");
    size_t at = stats.find("Hits: ");
    return at == std::string::npos ? stats : stats.substr(at + 6, stats.find(' ', at + 6) - at - 6);
  }
};

TEST_F(RuleCacheLab, CachedAnswersHoldOnlyForTheQueryAnswered) {
  write("gateway.cf",
        "<> 192.0.2.0&8 allow lab.example (http noauth http-allurl http-allext)\n"
        "<> 192.0.2.0&8 allow users.example (http auth=[gwpasswd] user=[alice] http-allurl http-allext)\n");
  write("gwpasswd", GWPASSWD);
  write("gwgroup", GWGROUP);
  start_origin(80);
  start_origin_8080();
  start_commands({{"wardhub"}, {"webwardd", "-t", "2", "-f", "3600"}});
  const std::string ok = "HTTP/1.1 200 OK", refused = "HTTP/1.0 403 Forbidden";

  // The name the rule allows, twice: the second is a hit.
  EXPECT_EQ(status("http://lab.example/page.html"), ok) << log();
  EXPECT_EQ(status("http://lab.example/page.html"), ok);
  EXPECT_EQ(hits(), "1");
  struct Row {
    const char* id;
    const char* url;
    const char* credentials;
    const std::string& expected;
  } rows[] = {
      // Same address, a name no rule allows.
      {"alias", "http://alias.example/page.html", "", refused},
      {"name-again", "http://lab.example/page.html", "", ok},
      {"port-8080", "http://lab.example:8080/page.html", "", ok},
      {"port-80", "http://lab.example/page.html", "", ok},
      // alice:secret, then bob:secret, for a rule of alice's only.
      {"user-a", "http://users.example/page.html", "YWxpY2U6c2VjcmV0", ok},
      {"user-b", "http://users.example/page.html", "Ym9iOnNlY3JldA==", refused},
      {"user-a-again", "http://users.example/page.html", "YWxpY2U6c2VjcmV0", ok},
      {"alias-again", "http://alias.example/page.html", "", refused},
  };
  for (const Row& r : rows) EXPECT_EQ(status(r.url, r.credentials), r.expected) << r.id << log();
  std::string seen = origin_log();
  EXPECT_EQ(seen.find("Host: alias.example"), std::string::npos) << seen;
}

TEST_F(RuleCacheLab, ARuleRemovedAndReReadStopsAllowing) {
  write("gateway.cf", "<> 192.0.2.0&8 allow lab.example (http noauth http-allurl http-allext)\n");
  start_origin(80);
  start_commands({{"wardhub"}, {"webwardd", "-t", "2", "-f", "3600"}});
  EXPECT_EQ(status("http://lab.example/page.html"), "HTTP/1.1 200 OK") << log();
  EXPECT_EQ(status("http://lab.example/page.html"), "HTTP/1.1 200 OK");
  EXPECT_EQ(hits(), "1");
  write("gateway.cf", "<> 192.0.2.0&8 allow other.example (http noauth http-allurl http-allext)\n");
  EXPECT_EQ(wardhub_ask("R"), "ROK") << log();
  // The proxy's caches are emptied: the next requests ask again and are
  // refused under the new rules. wardhub tells the proxy after its answer,
  // so one request may still meet the old entry in between.
  EXPECT_TRUE(eventually([&] { return status("http://lab.example/page.html") == "HTTP/1.0 403 Forbidden"; }, 10))
      << log();
  std::string after = hits();
  EXPECT_TRUE(after == "1" || after == "2") << after;
}

// wardhub killed and started again on other rules: the proxy drops the
// answers of the one that ended and asks the new one, long before its
// periodic flush.
TEST_F(RuleCacheLab, ARestartedWardhubIsAskedAgain) {
  write("gateway.cf", "<> 192.0.2.0&8 allow lab.example (http noauth http-allurl http-allext)\n");
  start_origin(80);
  start_commands({{"wardhub"}, {"webwardd", "-t", "2", "-f", "3600"}});
  EXPECT_EQ(status("http://lab.example/page.html"), "HTTP/1.1 200 OK") << log();
  EXPECT_EQ(status("http://lab.example/page.html"), "HTTP/1.1 200 OK");
  EXPECT_EQ(hits(), "1");
  std::vector<std::string> started = lines_with(" wardhub[");
  ASSERT_FALSE(started.empty());
  const std::string& line = started.front();
  pid_t old = static_cast<pid_t>(std::stol(line.substr(line.find(" wardhub[") + 9)));
  write("gateway.cf", "<> 192.0.2.0&8 allow other.example (http noauth http-allurl http-allext)\n");
  ASSERT_EQ(kill(old, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return wardhub_ask("Vprobe 192.0.2.99 x 198.51.100.99 y 70000001 1").empty(); }, 20));
  pid_t again = testing::spawn_in_root(root_, {bin("wardhub")}, root_ + "/wardhub2.out", root_ + "/wardhub2.out");
  ASSERT_GT(again, 0);
  EXPECT_TRUE(eventually([&] { return !wardhub_ask("Vprobe 192.0.2.99 x 198.51.100.99 y 70000001 1").empty(); }, 40))
      << log();
  EXPECT_TRUE(eventually([&] { return status("http://lab.example/page.html") == "HTTP/1.0 403 Forbidden"; }, 10))
      << log();
  kill(again, SIGTERM);
  waitpid(again, nullptr, 0);
}

// "ostrelctl reload" after a rule is added: the check passes, wardhub
// re-reads and webwardd drops its cached answers before the command
// returns, so the very next request is allowed, including one whose refusal
// the proxy had cached.
TEST_F(RuleCacheLab, ARuleAddedIsInForceWhenReloadReturns) {
  write("config.cf", "reverse_lookup = false\nwardhub.perform_forward_lookups = false\nfarlinkd = off\n");
  write("gsp.cf", "");
  write("gateway.cf", "<> 192.0.2.0&8 allow lab.example (http noauth http-allurl http-allext)\n");
  start_origin(80);
  start_commands({{"wardhub"}, {"webwardd", "-t", "2", "-f", "3600"}});
  const std::string ok = "HTTP/1.1 200 OK", refused = "HTTP/1.0 403 Forbidden";
  EXPECT_EQ(status("http://alias.example/page.html"), refused) << log();
  EXPECT_EQ(status("http://alias.example/page.html"), refused);

  write("gateway.cf",
        "<> 192.0.2.0&8 allow lab.example (http noauth http-allurl http-allext)\n"
        "<> 192.0.2.0&8 allow alias.example (http noauth http-allurl http-allext)\n");
  pid_t reload = testing::spawn_in_root(root_, {bin("ostrelctl"), "reload"}, root_ + "/reload.out",
                                        root_ + "/reload.out");
  ASSERT_GT(reload, 0);
  int wait_status = 0;
  ASSERT_EQ(waitpid(reload, &wait_status, 0), reload);
  std::string said = testing::read_file(root_ + "/reload.out");
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << said;
  EXPECT_NE(said.find("webwardd dropped its cached rule answers"), std::string::npos) << said;
  EXPECT_EQ(status("http://alias.example/page.html"), ok) << log();
  EXPECT_EQ(status("http://lab.example/page.html"), ok);
}

}  // namespace
}  // namespace ostrel::proxytest
