// The HTTP proxy's own pages: the built-in web server on the firewall's
// port 80 (curl and a raw client on the client host) and the status pages
// of the web root's msgs directory with their markers.
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "tests/netlab/proxy_lab.h"

namespace ostrel::proxytest {
namespace {

bool send_all(int s, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

class Pages : public ProxyLab {
 protected:
  void SetUp() override {
    ProxyLab::SetUp();
    if (HasFatalFailure()) return;
    write("httpserv", "");
    webroot_ = root_ + "/Velmor/Ostrel/sg/webroot";
    std::filesystem::create_directories(webroot_ + "/msgs");
  }
  void page(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = webroot_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
  }
  void start_proxy() {
    write("config.cf", "reverse_lookup = false\nwebwardd.listen = 8080\n");
    start_commands({{"webwardd", "-n", "-t", "2"}});
  }
  std::string ask(const std::string& request) {
    int s = connect_from_client(client(), FW_CLIENT_ADDR, 80);
    if (s < 0) return "<no connection>";
    send_all(s, request);
    std::string answer = read_until_close(s, 20);
    close(s);
    return answer;
  }
  // curl on the client host; its exit status. Body to out, header to
  // headers.
  int curl(const std::string& url, const std::string& out, const std::string& headers,
           std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-o", out, "-D", headers};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run(NetLab::in(client(), argv));
  }
  std::string webroot_;
};

std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST_F(Pages, TheWebServerServesItsRootThroughTheTemplate) {
  page("index.html", "<p>at %f:A% for %f:U%, %f:bad %f:Q%</p>\n");
  page("notes.txt", "host %f:h%%f:P% path %f:p% ext %f:e%\n");
  std::string gif(300 * 1024, '\0');
  std::mt19937 gen(5);
  for (char& c : gif) c = static_cast<char>(gen() | 0x80);
  page("big.gif", gif);
  page("secret.html", "hidden", 0600);
  start_proxy();

  std::string out = root_ + "/out", headers = root_ + "/headers";
  ASSERT_EQ(curl("http://192.0.2.1/", out, headers, {"-A", "<b>x</b>"}), 0);
  std::string head = testing::read_file(headers);
  EXPECT_NE(head.find("HTTP/1.0 200 Document follows\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Server: Velmor Simple, Secure Web Server 1.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nLast-Modified: "), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos) << head;
  EXPECT_TRUE(std::regex_search(head, std::regex("Date: [A-Z][a-z]{2}, [ 1-3][0-9] [A-Z][a-z]{2} 20[0-9]{2} [ 12][0-9]:[0-5][0-9]:[0-5][0-9] GMT\r\n")))
      << head;
  EXPECT_EQ(testing::read_file(out), "<p>at 192.0.2.1 for  &lt;b&gt;x&lt;/b&gt;, %f:bad </p>\n");

  // Binary files pass unchanged.
  ASSERT_EQ(curl("http://192.0.2.1/big.gif", out, headers), 0);
  EXPECT_NE(testing::read_file(headers).find("Content-Type: image/gif\r\n"), std::string::npos);
  EXPECT_TRUE(testing::read_file(out) == gif) << testing::read_file(out).size();

  // Text through the template, also through the proxy.
  ASSERT_EQ(curl("http://192.0.2.1/notes.txt", out, headers, {"-x", "http://192.0.2.1:80"}), 0);
  EXPECT_NE(testing::read_file(headers).find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(testing::read_file(out), "host 192.0.2.1 path /notes ext .txt\n");

  // HEAD: the header alone. HTTP/0.9: the file alone.
  std::string answer = ask("HEAD /notes.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 29), "HTTP/1.0 200 Document follows") << answer;
  EXPECT_EQ(answer.find("\r\n\r\n"), answer.size() - 4) << answer;
  EXPECT_EQ(ask("GET /notes.txt\r\n"), "host localhost path /notes ext .txt\n");

  struct Case {
    std::string request, reason;
  } cases[] = {
      {"GET /../etc/passwd HTTP/1.0\r\n\r\n", "request contains .."},
      {"POST /index.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "method not allowed"},
      {"GET /secret.html HTTP/1.0\r\n\r\n", "/Velmor/Ostrel/sg/webroot/secret.html is not a world readable, ordinary file"},
      {"GET /none.html HTTP/1.0\r\n\r\n", "could not stat file /Velmor/Ostrel/sg/webroot/none.html"},
  };
  for (const Case& c : cases) {
    // The client sees the plain page; the reason, with the firewall's
    // paths, is in the log only.
    EXPECT_EQ(ask(c.request), "HTTP/1.0 404 Not found\r\n\r\n404 Not found\r\n") << c.request;
    EXPECT_TRUE(eventually(
        [&] { return !lines_with("220 Local web server can't handle request - " + c.reason).empty(); }, 5))
        << c.reason;
  }
}

TEST_F(Pages, RefusalPagesComeFromTheMsgsDirectoryWithEscapedText) {
  page("msgs/500cf.html", "cannot reach %f:h%%f:P% (%f:x%)");
  page("msgs/404hlf.html", "no such host %f:x%");
  page("msgs/404.html", "not found: %f:h%");
  page("msgs/403.html", "<h1>%f:p%</h1>");
  start_proxy();

  std::string answer = ask("GET http://198.51.100.10:8080/x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 48), "HTTP/1.0 500 Unable to connect to remote system\r") << answer;
  EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos) << answer;
  EXPECT_EQ(body_of(answer), "cannot reach 198.51.100.10:8080 (198.51.100.10)");

  const std::string lookup = "GET http://nosuch.invalid/ HTTP/1.0\r\n\r\n";
  EXPECT_EQ(body_of(ask(lookup)), "no such host nosuch.invalid");
  std::filesystem::remove(webroot_ + "/msgs/404hlf.html");
  EXPECT_EQ(body_of(ask(lookup)), "not found: nosuch.invalid");
  std::filesystem::remove(webroot_ + "/msgs/404.html");
  EXPECT_EQ(ask(lookup), "HTTP/1.0 404 Hostname lookup failure\r\n\r\n404 Hostname lookup failure: nosuch.invalid\r\n");

  // A refused port: the path shown escaped.
  answer = ask("GET http://198.51.100.10:25/<script>x</script> HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 23), "HTTP/1.0 403 Forbidden\r") << answer;
  EXPECT_EQ(body_of(answer), "<h1>/&lt;script&gt;x&lt;/script&gt;</h1>");
}

}  // namespace
}  // namespace ostrel::proxytest
