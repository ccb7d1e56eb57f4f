// The HTTP proxy's access checks end to end: rules of the real control
// daemon (gateway.cf, gwpasswd, gwgroup) and answers of the scripted one,
// Basic challenges answered by curl and lynx, the rule options by scheme,
// the rule cache with its log lines and control-port commands, and kills
// sent by the control daemon.
#include <regex>

#include "tests/http_proxy/web_lab.h"
#include "tests/support/pty.h"

namespace ostrel::proxytest {
namespace {

using Answers = std::map<std::string, std::string>;
const std::string OK_REPLY("OK\n\0", 4);
// alice's gateway password is "secret".
const char* const GWPASSWD = "alice:dmoaFxAF.P/Ms:100:10:Alice\n";
const char* const GWGROUP = "staff:Staff:10:alice\n";

class Access : public WebProxy {
 protected:
  void SetUp() override {
    WebProxy::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(www_ + "/ok");
    std::filesystem::create_directories(www_ + "/no");
    put_file("page.html", "origin bytes");
    put_file("ok/a", "ok a");
    put_file("ok/x.exe", "ok exe");
    put_file("ok/y.zip", "ok zip");
    put_file("no/a", "no a");
  }
  // The real control daemon and the proxy, which gets args.
  void start_with_wardhub(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"webwardd", "-t", "2"});
    start_commands({{"wardhub"}, args});
  }
  // curl through the proxy: the status line and header of the answer
  // (body in root_/body).
  std::string get(const std::string& url, std::vector<std::string> extra = {}) {
    std::string headers = root_ + "/headers";
    std::filesystem::remove(headers);
    std::filesystem::remove(root_ + "/body");
    curl(url, root_ + "/body", headers, std::move(extra));
    return testing::read_file(headers);
  }
  std::string body() const { return testing::read_file(root_ + "/body"); }
  size_t from(const std::string& program, const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : lines_with(text))
      if (line.find(" " + program + "[") != std::string::npos) ++n;
    return n;
  }
  // Waits until the program has logged text exactly n times.
  bool logged(const std::string& program, const std::string& text, size_t n) {
    return eventually([&] { return from(program, text) == n; }, 10);
  }
  std::string rule_cache() { return webward_command("RULECACHE\n"); }
  static std::string cache_lines(int accesses, int hits, int updates) {
    return "http Rule Cache accesses: " + std::to_string(accesses) + ", Hits: " + std::to_string(hits) +
           " Updates: " + std::to_string(updates) +
           "\nhttp-https Rule Cache accesses: 0, Hits: 0 Updates: 0\nhttp-ftp Rule Cache accesses: 0, Hits: 0 "
           "Updates: 0\n";
  }
};

bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// How many of the open sockets (closed ones are -1) the peer ends within
// the time; those are closed and set to -1.
int ended_within(std::vector<int>* sockets, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  int ended = 0;
  while (Clock::now() < end) {
    std::vector<pollfd> fds;
    for (int s : *sockets)
      if (s >= 0) fds.push_back({s, POLLIN, 0});
    if (fds.empty()) break;
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (poll(fds.data(), fds.size(), std::max(left, 1)) <= 0) continue;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      char buffer[4096];
      if (read(p.fd, buffer, sizeof buffer) > 0) continue;
      for (int& s : *sockets)
        if (s == p.fd) s = -1;
      close(p.fd);
      ++ended;
    }
  }
  return ended;
}

// ---- rules of the control daemon and the rule cache ------------------------------

TEST_F(Access, AllowedRequestsPassRefusedOnesGet403AndTheCacheSavesQueries) {
  write("config.cf", "reverse_lookup = false\nstats.log_wardhub = true\n");
  write("gateway.cf", "<> 192.0.2.0&8 allow 198.51.100.10 (http noauth http-allurl http-allext)\n");
  start_origin(8080);
  start_with_wardhub();

  // Two GETs from one client to one server: one query; the second logs
  // the connection line itself and its closing line.
  for (int i = 0; i < 2; ++i) {
    std::string head = get("http://198.51.100.10:8080/page.html");
    EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << head << log();
    EXPECT_EQ(body(), "origin bytes");
  }
  EXPECT_TRUE(logged("wardhub", "105 http[", 1)) << log();
  EXPECT_TRUE(logged("webwardd", "105 http[", 1)) << log();
  EXPECT_TRUE(logged("webwardd", "]: connection for 192.0.2.10 to 198.51.100.10", 1)) << log();
  EXPECT_TRUE(logged("webwardd", "103 http[", 1)) << log();
  EXPECT_EQ(rule_cache(), cache_lines(2, 1, 1));

  // No rule for this destination: refused before any connection.
  std::string head = get("http://198.51.100.99:8080/page.html");
  EXPECT_TRUE(starts(head, "HTTP/1.0 403 Forbidden")) << head;
  EXPECT_TRUE(logged("wardhub", "201 http[", 1)) << log();

  // RECONFIG empties the caches and keeps the counters.
  EXPECT_EQ(webward_command("RECONFIG\n"), OK_REPLY);
  EXPECT_EQ(rule_cache(), cache_lines(3, 1, 1));
  EXPECT_TRUE(starts(get("http://198.51.100.10:8080/page.html"), "HTTP/1.1 200 OK"));
  EXPECT_TRUE(logged("wardhub", "105 http[", 2)) << log();
  EXPECT_EQ(rule_cache(), cache_lines(4, 1, 2));
}

TEST_F(Access, ApprovedUrlsAndExtensionsLimitARuleWithoutOptions) {
  write("gateway.cf", "<> 192.0.2.0&8 allow 198.51.100.10 (http noauth)\n");
  // The empty line admits URLs without an extension.
  write("httpexts", ".html\n\n.exe\n");
  start_origin(8080);
  start_with_wardhub();

  EXPECT_TRUE(starts(get("http://198.51.100.10:8080/ok/a"), "HTTP/1.0 403 Forbidden"));
  EXPECT_EQ(lines_with(": approved URL file missing (").size(), 1u) << log();

  write("httpurls", "http://198.51.100.10:8080/ok/*\n");
  struct Row {
    const char* path;
    const char* status;
    const char* logged;
  } rows[] = {
      {"/ok/a", "HTTP/1.1 200 OK", nullptr},
      {"/ok/x.exe", "HTTP/1.1 200 OK", nullptr},
      {"/no/a", "HTTP/1.0 403 Forbidden", "216 access denied for 192.0.2.10 to 198.51.100.10: requested URL not in approved list"},
      {"/ok/y.zip", "HTTP/1.0 403 Forbidden", "216 access denied for 192.0.2.10 to 198.51.100.10: file type not allowed"},
  };
  for (const Row& r : rows) {
    std::string head = get(std::string("http://198.51.100.10:8080") + r.path);
    EXPECT_TRUE(starts(head, r.status)) << r.path << "\n" << head << log();
    if (r.logged) {
      EXPECT_TRUE(eventually([&] { return lines_with(r.logged).size() == 1; }, 5)) << r.path << log();
    }
  }
  EXPECT_NE(origin_log().find("GET /ok/x.exe HTTP/1.0"), std::string::npos);
  EXPECT_EQ(origin_log().find("/no/a"), std::string::npos);
}

// ---- users and challenges ---------------------------------------------------------

TEST_F(Access, GatewayPasswordsAnswerChallengesAndNeverReachTheOrigin) {
  write("gateway.cf", "<> 192.0.2.0&8 allow 0 (http auth=[gwpasswd] http-allurl http-allext)\n");
  write("gwpasswd", GWPASSWD);
  write("gwgroup", GWGROUP);
  write("httpcaps", "# agents that understand 407\nagent=curl/ proxyauthenticate\nagent=Lynx/ proxyauthenticate\n");
  start_origin(8080);
  start_with_wardhub();
  const std::string url = "http://198.51.100.10:8080/page.html";
  const std::regex proxy_realm("\r\nProxy-Authenticate: Basic realm=\" [^\"\r\n]+\"\r\n");
  const std::regex www_realm("\r\nWWW-Authenticate: Basic realm=\" [^\"\r\n]+\"\r\n");

  std::string head = get(url);
  EXPECT_TRUE(starts(head, "HTTP/1.0 407 Proxy Authentication required\r\n")) << head << log();
  EXPECT_TRUE(std::regex_search(head, proxy_realm)) << head;
  head = get(url, {"--proxy-user", "alice:secret"});
  EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << head << log();
  EXPECT_EQ(body(), "origin bytes");
  head = get(url, {"--proxy-user", "alice:wrong"});
  EXPECT_TRUE(starts(head, "HTTP/1.0 407 ")) << head;
  EXPECT_TRUE(eventually(
      [&] {
        return lines_with("313 Warning: user alice from host 192.0.2.10 gave bad authentication information (").size() ==
               1;
      },
      5))
      << log();

  // An agent without the capability gets 401 and answers it with
  // Authorization, which goes no further either.
  head = get(url, {"-A", "Other/1.0"});
  EXPECT_TRUE(starts(head, "HTTP/1.0 401 Authentication required\r\n")) << head;
  EXPECT_TRUE(std::regex_search(head, www_realm)) << head;
  head = get(url, {"-A", "Other/1.0", "-u", "alice:secret"});
  EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << head << log();

  // A relative request (here to the built-in web server) gets 401 whatever
  // its agent.
  std::string answer = ask("GET /index.html HTTP/1.0\r\nUser-Agent: curl/8\r\n\r\n");
  EXPECT_TRUE(starts(answer, "HTTP/1.0 401 Authentication required\r\nWWW-Authenticate: Basic realm=\" ")) << answer;

  // lynx as a browser: the proxy's challenge, then the server form.
  std::string lynx_out = root_ + "/lynx.out";
  EXPECT_EQ(run(NetLab::in(client(), {"env", "http_proxy=http://192.0.2.1:80/", "HOME=" + root_, "lynx",
                                               "-dump", "-pauth=alice:secret", url}),
                        lynx_out),
            0);
  EXPECT_NE(testing::read_file(lynx_out).find("origin bytes"), std::string::npos) << testing::read_file(lynx_out);
  EXPECT_EQ(run(NetLab::in(client(), {"env", "http_proxy=http://192.0.2.1:80/", "HOME=" + root_, "lynx",
                                               "-dump", "-useragent=Other/1.0", "-auth=alice:secret", url}),
                        lynx_out),
            0);
  EXPECT_NE(testing::read_file(lynx_out).find("origin bytes"), std::string::npos) << testing::read_file(lynx_out);

  std::string seen = origin_log();
  EXPECT_GE(testing::lines_with(seen, "GET /page.html").size(), 4u) << seen;
  EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
}

// A user added while the daemons run and given a 20-character password by
// wardkey logs in at once, with no reload; the same password with its last
// 12 characters changed is refused, and the DES entry still logs in.
TEST_F(Access, AUserAddedWithWardkeyLogsInWithoutAReload) {
  write("gateway.cf", "<> 192.0.2.0&8 allow 0 (http auth=[gwpasswd] http-allurl http-allext)\n");
  write("gwpasswd", GWPASSWD);
  write("gwgroup", GWGROUP);
  write("httpcaps", "agent=curl/ proxyauthenticate\n");
  start_origin(8080);
  start_with_wardhub();
  const std::string url = "http://198.51.100.10:8080/page.html";
  ASSERT_TRUE(starts(get(url, {"--proxy-user", "alice:secret"}), "HTTP/1.1 200 OK")) << log();
  size_t rereads = lines_with("104 re-read of new config file successful").size();

  write("gwpasswd", std::string(GWPASSWD) + "carol:*:101:10:Carol\n");
  const std::string pw = "carol-pw-20-chars-ok";
  testing::PtyProcess key;
  ASSERT_TRUE(key.start({testing::test_bin("wardkey"), "carol"}, {"OSTREL_ROOT=" + root_}));
  ASSERT_TRUE(key.expect("carol's password: ")) << key.output();
  ASSERT_TRUE(key.send_secret(pw + "\n"));
  ASSERT_TRUE(key.expect("Verify new password: ")) << key.output();
  ASSERT_TRUE(key.send_secret(pw + "\n"));
  ASSERT_TRUE(key.expect("User carol password changed.\n")) << key.output();
  ASSERT_EQ(key.wait(), 0);

  std::string head = get(url, {"--proxy-user", "carol:" + pw});
  EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << head << log();
  head = get(url, {"--proxy-user", "carol:" + pw.substr(0, 8) + "-other-tail!"});
  EXPECT_TRUE(starts(head, "HTTP/1.0 407 ")) << head;
  head = get(url, {"--proxy-user", "alice:secret"});
  EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << head << log();
  // The two writes of gwpasswd (the new line, then wardkey's) are one or
  // two re-reads, as the next request falls between them or not.
  size_t more = lines_with("104 re-read of new config file successful").size() - rereads;
  EXPECT_GE(more, 1u) << log();
  EXPECT_LE(more, 2u) << log();
}

TEST_F(Access, AnAnswerNamingSchemesStillKeepsTheGatewayPasswordFromTheOrigin) {
  FakeWardhub hub(Answers{{"http", "OK auth=[gwpasswd] http-allurl http-allext .v300"}});
  ASSERT_TRUE(hub.ok());
  write("gwpasswd", GWPASSWD);
  // The challenge carries the web root's page for its status.
  std::filesystem::create_directories(root_ + "/Velmor/Ostrel/sg/webroot/msgs");
  std::ofstream(root_ + "/Velmor/Ostrel/sg/webroot/msgs/401.html") << "<p>%f:x% (%f:N%) at %f:A%</p>\n";
  start_origin(8080);
  start_proxy({});
  const std::string url = "http://198.51.100.10:8080/page.html";
  std::string head = get(url);
  EXPECT_TRUE(starts(head, "HTTP/1.0 401 Authentication required\r\n")) << head << log();
  EXPECT_NE(head.find("\r\nContent-type: text/html\r\n\r\n"), std::string::npos) << head;
  EXPECT_EQ(body(), "<p>Unauthorized (Client authorization challenge) at 192.0.2.1</p>\n");
  head = get(url, {"-u", "alice:secret"});
  EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << head << log();
  head = get(url, {"-u", "alice:wrong"});
  EXPECT_TRUE(starts(head, "HTTP/1.0 401 ")) << head;
  // Credentials for the origin itself pass when the rule needs none.
  hub.set_answer("http", "OK noauth http-allurl http-allext .nocache .v300");
  head = get(url, {"-u", "bob:origin"});
  EXPECT_TRUE(starts(head, "HTTP/1.1 200 OK")) << head;
  std::string seen = origin_log();
  EXPECT_EQ(testing::lines_with(seen, "Authorization: Basic YWxpY2U6").size(), 0u) << seen;
  EXPECT_EQ(testing::lines_with(seen, "Authorization: Basic Ym9iOm9yaWdpbg==").size(), 1u) << seen;
  // ".nocache" answers are used, never stored: every request asks.
  size_t asked = hub.ids("http").size();
  EXPECT_TRUE(starts(get(url), "HTTP/1.1 200 OK"));
  EXPECT_EQ(hub.ids("http").size(), asked + 1);
  // Neither answers that need a user nor ".nocache" ones were stored.
  std::string stats = rule_cache();
  EXPECT_TRUE(starts(stats, "http Rule Cache accesses: ")) << stats;
  EXPECT_NE(stats.find(" Updates: 0\nhttp-https"), std::string::npos) << stats;
}

TEST_F(Access, OpenAccessAsksNothingAndCachingOffAnswersNoStatistics) {
  FakeWardhub hub(Answers{{"http", "NO"}});
  ASSERT_TRUE(hub.ok());
  start_origin(8080);
  start_proxy({"-n", "-f", "0"});
  EXPECT_TRUE(starts(get("http://198.51.100.10:8080/page.html"), "HTTP/1.1 200 OK"));
  EXPECT_TRUE(hub.lines().empty());
  EXPECT_EQ(rule_cache(), "");
  EXPECT_TRUE(eventually(
      [&] { return !lines_with("343 http Warning: received RULECACHE command with caching disabled").empty(); }, 5));
}

TEST_F(Access, AControlDaemonRestartCostsNoRequest) {
  auto hub = std::make_unique<FakeWardhub>(Answers{{"http", "OK noauth http-allurl http-allext .v300"}});
  ASSERT_TRUE(hub->ok());
  start_origin(8080);
  // Without the cache every request asks, on the one kept connection.
  start_proxy({"-f", "0"});
  const std::string url = "http://198.51.100.10:8080/page.html";
  EXPECT_TRUE(starts(get(url), "HTTP/1.1 200 OK")) << log();
  hub.reset();  // closes the kept connection
  hub = std::make_unique<FakeWardhub>(Answers{{"http", "OK noauth http-allurl http-allext .v300"}});
  ASSERT_TRUE(hub->ok());
  EXPECT_TRUE(starts(get(url), "HTTP/1.1 200 OK")) << log();
  EXPECT_EQ(hub->ids("http").size(), 1u);
}

// ---- options by scheme -------------------------------------------------------------

TEST_F(Access, FtpOptionsDecideGetAndPutThroughTheOutsideProxy) {
  FakeWardhub hub;
  ASSERT_TRUE(hub.ok());
  start_outside_proxy();
  // Without the cache every request asks, so each answer below counts.
  start_proxy({"-f", "0"});
  std::ofstream(root_ + "/up.txt") << "upload";
  struct Row {
    const char* id;
    const char* answer;
    bool put;
    const char* refusal;  // null: passed on to the outside proxy
  } rows[] = {
      {"no-ftp-option", "OK noauth .v300", false, "Not allowed to use FTP URLs"},
      {"ftp-get", "OK noauth http-ftp .v300", false, nullptr},
      {"putonly-get", "OK noauth http-ftp.putonly .v300", false, "Not allowed to GET files"},
      {"putonly-put", "OK noauth http-ftp.putonly .v300", true, nullptr},
      {"getonly-put", "OK noauth http-ftp.getonly .v300", true, "Not allowed to PUT files"},
  };
  int passed = 0;
  for (const Row& r : rows) {
    hub.set_answer("http-ftp", r.answer);
    std::string file = std::string("/pub/") + r.id + ".txt";
    std::vector<std::string> extra;
    if (r.put) extra = {"-T", root_ + "/up.txt"};
    std::string head = get("ftp://198.51.100.10" + file, extra);
    if (r.refusal) {
      EXPECT_TRUE(starts(head, "HTTP/1.0 403 Forbidden")) << r.id << "\n" << head;
      EXPECT_TRUE(eventually(
          [&] {
            return lines_with(std::string("216 access denied for 192.0.2.10 to 198.51.100.10: ") + r.refusal).size() ==
                   1;
          },
          5))
          << r.id << log();
    } else {
      ++passed;
      EXPECT_FALSE(starts(head, "HTTP/1.0 403 Forbidden")) << r.id << "\n" << head;
      EXPECT_TRUE(eventually(
          [&] {
            return testing::read_file(root_ + "/tinyproxy.log").find(std::string("ftp://198.51.100.10") + file) !=
                   std::string::npos;
          },
          5))
          << r.id << testing::read_file(root_ + "/tinyproxy.log");
    }
  }
  EXPECT_EQ(hub.ids("http-ftp").size(), 5u);
}

TEST_F(Access, ATransparentHttpsConnectionNeedingAUserIsClosedWithoutAPage) {
  FakeWardhub hub(Answers{{"http-https", "OK .auth .v300"}});
  ASSERT_TRUE(hub.ok());
  TcpServer tls(server(), 443, TcpServer::echo);
  ASSERT_TRUE(tls.ok());
  redirect({443}, "192.0.2.10 40443 192.0.2.1 443 198.51.100.10\n");
  start_proxy({});
  int s = connect_from_port(client(), 40443, SERVER_ADDR, 443);
  ASSERT_GE(s, 0);
  send_all(s, "\x16\x03\x01hello");
  EXPECT_EQ(read_until_close(s, 10), "");
  close(s);
  EXPECT_EQ(tls.accepted(), 0);
  EXPECT_EQ(hub.ids("http-https").size(), 1u);
}

// ---- kills from the control daemon ----------------------------------------------

TEST_F(Access, TheControlDaemonEndsHeldConnections) {
  write("gateway.cf", "<> 192.0.2.0&8 allow 198.51.100.10 (http noauth http-allurl http-allext)\n");
  // An origin that answers the header and then holds the connection.
  TcpServer slow(server(), 8081, [](int s) {
    char buffer[4096];
    read(s, buffer, sizeof buffer);
    const char header[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nstart";
    send(s, header, sizeof header - 1, MSG_NOSIGNAL);
    pollfd p = {s, POLLIN, 0};
    poll(&p, 1, 30000);
    close(s);
  });
  ASSERT_TRUE(slow.ok());
  // Without the cache each connection is known to the control daemon.
  start_with_wardhub({"-f", "0"});
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    int s = connect_from_client(client(), FW_CLIENT_ADDR, 80);
    ASSERT_GE(s, 0);
    send_all(s, "GET http://198.51.100.10:8081/hold HTTP/1.0\r\n\r\n");
    held.push_back(s);
  }
  std::vector<unsigned> ids;
  ASSERT_TRUE(eventually(
      [&] {
        ids.clear();
        for (const std::string& line : wardhub_request("D")) {
          std::istringstream in(line.substr(1));
          std::vector<std::string> f;
          for (std::string w; in >> w;) f.push_back(w);
          if (f.size() >= 4 && f[0] == "http") ids.push_back(static_cast<unsigned>(std::stoul(f[3])));
        }
        return ids.size() == 2;
      },
      10))
      << log();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(wardhub_ask("S " + std::to_string(ids[i])), "SOK");
    // One more held connection ends within a second.
    EXPECT_EQ(ended_within(&held, 1000), 1) << i << log();
  }
  for (int s : held)
    if (s >= 0) close(s);
}

}  // namespace
}  // namespace ostrel::proxytest
