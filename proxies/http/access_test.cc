// The steps of the access check after an allowing answer (ratings, FTP
// options, extensions, approved URLs), the extension match and the
// canonical URL. The rule queries and challenges are driven end to end in
// tests/http_proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proxies/http/http.h"
#include "tests/support/ctl_testutil.h"
#include "tests/support/http_testutil.h"

namespace ostrel {
namespace {


class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>("webwardd");
    ASSERT_EQ(HttpConfigInit(), 0);
    tc_ = std::make_unique<TC>();
    info_ = CONN_INFO{};
    inet_pton(AF_INET, "192.0.2.10", &tc_->conn.source.address.sin_addr);
    destination("198.51.100.10", 80, "www.example.test");
  }
  void TearDown() override { root_.reset(); }

  void destination(const char* dotted, int port, const char* name) {
    info_.destination.address.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &info_.destination.address.sin_addr);
    info_.destination.address.sin_port = htons(static_cast<uint16_t>(port));
    info_.destination.hostname = const_cast<char*>(name);
  }
  void request(int scheme, int method, const char* url, const char* extension = "") {
    tc_->scheme_index = scheme;
    tc_->method_index = method;
    snprintf(tc_->scheme, sizeof tc_->scheme, "%s", http_schemes[scheme].prefix);
    snprintf(tc_->method, sizeof tc_->method, "%s", http_methods[method].name);
    snprintf(tc_->url, sizeof tc_->url, "%s", url);
    snprintf(tc_->extension, sizeof tc_->extension, "%s", extension);
    snprintf(tc_->host, sizeof tc_->host, "%s", "www.example.test");
  }
  void exts(const std::vector<std::string>& entries) {
    tc_->ext_count = static_cast<int>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      snprintf(tc_->ext_table[i], HTTP_EXT_SLOT, "%s", entries[i].c_str());
      tc_->exts[i] = tc_->ext_table[i];
    }
  }
  int check(const std::vector<std::string>& options) {
    OptionList o(options);
    reason_[0] = '\0';
    return CheckOptions(tc_.get(), &info_, o.get(), reason_);
  }
  size_t count(const std::string& text) const { return root_->lines_with(text).size(); }

  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<TC> tc_;
  CONN_INFO info_;
  char reason_[HTTP_REASON_MAX];
};

TEST_F(Access, FtpOptionsByMethod) {
  struct Row {
    const char* id;
    int method;
    std::vector<std::string> options;
    int result;
    const char* logged;
  } rows[] = {
      {"prefix-counts-as-present", HTTP_GET, {"http-ftp-x"}, 1, nullptr},
      {"none-at-all", HTTP_GET, {"http"}, 0, ": Not allowed to use FTP URLs"},
      {"get-allowed", HTTP_GET, {"http-ftp"}, 1, nullptr},
      {"putonly-refuses-get", HTTP_GET, {"http-ftp.putonly"}, 0, ": Not allowed to GET files"},
      {"putonly-refuses-head", HTTP_HEAD, {"http-ftp.putonly"}, 0, ": Not allowed to GET files"},
      {"putonly-passes-put", HTTP_PUT, {"http-ftp.putonly"}, 1, nullptr},
      {"getonly-refuses-put", HTTP_PUT, {"http-ftp.getonly"}, 0, ": Not allowed to PUT files"},
      {"getonly-passes-get", HTTP_GET, {"http-ftp.getonly"}, 1, nullptr},
      {"post-never", HTTP_POST, {"http-ftp"}, 0, ": Not allowed to 'POST' to an FTP URL"},
  };
  for (const Row& r : rows) {
    request(SCHEME_FTP, r.method, "ftp://www.example.test/pub/x.txt", ".txt");
    size_t before = r.logged ? count(r.logged) : 0;
    EXPECT_EQ(check(r.options), r.result) << r.id;
    if (r.logged) {
      EXPECT_EQ(count(std::string("216 access denied for 192.0.2.10 to www.example.test") + r.logged), before + 1)
          << r.id << root_->log();
    }
  }
}

TEST_F(Access, ExtensionsAndApprovedUrls) {
  // http-allext and http-allurl pass everything; CONNECT never passes as
  // an http request; https needs nothing.
  request(SCHEME_HTTP, HTTP_GET, "http://198.51.100.10:8080/ok/setup.exe", ".exe");
  EXPECT_EQ(check({"http-allext", "http-allurl"}), 1);
  EXPECT_EQ(check({"http-allurl"}), 0);
  EXPECT_EQ(count("216 access denied for 192.0.2.10 to www.example.test: file type not allowed"), 1u);
  exts({".html", ".EXE"});
  EXPECT_EQ(check({"http-allurl"}), 1);
  // Without http-allurl and without httpurls: refused, numbered.
  EXPECT_EQ(check({"http-allext"}), 0);
  EXPECT_EQ(count("216 access denied for 192.0.2.10 to www.example.test: approved URL file missing ("), 1u)
      << root_->log();
  root_->write(HTTPURLS_PATH, "http://198.51.100.10:8080/exact\nHTTP://198.51.100.10:8080/OK/*\n");
  EXPECT_EQ(check({"http-allext"}), 1);
  request(SCHEME_HTTP, HTTP_GET, "http://198.51.100.10:8080/no/a");
  EXPECT_EQ(check({"http-allext"}), 0);
  EXPECT_EQ(count(": requested URL not in approved list"), 1u);
  request(SCHEME_HTTP, HTTP_GET, "http://198.51.100.10:8080/exact");
  EXPECT_EQ(check({"http-allext"}), 1);
  request(SCHEME_HTTP, HTTP_GET, "http://198.51.100.10:8080/exact/more");
  EXPECT_EQ(check({"http-allext"}), 0);
  // A URL without extension needs an empty httpexts line.
  request(SCHEME_HTTP, HTTP_GET, "http://198.51.100.10:8080/ok/dir", "");
  EXPECT_EQ(ExtensionAllowed(tc_.get()), 0);
  exts({".html", ""});
  EXPECT_EQ(ExtensionAllowed(tc_.get()), 1);
  exts({});
  EXPECT_EQ(ExtensionAllowed(tc_.get()), 0);

  request(SCHEME_HTTPS, HTTP_CONNECT, "www.example.test:443");
  EXPECT_EQ(check({}), 1);
  request(SCHEME_HTTP, HTTP_CONNECT, "www.example.test:443");
  EXPECT_EQ(check({"http-allext", "http-allurl"}), 0);
  request(SCHEME_GOPHER, HTTP_GET, "gopher://www.example.test/");
  EXPECT_EQ(check({"http-allext", "http-allurl"}), 0);
}

TEST_F(Access, RatingsRefuseUnknownUserTypesAndMissingAddresses) {
  request(SCHEME_HTTP, HTTP_GET, "http://www.example.test/page.html", ".html");
  EXPECT_EQ(check({"http-rating.kids", "http-allext", "http-allurl"}), ACCESS_RATING);
  EXPECT_EQ(count("216 access denied for 192.0.2.10 to www.example.test: user type 'kids' failed ratings check ()"),
            1u)
      << root_->log();
  EXPECT_STREQ(tc_->stats.end_msg, "Denied due to ratings check");
  EXPECT_EQ(check({"http-rating", "http-allext", "http-allurl"}), ACCESS_RATING);
  EXPECT_EQ(count("user type 'default' failed ratings check"), 1u);
  destination("0.0.0.0", 80, nullptr);
  EXPECT_EQ(check({"http-rating.kids", "http-allext", "http-allurl"}), ACCESS_RATING);
  EXPECT_EQ(count("216 access denied for 192.0.2.10 to www.example.test: could not get IP address for ratings check"),
            1u);
  EXPECT_STREQ(tc_->stats.end_msg, "Denied - could not perform ratings check");
}

TEST_F(Access, CanonicalUrls) {
  struct Row {
    const char* id;
    int https;
    int relative;
    const char* url;
    const char* dotted;
    int port;
    const char* name;
    const char* canonical;
    const char* url_after;
  } rows[] = {
      {"absolute", 0, 0, "http://www.example.test/a/b.html?q", "198.51.100.10", 80, "www.example.test",
       "http://198.51.100.10/a/b.html?q", "http://www.example.test/a/b.html?q"},
      {"absolute-port", 0, 0, "http://www.example.test:8080/a", "198.51.100.10", 8080, "www.example.test",
       "http://198.51.100.10:8080/a", "http://www.example.test:8080/a"},
      {"absolute-no-path", 0, 0, "http://www.example.test", "198.51.100.10", 80, "www.example.test",
       "http://198.51.100.10", "http://www.example.test"},
      {"relative-named", 0, 1, "/x/y.gif", "198.51.100.10", 80, "www.example.test", "http://198.51.100.10/x/y.gif",
       "http://www.example.test/x/y.gif"},
      {"relative-unnamed", 0, 1, "/x", "198.51.100.10", 81, nullptr, "http://198.51.100.10:81/x",
       "http://198.51.100.10:81/x"},
      {"https-named", 1, 0, "whatever", "198.51.100.10", 443, "www.example.test", "https://198.51.100.10/",
       "https://www.example.test/"},
      {"https-unnamed", 1, 0, "whatever", "198.51.100.10", 443, nullptr, "https://198.51.100.10/",
       "https://198.51.100.10/"},
  };
  for (const Row& r : rows) {
    request(r.https ? SCHEME_HTTPS : SCHEME_HTTP, HTTP_GET, r.url);
    tc_->https = r.https;
    tc_->relative_url = r.relative;
    destination(r.dotted, r.port, r.name);
    char out[HTTP_TEXT_MAX + 64];
    BuildCanonicalUrl(tc_.get(), out, sizeof out, &info_);
    EXPECT_STREQ(out, r.canonical) << r.id;
    EXPECT_STREQ(tc_->url, r.url_after) << r.id;
  }
}

}  // namespace
}  // namespace ostrel
