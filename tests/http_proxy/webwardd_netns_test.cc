// End-to-end tests of the HTTP proxy webwardd across the three hosts of
// tests/netlab: curl on the client host, the proxy on the firewall, a
// python origin server (tests/http_proxy/origin.py) or small raw servers
// on the server host.
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "tests/http_proxy/web_lab.h"

namespace ostrel::proxytest {
namespace {

// ---- command line ----------------------------------------------------------

std::string usage_text(int verbosity = 0, int recycle = 256) {
  char text[1024];
  snprintf(text, sizeof text,
           "Usage: webwardd [-p port] [-c cmdport] [-b buf] [-r recycle limit] [-v verbosity]\n"
           "\t      port is the TCP port to listen to (default 80).\n"
           "\t\t  cmdport is the control port to listen to (default 19995).\n"
           "\t      buf is the SO_SNDBUF, SO_RCBUF buffersize.\n"
           "\t      verbosity controls the amount of log messages (default %d).\n"
           "\t      recycle limit controls the number of used TC's to keep around (default %d).\n",
           verbosity, recycle);
  return text;
}

TEST_F(WebProxy, BadOptionsPrintTheirTextAndTheUsageAndExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-p", "70000"}, "Invalid port specification.\n"},
      {{"-c", "1023"}, "Invalid control port specification.\n"},
      {{"-c", "65536"}, "Invalid control port specification.\n"},
      {{"-s", "65536"}, "Invalid https port\n"},
      {{"-w", "-1"}, "Invalid web port\n"},
      {{"-b", "65537"}, "Invalid send/receive buffer size\n"},
      {{"-r"}, "Invalid recycle level\n"},
      {{"-t", "70000"}, "Invalid threads per processor\n"},
      {{"-v", "65537"}, "Invalid verbosity level\n"},
      {{"-x"}, "Missing argument to -x logging mode option.\n"},
      {{"-q"}, "Unknown switch: q\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {bin("ostrelctl"), "run", "-n", bin("webwardd")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out = root_ + "/ctl.out";
    pid_t ctl = testing::spawn_in_root(root_, argv, out, out);
    ASSERT_TRUE(eventually([&] { return testing::read_file(out).find("exited with status") != std::string::npos; }, 20))
        << c.text;
    kill(ctl, SIGTERM);
    waitpid(ctl, nullptr, 0);
    std::string text = testing::read_file(out);
    EXPECT_NE(text.find(c.text + usage_text()), std::string::npos) << text;
    EXPECT_NE(text.find("exited with status 2"), std::string::npos) << text;
  }
  EXPECT_GE(lines_with("118 Daemon exiting").size(), 1u);
}

TEST_F(WebProxy, ListensOnItsListAnd80And443WhateverPortOptionSays) {
  write("config.cf", "reverse_lookup = false\nwebwardd.listen = 8080, 80\n");
  start_proxy({"-n", "-p", "8080"});
  std::vector<std::string> lines = lines_with("122 Daemon listening on port(s): ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("port(s): 8080/tcp, 80/tcp, 443/tcp"), std::string::npos) << lines[0];
  // Whoever gave -p is told that it changes nothing.
  EXPECT_NE(testing::read_file(root_ + "/ctl.out").find("webwardd: -p 8080 is ignored"), std::string::npos)
      << testing::read_file(root_ + "/ctl.out");
  // ostrelctl stop ends it through the exit routine.
  pid_t stopper = testing::spawn_in_root(root_, {bin("ostrelctl"), "stop"}, root_ + "/stop.out", root_ + "/stop.out");
  waitpid(stopper, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !lines_with("118 Daemon exiting").empty(); }, 10)) << log();
  EXPECT_TRUE(eventually([&] { return testing::read_file(root_ + "/ctl.out").find(") stopped\n") !=
                                      std::string::npos; },
                         10));
  EXPECT_EQ(testing::read_file(root_ + "/ctl.out").find("exited with status"), std::string::npos);
}

// A port that another program holds is told once, in the log and on the
// controller's terminal; the proxy serves its other ports meanwhile.
TEST_F(WebProxy, APortHeldByAnotherProgramIsToldOnce) {
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8081);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held, 1), 0);
  write("config.cf", "reverse_lookup = false\nwebwardd.listen = 8081\n");
  start_proxy();
  ASSERT_TRUE(eventually([&] { return !lines_with("cannot listen on port 8081/tcp").empty(); }, 10)) << log();
  std::vector<std::string> lines = lines_with("cannot listen on port 8081/tcp");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("301 Internal warning: cannot listen on port 8081/tcp ("), std::string::npos) << lines[0];
  EXPECT_NE(testing::read_file(root_ + "/ctl.out").find("webwardd: cannot listen on port 8081/tcp: Address already in use\n"),
            std::string::npos)
      << testing::read_file(root_ + "/ctl.out");
  EXPECT_NE(lines_with("122 Daemon listening on port(s): 80/tcp, 443/tcp").size(), 0u) << log();
  close(held);
}

TEST_F(WebProxy, MissingHttpservEndsTheStartAndTheSwitchOffExitsSilently) {
  std::filesystem::remove(root_ + "/Velmor/Ostrel/sg/httpserv");
  std::string out = root_ + "/ctl.out";
  pid_t ctl = testing::spawn_in_root(root_, {bin("ostrelctl"), "run", "-n", bin("webwardd")}, out, out);
  ASSERT_TRUE(eventually([&] { return testing::read_file(out).find("exited with status") != std::string::npos; }, 20));
  kill(ctl, SIGTERM);
  waitpid(ctl, nullptr, 0);
  EXPECT_NE(testing::read_file(out).find("exited with status 1"), std::string::npos);
  std::string text = log();
  size_t a = text.find("420 webwardd: can't open config file /Velmor/Ostrel/sg/httpserv");
  size_t b = text.find("610 Internal error: configuration check failed");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_LT(a, b);

  write("httpserv", "");
  write("config.cf", "reverse_lookup = false\nwebwardd = false\n");
  std::filesystem::remove(root_ + "/Velmor/Ostrel/sg/logfile");
  ctl = testing::spawn_in_root(root_, {bin("ostrelctl"), "run", "-n", bin("webwardd")}, out, out);
  ASSERT_TRUE(eventually([&] { return testing::read_file(out).find("exited with status") != std::string::npos; }, 20));
  kill(ctl, SIGTERM);
  waitpid(ctl, nullptr, 0);
  EXPECT_NE(testing::read_file(out).find("exited with status 0"), std::string::npos) << testing::read_file(out);
  EXPECT_EQ(log().find("webwardd["), std::string::npos) << log();
}

// ---- relaying ------------------------------------------------------------------

TEST_F(WebProxy, FilesArriveByteIdenticalAndTheStatisticsLineTellsTheRequest) {
  std::string big = random_bytes(1 << 20, 1);
  put_file("one.bin", big);
  put_file("three.txt", "abc");
  start_origin();
  start_proxy();
  ASSERT_EQ(curl("http://198.51.100.10/one.bin", root_ + "/one.out", root_ + "/one.head"), 0);
  EXPECT_TRUE(testing::read_file(root_ + "/one.out") == big);
  std::string head = testing::read_file(root_ + "/one.head");
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  ASSERT_EQ(curl("http://198.51.100.10/three.txt", root_ + "/three.out"), 0);
  EXPECT_EQ(testing::read_file(root_ + "/three.out"), "abc");

  ASSERT_TRUE(eventually([&] { return lines_with("121 Statistics").size() >= 2; }, 10)) << log();
  std::string line = lines_with("arg=http://198.51.100.10/one.bin")[0];
  EXPECT_NE(line.find("op=GET "), std::string::npos) << line;
  EXPECT_NE(line.find("result=\"200 OK\""), std::string::npos) << line;
  EXPECT_NE(line.find("proto=http "), std::string::npos) << line;
  EXPECT_NE(line.find("rcvd="), std::string::npos) << line;
}

TEST_F(WebProxy, TheOriginSeesOneCleanHttp10RequestAndNoPipelinedSecond) {
  put_file("a.txt", "first");
  start_origin();
  start_proxy();
  // The header in three pieces, 300 ms apart, with a second request
  // pipelined behind the first.
  int s = connect_from_client(client(), FW_CLIENT_ADDR, 80);
  ASSERT_GE(s, 0);
  send_all(s, "GET http://198.51.100.10/a.txt HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_all(s, "Host: wrong.example\r\nProxy-Authorization: Basic dTpzZWNyZXQ=\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  send_all(s, "Connection: keep-alive\r\n\r\nGET http://198.51.100.10/a.txt?second HTTP/1.1\r\n\r\n");
  std::string answer = read_until_close(s, 20);
  close(s);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(answer.substr(answer.size() - 5), "first");

  std::string seen = origin_log();
  EXPECT_EQ(testing::lines_with(seen, "GET ").size(), 1u) << seen;
  EXPECT_NE(seen.find("GET /a.txt HTTP/1.0\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: 198.51.100.10\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Connection: close\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("wrong.example"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("keep-alive"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
}

TEST_F(WebProxy, ARequestBodyOfContentLengthReachesTheServer) {
  start_origin();
  start_proxy();
  std::string body = random_bytes(100000, 7);
  std::ofstream(root_ + "/body.in") << body;
  ASSERT_EQ(curl("http://198.51.100.10/echo", root_ + "/body.out", "/dev/null",
                 {"--data-binary", "@" + root_ + "/body.in", "-H", "Expect:"}),
            0);
  EXPECT_TRUE(testing::read_file(root_ + "/body.out") == body);
}

TEST_F(WebProxy, SixtyFourParallelDownloadsComplete) {
  put_file("eight.bin", random_bytes(8 << 20, 3));
  start_origin();
  start_proxy();
  std::string expected = testing::read_file(www_ + "/eight.bin");
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      std::string out = root_ + "/par" + std::to_string(i);
      if (curl("http://198.51.100.10/eight.bin", out) == 0 && testing::read_file(out) == expected) ++good;
      std::filesystem::remove(out);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), 64);
}

// ---- refusals --------------------------------------------------------------

std::string builtin(const std::string& status, const std::string& extra = "") {
  return "HTTP/1.0 " + status + "\r\n\r\n" + status + (extra.empty() ? "" : ": " + extra) + "\r\n";
}

TEST_F(WebProxy, RefusalsAnswerWithTheirBuiltInText) {
  write("config.cf", "reverse_lookup = false\nwebwardd.listen = 8080\n");
  start_proxy();
  struct Case {
    std::string request, answer, logged;
  } cases[] = {
      {"FETCH http://198.51.100.10/ HTTP/1.0\r\n\r\n", builtin("405 Method not allowed"), ""},
      {"GET http://198.51.100.10:70000/ HTTP/1.0\r\n\r\n", builtin("405 Method not allowed"), ""},
      {"GET http://198.51.100.10:25/ HTTP/1.0\r\n\r\n", builtin("403 Forbidden"),
       "515 User attempted to connect to 198.51.100.10 port 25=smtp"},
      {"GET ftp://198.51.100.10/x HTTP/1.0\r\n\r\n", builtin("403 FTP URL not supported"),
       "343 http Warning: Cannot handle FTP URL without external proxy"},
      {"GET gopher://198.51.100.10/ HTTP/1.0\r\n\r\n", builtin("400 URL format not supported"), ""},
      {"GET http://nosuch.invalid/ HTTP/1.0\r\n\r\n", builtin("404 Hostname lookup failure", "nosuch.invalid"), ""},
      {"GET http://198.51.100.10:8099/ HTTP/1.0\r\n\r\n",
       builtin("500 Unable to connect to remote system", "198.51.100.10"),
       "228 http: can't connect to 198.51.100.10 port 8099 ("},
      {"GET http://192.0.2.1:8080/ HTTP/1.0\r\n\r\n",
       builtin("403 You are not permitted access to the remote system.", "192.0.2.1"),
       "220 Local web server can't handle request - loop detected"},
      {"CONNECT 198.51.100.10:444 HTTP/1.0\r\n\r\n", builtin("403 Forbidden"), ""},
      {"GET http://198.51.100.10/ HTTP/1.0\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
       builtin("400 Invalid request"), ""},
      {"POST http://198.51.100.10/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       builtin("400 Invalid request"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.request), c.answer) << c.request;
    if (!c.logged.empty()) {
      EXPECT_TRUE(eventually([&] { return !lines_with(c.logged).empty(); }, 5)) << c.logged;
    }
  }
}

TEST_F(WebProxy, WithoutOpenAccessEveryRequestIsForbidden) {
  put_file("a.txt", "x");
  start_origin();
  start_proxy({});
  EXPECT_EQ(ask("GET http://198.51.100.10/a.txt HTTP/1.0\r\n\r\n"), builtin("403 Forbidden"));
  EXPECT_EQ(origin_log(), "");
}

// ---- response checks ---------------------------------------------------------

TEST_F(WebProxy, DisallowedTypesAndJavaClassesAreStoppedAndInterimAnswersPass) {
  write("httpmime", "application/zip\napplication/java\n");
  put_file("a.zip", "PK\x03\x04zipdata");
  put_file("class.txt", std::string("\xCA\xFE\xBA\xBE", 4) + "rest of a class");
  put_file("plain.txt", "plain text body");
  start_origin();
  start_proxy();

  EXPECT_EQ(ask("GET http://198.51.100.10/typed/a.zip?type=application/zip HTTP/1.0\r\n\r\n"), "");
  EXPECT_TRUE(eventually(
      [&] {
        return !lines_with("216 access denied for 192.0.2.10 to 198.51.100.10: Attempt to fetch MIME type "
                           "application/zip")
                    .empty();
      },
      5))
      << log();
  // The header went out before the body was seen; the class itself does
  // not.
  std::string refused = ask("GET http://198.51.100.10/typed/class.txt?type=text/plain HTTP/1.0\r\n\r\n");
  EXPECT_EQ(refused.find("\xCA\xFE"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("rest of a class"), std::string::npos) << refused;
  EXPECT_TRUE(eventually(
      [&] { return !lines_with("216 access denied for 192.0.2.10 to 198.51.100.10: Attempt to fetch Java class").empty(); },
      5))
      << log();

  // After "100 Continue" the final header is the one judged.
  // The interim answer may have gone out before the final one arrived.
  std::string interim = ask("GET http://198.51.100.10/continue/a.zip?type=application/zip HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(interim == "" || interim == "HTTP/1.1 100 Continue\r\n\r\n") << interim;
  std::string answer = ask("GET http://198.51.100.10/continue/plain.txt?type=text/plain HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << answer;
  EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n", 25), std::string::npos) << answer;
  EXPECT_EQ(answer.find("keep-alive"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n\r\nplain text body"), std::string::npos) << answer;
}

TEST_F(WebProxy, LowPortsMustAnswerHttp) {
  auto ssh = [](int s) {
    send_all(s, "SSH-2.0-x\r\n");
    char sink[4096];
    read(s, sink, sizeof sink);
    close(s);
  };
  TcpServer low(server(), 79, ssh), high(server(), 8080, ssh);
  ASSERT_TRUE(low.ok() && high.ok());
  start_proxy();
  EXPECT_EQ(ask("GET http://198.51.100.10:79/ HTTP/1.0\r\n\r\n"), "");
  EXPECT_TRUE(eventually(
      [&] {
        return !lines_with("514 webwardd: Unauthorized HTTP protocol: response 'SSH-2.0-x").empty();
      },
      5))
      << log();
  EXPECT_EQ(ask("GET http://198.51.100.10:8080/ HTTP/1.0\r\n\r\n"), "SSH-2.0-x\r\n");
}

// ---- tunnels ---------------------------------------------------------------------

TEST_F(WebProxy, ConnectAnswersAndRelaysBothWays) {
  TcpServer echo(server(), 443, TcpServer::echo);
  ASSERT_TRUE(echo.ok());
  start_proxy();
  int s = connect_from_client(client(), FW_CLIENT_ADDR, 80);
  ASSERT_GE(s, 0);
  // The first tunnel bytes ride in the header's segment.
  send_all(s, "CONNECT 198.51.100.10:443 HTTP/1.0\r\nUser-Agent: test\r\n\r\nearly");
  const std::string reply = "HTTP/1.0 200 Connection established\r\nProxy-agent: Velmor-Ostrel/4.0\r\n\r\n";
  std::string got;
  while (got.size() < reply.size()) {
    char c;
    if (read(s, &c, 1) != 1) break;
    got += c;
  }
  ASSERT_EQ(got, reply);
  std::string data = random_bytes(1 << 20, 9);
  std::thread writer([&] {
    send_all(s, data);
    shutdown(s, SHUT_WR);
  });
  std::string back = read_until_close(s, 20);
  writer.join();
  close(s);
  EXPECT_TRUE(back == "early" + data) << back.size();
}

TEST_F(WebProxy, TransparentHttpsReachesItsRealServer) {
  make_certificate();
  extra_.push_back(std::make_unique<Background>(
      NetLab::in(server(), {"openssl", "s_server", "-accept", "443", "-cert", root_ + "/cert.pem", "-key",
                            root_ + "/key.pem", "-www"}),
      root_ + "/s_server.out"));
  ASSERT_TRUE(wait_listening(SERVER_ADDR, 443));
  redirect({443}, "192.0.2.10 40443 192.0.2.1 443 198.51.100.10\n");
  start_proxy();
  ASSERT_EQ(run(NetLab::in(client(), {"curl", "-sk", "--max-time", "30", "--local-port", "40443", "-o",
                                      root_ + "/tls.out", "https://198.51.100.10/"})),
            0)
      << log();
  EXPECT_NE(testing::read_file(root_ + "/tls.out").find("s_server"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !lines_with("proto=http-https").empty(); }, 5)) << log();

  // A connection that reached port 443 of the firewall itself is not
  // relayed.
  int s = connect_from_client(client(), FW_CLIENT_ADDR, 443);
  ASSERT_GE(s, 0);
  send_all(s, "\x16\x03\x01hello");
  EXPECT_TRUE(closed_within(s, 10000));
  close(s);
  EXPECT_TRUE(eventually([&] { return !lines_with("456 HTTPS service not supported (request from 192.0.2.10)").empty(); },
                         5))
      << log();
}

TEST_F(WebProxy, TransparentHttpsToThisHostGoesToTheLocalServerPort) {
  make_certificate();
  extra_.push_back(std::make_unique<Background>(
      std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:8443", "-cert", root_ + "/cert.pem",
                               "-key", root_ + "/key.pem", "-www"},
      root_ + "/s_server.out"));
  ASSERT_TRUE(wait_listening("127.0.0.1", 8443));
  // Port 443 of the client-side address stands for the firewall's other
  // address.
  write("addrmap.cf", "192.0.2.1/443 198.51.100.1\n");
  start_proxy({"-n", "-s", "8443"});
  ASSERT_EQ(run(NetLab::in(client(), {"curl", "-sk", "--max-time", "30", "-o", root_ + "/tls.out",
                                      "https://192.0.2.1/"})),
            0)
      << log();
  EXPECT_NE(testing::read_file(root_ + "/tls.out").find("s_server"), std::string::npos);
}

TEST_F(WebProxy, ARedirectedRelativeRequestReachesItsRealDestination) {
  put_file("a.txt", "redirected");
  start_origin();
  redirect({80}, "192.0.2.10 40080 192.0.2.1 80 198.51.100.10\n");
  start_proxy();
  int s = connect_from_port(client(), 40080, SERVER_ADDR, 80);
  ASSERT_GE(s, 0);
  send_all(s, "GET /a.txt HTTP/1.0\r\nHost: 198.51.100.10\r\n\r\n");
  std::string answer = read_until_close(s, 20);
  close(s);
  EXPECT_EQ(answer.substr(answer.size() - 10), "redirected") << answer;
  EXPECT_NE(origin_log().find("GET /a.txt HTTP/1.0\n"), std::string::npos) << origin_log();
}

TEST_F(WebProxy, AnOutsideProxyGetsTheFullUrl) {
  put_file("a.txt", "via the outside proxy");
  start_origin();
  start_outside_proxy();
  start_proxy();
  ASSERT_EQ(curl("http://198.51.100.10/a.txt", root_ + "/a.out"), 0) << log();
  EXPECT_EQ(testing::read_file(root_ + "/a.out"), "via the outside proxy");
  EXPECT_TRUE(eventually(
      [&] {
        return testing::read_file(root_ + "/tinyproxy.log").find("GET http://198.51.100.10/a.txt HTTP/1.0") !=
               std::string::npos;
      },
      5))
      << testing::read_file(root_ + "/tinyproxy.log");
}

// Clients that come and go, with and without a request, leave no
// descriptor behind.
TEST_F(WebProxy, ClientsComingAndGoingLeaveNothingBehind) {
  put_file("a.txt", "x");
  start_origin();
  start_proxy();
  std::string line = lines_with("122 Daemon listening")[0];
  size_t at = line.find("webwardd[") + 9;
  std::string fd_dir = "/proc/" + line.substr(at, line.find(']', at) - at) + "/fd";
  auto descriptors = [&] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(fd_dir)) (void)e, ++n;
    return n;
  };
  ASSERT_EQ(ask("GET http://198.51.100.10/a.txt HTTP/1.0\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
  int before = descriptors();
  for (int i = 0; i < 200; ++i) {
    int s = connect_from_client(client(), FW_CLIENT_ADDR, 80);
    ASSERT_GE(s, 0);
    if (i % 3 == 1) send_all(s, "GET http://198.51.100.10/a.txt HTTP/1.0\r\n\r\n");
    if (i % 3 == 2) send_all(s, "GET http://198.51.100.10/a.t");
    close(s);
  }
  EXPECT_TRUE(eventually([&] { return descriptors() <= before; }, 20)) << descriptors() << " > " << before;
  EXPECT_TRUE(eventually([&] { return lines_with("121 Statistics").size() >= 201; }, 20)) << log();
}

}  // namespace
}  // namespace ostrel::proxytest
