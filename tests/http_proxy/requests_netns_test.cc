// Requests a server could read otherwise than the proxy checked them:
// ambiguous framing is refused before anything reaches the origin, dot
// segments and escapes in the path are checked and forwarded in their
// canonical form, and no credential line of the proxy's own travels on.
#include "tests/http_proxy/web_lab.h"

namespace ostrel::proxytest {
namespace {

using Answers = std::map<std::string, std::string>;

bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class Requests : public WebProxy {
 protected:
  void SetUp() override {
    WebProxy::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(www_ + "/allowed");
    put_file("allowed/page.html", "allowed page");
    put_file("secret.txt", "secret bytes");
  }
};

TEST_F(Requests, AmbiguousFramingGets400AndNeverReachesTheOrigin) {
  start_origin();
  start_proxy();
  const std::string line = "POST http://198.51.100.10/allowed/page.html HTTP/1.1\r\nHost: 198.51.100.10\r\n";
  struct Case {
    const char* id;
    std::string request;
  } cases[] = {
      {"two-content-lengths", line + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc"},
      {"negative-content-length", line + "Content-Length: -1\r\n\r\nabc"},
      {"bare-cr-in-request-line", "GET http://198.51.100.10/allowed/page.html\rX HTTP/1.1\r\n\r\n"},
      {"bare-cr-before-header", line + "\rContent-Length: 3\r\n\r\nabc"},
      {"folded-line", line + "X-Note: a\r\n Content-Length: 3\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    std::string answer = ask(c.request);
    EXPECT_TRUE(starts(answer, "HTTP/1.0 400 Invalid request\r\n")) << c.id << "\n" << answer;
  }
  // A well-framed request still passes, and is the only one the origin saw.
  std::string answer = ask("GET http://198.51.100.10/allowed/page.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(starts(answer, "HTTP/1.1 200 OK")) << answer;
  std::string seen = origin_log();
  EXPECT_EQ(testing::lines_with(seen, "--").size(), 1u) << seen;
  EXPECT_EQ(seen.find("POST"), std::string::npos) << seen;
}

TEST_F(Requests, DotSegmentsAreCheckedAndForwardedInCanonicalForm) {
  FakeWardhub hub(Answers{{"http", "OK noauth http-allext .v300"}});
  ASSERT_TRUE(hub.ok());
  write("httpurls", "http://198.51.100.10/allowed*\n");
  start_origin();
  start_proxy({"-f", "0"});
  for (const char* path : {"/allowed/../secret.txt", "/allowed/%2e%2e/secret.txt", "/allowed%2f..%2fsecret.txt",
                           "/allowed/./%2E%2E/secret.txt"}) {
    std::string answer = ask(std::string("GET http://198.51.100.10") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(starts(answer, "HTTP/1.0 403 Forbidden\r\n")) << path << "\n" << answer;
  }
  EXPECT_EQ(lines_with("216 access denied for 192.0.2.10 to 198.51.100.10: requested URL not in approved list").size(),
            4u)
      << log();
  // What passes reaches the origin as it was checked.
  for (const char* path : {"/allowed/x/../page.html", "/%61llowed/./page%2ehtml"}) {
    std::string answer = ask(std::string("GET http://198.51.100.10") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(starts(answer, "HTTP/1.1 200 OK")) << path << "\n" << answer;
    EXPECT_NE(answer.find("allowed page"), std::string::npos) << answer;
  }
  std::string seen = origin_log();
  EXPECT_EQ(testing::lines_with(seen, "GET /allowed/page.html HTTP/1.0").size(), 2u) << seen;
  EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(".."), std::string::npos) << seen;
  EXPECT_EQ(seen.find("%"), std::string::npos) << seen;
}

TEST_F(Requests, NoProxyAuthorizationLineReachesTheOrigin) {
  start_origin();
  start_proxy();
  std::string answer = ask(
      "GET http://198.51.100.10/allowed/page.html HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"
      "X-Between: 1\r\nproxy-authorization: Basic Ym9iOnNlY3JldA==\r\n\r\n");
  EXPECT_TRUE(starts(answer, "HTTP/1.1 200 OK")) << answer;
  std::string seen = origin_log();
  EXPECT_NE(seen.find("X-Between: 1"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("uthorization"), std::string::npos) << seen;
}

}  // namespace
}  // namespace ostrel::proxytest
