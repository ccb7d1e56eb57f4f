// Request parsing, URL checks, destination choice and the rebuilt request:
// one table of requests, each fed whole and one byte at a time with the
// same outcome; then the header helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lib/daemon/resolver.h"
#include "proxies/http/http.h"
#include "tests/support/ctl_testutil.h"
#include "tests/support/http_testutil.h"

namespace ostrel {
namespace {

enum Setup {
  kPlain = 0,       // the client addressed the proxy; no outside proxy
  kOutside = 1,     // the client addressed the proxy; httpserv names proxy.example.test:3128
  kForwarded = 2,   // redirected here, real destination 198.51.100.20:80
};

struct RequestCase {
  const char* id;
  int setup;
  const char* request;
  int code;
  const char* method;
  int scheme;
  const char* host;
  int port;
  const char* path;
  const char* ext;
  const char* flags;     // letters: r relative, h https, v via proxy, s simple
  const char* dest;      // "address:port" of the chosen destination, or null
  const char* rebuilt;   // BuildServerRequest's text, or null when not built
  const char* log;       // a piece of a log line it must leave, or null
};

const char* kLongHeader() {
  static std::string s = "GET /x HTTP/1.0\r\nX-Pad: " + std::string(8200, 'a') + "\r\n\r\n";
  return s.c_str();
}

const RequestCase kCases[] = {
    // Methods: a prefix of the request line, without case.
    {"method-prefix", kPlain, "GETX / HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80, "/", "", "r", nullptr,
     "GET / HTTP/1.0\r\nConnection: close\r\n\r\n", nullptr},
    {"method-lower-absolute", kPlain,
     "get http://www.example.test/a.html HTTP/1.1\r\nHost: elsewhere.test\r\nConnection: keep-alive\r\n"
     "Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n",
     0, "GET", SCHEME_HTTP, "www.example.test", 80, "/a", ".html", "", "198.51.100.20:80",
     "GET /a.html HTTP/1.0\r\nAccept: */*\r\nHost: www.example.test\r\nConnection: close\r\n\r\n", nullptr},
    {"method-unknown", kPlain, "BREW /pot HTTP/1.0\r\n\r\n", 1, "", 0, "", 80, "", "", "", nullptr, nullptr,
     "219 Can't parse url (BREW /pot HTTP/1.0)"},
    {"method-post-keeps-body-apart", kPlain, "POST /form HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 0, "POST",
     SCHEME_HTTP, "localhost", 80, "/form", "", "r", nullptr,
     "POST /form HTTP/1.0\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", nullptr},
    {"method-head-lower", kPlain, "head /h HTTP/1.0\r\n\r\n", 0, "HEAD", SCHEME_HTTP, "localhost", 80, "/h", "", "r",
     nullptr, "HEAD /h HTTP/1.0\r\nConnection: close\r\n\r\n", nullptr},
    {"method-unlink", kPlain, "UNLINK /u HTTP/1.0\r\n\r\n", 0, "UNLINK", SCHEME_HTTP, "localhost", 80, "/u", "", "r",
     nullptr, nullptr, nullptr},
    {"method-secure", kPlain, "SECURE /s HTTP/1.0\r\n\r\n", 0, "Secure", SCHEME_HTTP, "localhost", 80, "/s", "", "r",
     nullptr, nullptr, nullptr},
    {"method-delete", kPlain, "DELETE /d HTTP/1.0\r\n\r\n", 0, "DELETE", SCHEME_HTTP, "localhost", 80, "/d", "", "r",
     nullptr, nullptr, nullptr},
    // Ports of http URLs.
    {"port-25-refused", kPlain, "GET http://www.example.test:25/ HTTP/1.0\r\n\r\n", 3, "GET", SCHEME_HTTP,
     "www.example.test", 25, "/", "", "", nullptr, nullptr,
     "515 User attempted to connect to www.example.test port 25=smtp"},
    {"port-79", kPlain, "GET http://www.example.test:79/ HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP,
     "www.example.test", 79, "/", "", "", "198.51.100.20:79",
     "GET / HTTP/1.0\r\nHost: www.example.test:79\r\nConnection: close\r\n\r\n", nullptr},
    {"port-120", kPlain, "GET http://www.example.test:120/ HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP,
     "www.example.test", 120, "/", "", "", "198.51.100.20:120", nullptr, nullptr},
    {"port-110-refused", kPlain, "GET http://www.example.test:110/ HTTP/1.0\r\n\r\n", 3, "GET", SCHEME_HTTP,
     "www.example.test", 110, "/", "", "", nullptr, nullptr, "515 User attempted to connect to www.example.test port 110"},
    {"port-520", kPlain, "GET http://www.example.test:520/ HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP,
     "www.example.test", 520, "/", "", "", "198.51.100.20:520", nullptr, nullptr},
    {"port-40000", kPlain, "GET http://www.example.test:40000/ HTTP/1.0\r\n\r\n", 1, "GET", SCHEME_HTTP,
     "www.example.test", 80, "", "", "", nullptr, nullptr, "219 Can't parse url"},
    {"port-70000", kPlain, "GET http://www.example.test:70000/ HTTP/1.0\r\n\r\n", 1, "GET", SCHEME_HTTP,
     "www.example.test", 80, "", "", "", nullptr, nullptr, nullptr},
    {"port-not-a-number", kPlain, "GET http://www.example.test:www/ HTTP/1.0\r\n\r\n", 1, "GET", SCHEME_HTTP,
     "www.example.test", 80, "", "", "", nullptr, nullptr, nullptr},
    {"port-8080-host-line", kPlain, "GET http://www.example.test:8080/x HTTP/1.1\r\n\r\n", 0, "GET", SCHEME_HTTP,
     "www.example.test", 8080, "/x", "", "", "198.51.100.20:8080",
     "GET /x HTTP/1.0\r\nHost: www.example.test:8080\r\nConnection: close\r\n\r\n", nullptr},
    // Schemes.
    {"scheme-gopher", kPlain, "GET gopher://www.example.test/ HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_GOPHER, "", 80, "",
     "", "", nullptr, nullptr, nullptr},
    {"scheme-https-in-get", kPlain, "GET https://www.example.test/ HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_HTTPS, "", 80,
     "", "", "", nullptr, nullptr, nullptr},
    {"scheme-mailto", kPlain, "GET mailto:x@example.test HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_MAILTO, "", 80, "", "",
     "", nullptr, nullptr, nullptr},
    {"scheme-news", kPlain, "GET news:comp.test HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_NEWS, "", 80, "", "", "", nullptr, nullptr, nullptr},
    {"scheme-nntp", kPlain, "GET nntp://n.test/g HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_NNTP, "", 80, "", "", "", nullptr, nullptr, nullptr},
    {"scheme-telnet", kPlain, "GET telnet://t.test/ HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_TELNET, "", 80, "", "", "", nullptr, nullptr, nullptr},
    {"scheme-wais", kPlain, "GET wais://w.test/db HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_WAIS, "", 80, "", "", "", nullptr, nullptr, nullptr},
    {"scheme-file", kPlain, "GET file:///etc/passwd HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_FILE, "", 80, "", "", "", nullptr, nullptr, nullptr},
    {"scheme-prospero", kPlain, "GET prospero://p.test/x HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_PROSPERO, "", 80, "", "", "", nullptr, nullptr, nullptr},
    {"scheme-ftp-without-proxy", kPlain, "GET ftp://ftp.example.test/f.txt HTTP/1.0\r\n\r\n", 5, "GET", SCHEME_FTP,
     "ftp.example.test", 80, "/f", ".txt", "", nullptr, nullptr,
     "343 http Warning: Cannot handle FTP URL without external proxy"},
    {"scheme-ftp-outside-proxy-no-port", kOutside, "GET ftp://ftp.example.test/f.txt HTTP/1.0\r\n\r\n", 0, "GET",
     SCHEME_FTP, "ftp.example.test", 80, "/f", ".txt", "v", "203.0.113.5:3128",
     "GET ftp://ftp.example.test/f.txt HTTP/1.0\r\nHost: ftp.example.test\r\nConnection: close\r\n\r\n", nullptr},
    {"scheme-ftp-outside-proxy-port", kOutside, "GET ftp://ftp.example.test:2121/f HTTP/1.0\r\n\r\n", 0, "GET",
     SCHEME_FTP, "ftp.example.test", 2121, "/f", "", "v", "203.0.113.5:3128",
     "GET ftp://ftp.example.test:2121/f HTTP/1.0\r\nHost: ftp.example.test:2121\r\nConnection: close\r\n\r\n",
     nullptr},
    {"scheme-http-outside-proxy", kOutside, "GET http://www.example.test/p HTTP/1.0\r\nUser-Agent: t\r\n\r\n", 0,
     "GET", SCHEME_HTTP, "www.example.test", 80, "/p", "", "v", "203.0.113.5:3128",
     "GET http://www.example.test/p HTTP/1.0\r\nUser-Agent: t\r\nHost: www.example.test\r\nConnection: close\r\n\r\n",
     nullptr},
    {"relative-outside-proxy-stays-local", kOutside, "GET /x.html HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP,
     "localhost", 80, "/x", ".html", "r", nullptr, nullptr, nullptr},
    // CONNECT.
    {"connect-443", kPlain, "CONNECT www.example.test:443 HTTP/1.1\r\nHost: www.example.test:443\r\n\r\n", 0,
     "CONNECT", SCHEME_HTTPS, "www.example.test", 443, "", "", "h", "198.51.100.20:443", nullptr, nullptr},
    {"connect-444", kPlain, "CONNECT www.example.test:444 HTTP/1.0\r\n\r\n", 3, "CONNECT", SCHEME_HTTPS,
     "www.example.test", 444, "", "", "h", nullptr, nullptr, nullptr},
    // Relative requests, paths and extensions.
    {"relative", kPlain, "GET /x.html HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80, "/x", ".html", "r",
     nullptr, "GET /x.html HTTP/1.0\r\nConnection: close\r\n\r\n", nullptr},
    {"relative-forwarded-takes-real-name", kForwarded, "GET /x HTTP/1.0\r\nHost: www.example.test\r\n\r\n", 0,
     "GET", SCHEME_HTTP, "www.example.test", 80, "/x", "", "r", "198.51.100.20:80",
     "GET /x HTTP/1.0\r\nHost: www.example.test\r\nConnection: close\r\n\r\n", nullptr},
    {"forwarded-without-proxy-list", kForwarded, "GET http://www.example.test/y HTTP/1.0\r\n\r\n", 0, "GET",
     SCHEME_HTTP, "www.example.test", 80, "/y", "", "", "198.51.100.20:80",
     "GET /y HTTP/1.0\r\nHost: www.example.test\r\nConnection: close\r\n\r\n", nullptr},
    {"path-dot-in-directory", kPlain, "GET /dir.d/file HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80,
     "/dir.d/file", "", "r", nullptr, nullptr, nullptr},
    {"path-dots-both", kPlain, "GET /a.b/c.txt HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80, "/a.b/c",
     ".txt", "r", nullptr, nullptr, nullptr},
    {"path-query", kPlain, "GET /x.cgi?a=b HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80, "/x", ".cgi",
     "r", nullptr, "GET /x.cgi?a=b HTTP/1.0\r\nConnection: close\r\n\r\n", nullptr},
    {"path-fragment", kPlain, "GET /a.html#top HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80, "/a",
     ".html", "r", nullptr, "GET /a.html#top HTTP/1.0\r\nConnection: close\r\n\r\n", nullptr},
    {"path-empty-absolute", kPlain, "GET http://www.example.test HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP,
     "www.example.test", 80, "", "", "", "198.51.100.20:80",
     "GET / HTTP/1.0\r\nHost: www.example.test\r\nConnection: close\r\n\r\n", nullptr},
    {"host-bad-character", kPlain, "GET http://www.exa!mple.test/ HTTP/1.0\r\n\r\n", 6, "GET", SCHEME_HTTP,
     "www.exa!mple.test", 80, "/", "", "", nullptr, nullptr, nullptr},
    {"host-unknown", kPlain, "GET http://nowhere.test/ HTTP/1.0\r\n\r\n", 2, "GET", SCHEME_HTTP, "nowhere.test", 80,
     "/", "", "", nullptr, nullptr, nullptr},
    // Control characters before and after the end of the header.
    {"control-in-header", kPlain, "GET /x HTTP/1.0\r\nX-A: a\x01z\r\n\r\n", 4, "", 0, "", 80, "", "", "", nullptr,
     nullptr, "219 Can't parse url (GET /x HTTP/1.0)"},
    {"control-nul-in-header", kPlain, "GET /x HTTP/1.0\r\nX-A: a\0z\r\n\r\n", 4, "", 0, "", 80, "", "", "", nullptr,
     nullptr, nullptr},
    {"control-in-body", kPlain, "POST /x HTTP/1.0\r\n\r\n\x01\x02", 0, "POST", SCHEME_HTTP, "localhost", 80, "/x", "",
     "r", nullptr, nullptr, nullptr},
    // Only the request line is logged, never a credentials line.
    {"log-keeps-credentials-out", kPlain,
     "GET /x HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\nX: \x7f\r\n\r\n", 4, "", 0, "", 80, "", "",
     "", nullptr, nullptr, "219 Can't parse url (GET /x HTTP/1.0)"},
    // Basic credentials.
    {"basic-proxy-authorization", kPlain,
     "GET http://www.example.test/ HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0  \r\n\r\n", 0, "GET",
     SCHEME_HTTP, "www.example.test", 80, "/", "", "", "198.51.100.20:80", nullptr, nullptr},
    // Pipelined second request: kept apart, never rebuilt into the first.
    {"pipelined", kPlain, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80,
     "/a", "", "r", nullptr, "GET /a HTTP/1.0\r\nConnection: close\r\n\r\n", nullptr},
    {"transfer-encoding", kPlain, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 8, "POST",
     SCHEME_HTTP, "localhost", 80, "/x", "", "r", nullptr, nullptr, nullptr},
    {"simple-request", kPlain, "GET /old\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80, "/old", "", "rs", nullptr,
     "GET /old\r\n", nullptr},
    {"bare-line-feeds", kPlain, "GET http://www.example.test/n HTTP/1.0\nAccept: x\n\n", 0, "GET", SCHEME_HTTP,
     "www.example.test", 80, "/n", "", "", "198.51.100.20:80",
     "GET /n HTTP/1.0\nAccept: x\nHost: www.example.test\r\nConnection: close\r\n\n", nullptr},
    {"blank-lines-before", kPlain, "\r\n\r\nGET /z HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP, "localhost", 80, "/z", "",
     "r", nullptr, "GET /z HTTP/1.0\r\nConnection: close\r\n\r\n", nullptr},
    // Framing a server could read otherwise: refused, never rebuilt.
    {"framing-two-content-lengths", kPlain, "POST /x HTTP/1.0\r\nContent-Length: 3\r\nContent-length: 5\r\n\r\nabc", 9,
     "", 0, "", 80, "", "", "", nullptr, nullptr, "219 Can't parse url (POST /x HTTP/1.0)"},
    {"framing-negative-content-length", kPlain, "POST /x HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 9, "", 0, "", 80,
     "", "", "", nullptr, nullptr, nullptr},
    {"framing-content-length-not-a-number", kPlain, "POST /x HTTP/1.0\r\nContent-Length: 3x\r\n\r\nabc", 9, "", 0,
     "", 80, "", "", "", nullptr, nullptr, nullptr},
    {"framing-blank-before-colon", kPlain, "POST /x HTTP/1.0\r\nContent-Length : 5\r\n\r\nabcde", 9, "", 0, "",
     80, "", "", "", nullptr, nullptr, nullptr},
    {"framing-bare-cr-in-request-line", kPlain, "GET /a\rb HTTP/1.0\r\n\r\n", 9, "", 0, "", 80, "", "", "",
     nullptr, nullptr, nullptr},
    {"framing-bare-cr-before-header", kPlain, "GET /a HTTP/1.0\r\n\rContent-Length: 5\r\n\r\n", 9, "", 0, "", 80, "",
     "", "", nullptr, nullptr, nullptr},
    {"framing-folded-line", kPlain, "GET /a HTTP/1.0\r\nX-A: b\r\n Content-Length: 5\r\n\r\n", 9, "", 0, "", 80, "",
     "", "", nullptr, nullptr, nullptr},
    {"framing-equal-content-lengths", kPlain,
     "POST /x HTTP/1.0\r\nContent-Length: 3\r\nContent-Length:  3 \r\n\r\nabc", 0, "POST", SCHEME_HTTP,
     "localhost", 80, "/x", "", "r", nullptr, nullptr, nullptr},
    // The path the checks see and the server gets is the canonical one.
    {"path-dot-segments", kPlain, "GET http://www.example.test/allowed/../secret.txt HTTP/1.0\r\n\r\n", 0, "GET",
     SCHEME_HTTP, "www.example.test", 80, "/secret", ".txt", "", "198.51.100.20:80",
     "GET /secret.txt HTTP/1.0\r\nHost: www.example.test\r\nConnection: close\r\n\r\n", nullptr},
    {"path-escaped-dots", kPlain, "GET http://www.example.test/allowed/%2e%2E/secret.txt HTTP/1.0\r\n\r\n", 0,
     "GET", SCHEME_HTTP, "www.example.test", 80, "/secret", ".txt", "", "198.51.100.20:80",
     "GET /secret.txt HTTP/1.0\r\nHost: www.example.test\r\nConnection: close\r\n\r\n", nullptr},
    {"path-escaped-slashes", kPlain, "GET http://www.example.test/allowed%2f..%2Fsecret.txt?q=%2e%2e HTTP/1.0\r\n\r\n",
     0, "GET", SCHEME_HTTP, "www.example.test", 80, "/secret", ".txt", "", "198.51.100.20:80",
     "GET /secret.txt?q=%2e%2e HTTP/1.0\r\nHost: www.example.test\r\nConnection: close\r\n\r\n", nullptr},
    {"path-relative-above-root", kPlain, "GET /./a/../../b%7e/%41%20%3f HTTP/1.0\r\n\r\n", 0, "GET", SCHEME_HTTP,
     "localhost", 80, "/b~/A%20%3f", "", "r", nullptr, "GET /b~/A%20%3f HTTP/1.0\r\nConnection: close\r\n\r\n",
     nullptr},
    {"header-too-long", kPlain, nullptr, 7, "", 0, "", 80, "", "", "", nullptr, nullptr,
     "219 Can't parse url (GET /x HTTP/1.0)"},
};

class RequestTable : public ::testing::TestWithParam<RequestCase> {
 protected:
  void SetUp() override {
    netdb_set_ops(&kFakeNet);
    resolver_reset();
    ASSERT_EQ(HttpConfigInit(), 0);
  }
  void TearDown() override {
    netdb_set_ops(nullptr);
    resolver_reset();
  }
};

std::unique_ptr<TC> new_tc(int setup) {
  auto tc = std::make_unique<TC>();
  memset(tc.get(), 0, sizeof(TC));
  tc->scheme_index = -1;
  tc->conn.source.address.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.10", &tc->conn.source.address.sin_addr);
  if (setup == kOutside) {
    tc->outside_proxy = 1;
    strcpy(tc->proxy_host, "proxy.example.test");
    strcpy(tc->proxy_port, "3128");
  }
  if (setup == kForwarded) {
    tc->conn.flags = CI_FORWARDED;
    tc->conn.destination.address.sin_family = AF_INET;
    tc->conn.destination.address.sin_port = htons(80);
    inet_pton(AF_INET, "198.51.100.20", &tc->conn.destination.address.sin_addr);
    tc->conn.destination.hostname = strdup("www.example.test");
  }
  return tc;
}

std::string dest_of(const TC& tc) {
  char a[32];
  inet_ntop(AF_INET, &tc.conn.destination.address.sin_addr, a, sizeof a);
  return std::string(a) + ":" + std::to_string(ntohs(tc.conn.destination.address.sin_port));
}

std::string flags_of(const TC& tc) {
  std::string f;
  if (tc.relative_url) f += 'r';
  if (tc.https) f += 'h';
  if (tc.via_proxy) f += 'v';
  if (tc.simple_request) f += 's';
  return f;
}

// Feeds the request in pieces of step bytes (0: whole) as reads would
// deliver them; returns the final code.
int feed(TC* tc, const std::string& text, size_t step) {
  size_t have = 0;
  int rc = HTTP_NEED_MORE;
  while (rc == HTTP_NEED_MORE && have < text.size()) {
    size_t n = step == 0 ? text.size() : std::min(step, text.size() - have);
    // Reads stop at the request limit.
    n = std::min(n, static_cast<size_t>(HTTP_REQUEST_MAX) - have);
    memcpy(tc->request + have, text.data() + have, n);
    have += n;
    int length = static_cast<int>(have);
    rc = AnalyzeRequest(tc, &length);
    if (have == static_cast<size_t>(HTTP_REQUEST_MAX)) break;
  }
  return rc;
}

TEST_P(RequestTable, WholeAndByteByByte) {
  const RequestCase& c = GetParam();
  static const char kNul[] = "GET /x HTTP/1.0\r\nX-A: a\0z\r\n\r\n";
  std::string text = !c.request ? std::string(kLongHeader())
                     : strcmp(c.id, "control-nul-in-header") == 0 ? std::string(kNul, sizeof kNul - 1)
                                                                   : std::string(c.request);
  std::string outcomes[2];
  for (size_t step : {size_t{0}, size_t{1}}) {
    TempRoot root("webwardd");
    auto tc = new_tc(c.setup);
    int rc = feed(tc.get(), text, step);
    ASSERT_EQ(rc, c.code) << c.id << " step " << step;
    if (c.log) {
      EXPECT_EQ(root.lines_with(c.log).size(), 1u) << root.log();
    }
    EXPECT_EQ(root.log().find("YWxpY2U6czNjcmV0"), std::string::npos) << root.log();
    if (c.code == 6) {
      EXPECT_EQ(tc->scheme_index, c.scheme);
    }
    if (c.code == 0 || c.code == 2 || c.code == 3 || c.code == 5 || (c.code == 6 && c.host[0])) {
      EXPECT_STREQ(tc->method, c.method);
      EXPECT_EQ(tc->scheme_index, c.scheme);
      EXPECT_STREQ(tc->host, c.host);
      EXPECT_EQ(tc->port, c.port);
      EXPECT_STREQ(tc->path, c.path);
      EXPECT_STREQ(tc->extension, c.ext);
      EXPECT_EQ(flags_of(*tc), c.flags);
    }
    if (c.dest) {
      EXPECT_EQ(dest_of(*tc), c.dest);
    }
    std::string rebuilt;
    if (c.rebuilt) {
      ASSERT_EQ(BuildServerRequest(tc.get(), tc->rest_length), 0);
      rebuilt.assign(tc->request_ptr, tc->request_length);
      EXPECT_EQ(rebuilt, c.rebuilt);
    }
    outcomes[step] = std::to_string(rc) + "|" + tc->host + "|" + tc->path + "|" + tc->extension + "|" +
                     tc->request_rest + "|" + rebuilt;
    // Fed whole, the bytes behind the header are the body's start; fed a
    // byte at a time, they are still to come.
    if (step == 0 && c.code == 0) {
      EXPECT_EQ(std::string(tc->body_start, tc->body_length), text.substr(tc->request_received));
    }
    tr_free_conn_info(&tc->conn);
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           std::string name = info.param.id;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(RequestParts, RestBodyAndCredentials) {
  TempRoot root("webwardd");
  struct Row {
    const char* request;
    const char* rest;
    const char* body;
    const char* user;
    const char* password;
  } rows[] = {
      {"GET /x.cgi?a=b HTTP/1.0\r\n\r\n", "?a=b HTTP/1.0\r\n\r\n", "", "", ""},
      {"POST /f HTTP/1.0\r\n\r\nabc", " HTTP/1.0\r\n\r\n", "abc", "", ""},
      {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", " HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n", "", ""},
      // alice:s3cret, through either header, proxy first.
      {"GET / HTTP/1.0\r\nAuthorization: Basic Ym9iOng=\r\nProxy-Authorization: basic YWxpY2U6czNjcmV0\r\n\r\n",
       nullptr, "", "alice", "s3cret"},
      {"GET / HTTP/1.0\r\nAuthorization: Basic Ym9iOng=\r\n\r\n", nullptr, "", "bob", "x"},
      // Without a colon the whole text is the user.
      {"GET / HTTP/1.0\r\nProxy-Authorization: Basic Ym9i\r\n\r\n", nullptr, "", "bob", ""},
      // Malformed: length not a multiple of 4, a character outside the
      // alphabet, another scheme, too long once decoded.
      {"GET / HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0A\r\n\r\n", nullptr, "", "", ""},
      {"GET / HTTP/1.0\r\nProxy-Authorization: Basic YWxp*2U6\r\n\r\n", nullptr, "", "", ""},
      {"GET / HTTP/1.0\r\nProxy-Authorization: Digest YWxpY2U6czNjcmV0\r\n\r\n", nullptr, "", "", ""},
      {nullptr, nullptr, "", "", ""},
      // The header ends at its first empty line: credentials after it are body.
      {"GET / HTTP/1.0\n\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n", nullptr,
       "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n", "", ""},
  };
  std::string too_long = "GET / HTTP/1.0\r\nProxy-Authorization: Basic " + std::string(172, 'Q') + "\r\n\r\n";
  rows[9].request = too_long.c_str();
  for (const Row& r : rows) {
    auto tc = new_tc(kPlain);
    int length = static_cast<int>(strlen(r.request));
    ASSERT_EQ(ParseRequest(tc.get(), r.request, &length), 0) << r.request;
    if (r.rest) {
      EXPECT_EQ(std::string(tc->request_rest, length), r.rest);
    }
    EXPECT_EQ(std::string(tc->body_start, tc->body_length), r.body) << r.request;
    EXPECT_STREQ(tc->user, r.user) << r.request;
    EXPECT_STREQ(tc->password, r.password) << r.request;
  }
}

TEST(RequestParts, FindAndRemoveHeaderLines) {
  char req[] =
      "GET /connection: HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nconnection  : x\r\nX-Connection: y\r\n\r\n"
      "Connection: body\r\n";
  EXPECT_EQ(FindHeader(req, "proxy-connection"), nullptr);
  char* line = FindHeader(req, "connection");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(strncmp(line, "Connection: keep-alive", 22), 0);
  int length = static_cast<int>(strlen(req));
  int removed = RemoveHeaderLine(line, static_cast<int>(req + length - line) + 1);
  EXPECT_EQ(removed, 24);
  EXPECT_STREQ(req,
               "GET /connection: HTTP/1.0\r\nHost: a\r\nconnection  : x\r\nX-Connection: y\r\n\r\nConnection: body\r\n");
  line = FindHeader(req, "CONNECTION");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(strncmp(line, "connection  : x", 15), 0);
  length -= removed;
  removed = RemoveHeaderLine(line, static_cast<int>(req + length - line) + 1);
  // Nothing after the empty line counts as a header.
  EXPECT_EQ(FindHeader(req, "connection"), nullptr);
}

TEST(RequestParts, CanonicalPaths) {
  struct Row {
    const char* raw;
    const char* canonical;
    bool dot_dot;
  } rows[] = {
      {"/a/b/c", "/a/b/c", false},
      {"/a/./b/.", "/a/b/", false},
      {"/a/b/..", "/a/", true},
      {"/a/../../../b", "/b", true},
      {"..", "", true},
      {"../a/./b", "a/b", true},
      {"/a..b/c..", "/a..b/c..", false},
      {"/%2E%2e/x", "/x", true},
      {"/a%2fb%2F..%2f", "/a/", true},
      // Escapes of other characters stay, also a '%' that starts none.
      {"/%25%2e%2e/%3F%23%00%zz%4", "/%25../%3F%23%00%zz%4", false},
      {"//a//../b", "//a/b", true},
      // Decoding never makes a new escape that a server would decode.
      {"/%%32%65%%32%65/x", "/%%32e%%32e/x", false},
      {"/%2%65%2%65/x", "/%2%65%2%65/x", false},
      {"", "", false},
  };
  for (const Row& r : rows) {
    std::string path = r.raw;
    bool dot_dot = true;
    size_t n = CanonicalPath(path.data(), path.size(), &dot_dot);
    EXPECT_EQ(path.substr(0, n), r.canonical) << r.raw;
    EXPECT_EQ(dot_dot, r.dot_dot) << r.raw;
  }
  // The URL text carries the canonical path; the built-in server still
  // learns that the request named "..".
  auto tc = new_tc(kPlain);
  const char* request = "GET http://www.example.test/x/%2e%2e/y.html?a HTTP/1.0\r\n\r\n";
  int length = static_cast<int>(strlen(request));
  ASSERT_EQ(ParseRequest(tc.get(), request, &length), 0);
  EXPECT_STREQ(tc->url, "http://www.example.test/y.html?a");
  EXPECT_EQ(tc->dot_dot, 1);
  // A server drops the fragment before it resolves the path: the dot
  // segments in front of a '#' count.
  tc = new_tc(kPlain);
  request = "GET http://www.example.test/allowed/..#x HTTP/1.0\r\n\r\n";
  length = static_cast<int>(strlen(request));
  ASSERT_EQ(ParseRequest(tc.get(), request, &length), 0);
  EXPECT_STREQ(tc->url, "http://www.example.test/#x");
  EXPECT_EQ(tc->dot_dot, 1);
}

TEST(RequestParts, HttpsConnections) {
  TempRoot root("webwardd");
  auto tc = new_tc(kPlain);
  EXPECT_EQ(CheckHttpsRequest(tc.get()), 1);
  EXPECT_EQ(root.lines_with("456 HTTPS service not supported (request from 192.0.2.10)").size(), 1u) << root.log();
  auto fwd = new_tc(kForwarded);
  EXPECT_EQ(CheckHttpsRequest(fwd.get()), 0);
  EXPECT_EQ(fwd->port, 443);
  EXPECT_EQ(fwd->scheme_index, SCHEME_HTTPS);
  EXPECT_STREQ(fwd->url, "https://");
  tr_free_conn_info(&fwd->conn);
}

}  // namespace
}  // namespace ostrel
