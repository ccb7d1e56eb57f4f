// The page template and the content types without a network: the template
// writes into one end of a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "lib/daemon/resolver.h"
#include "proxies/http/http.h"
#include "tests/support/ctl_testutil.h"

namespace ostrel {
namespace {

int fw_byname(const char*, NETDB_HOST* host, int* error) {
  memset(host, 0, sizeof *host);
  snprintf(host->name, sizeof host->name, "%s", "fw.site.example.test");
  *error = 0;
  return 1;
}
int no_byname(const char*, NETDB_HOST*, int* error) {
  *error = 11001;
  return 0;
}

struct TcFree {
  void operator()(TC* tc) const { free(tc); }
};

class Template : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>("webwardd");
    tc_.reset(static_cast<TC*>(calloc(1, sizeof(TC))));
    tc_->port = 80;
    snprintf(tc_->host, sizeof tc_->host, "www.example.test");
    snprintf(tc_->path, sizeof tc_->path, "/a<b>");
    snprintf(tc_->extension, sizeof tc_->extension, ".txt");
    snprintf(tc_->url, sizeof tc_->url, "http://www.example.test/a<b>.txt?x=\"1\"&y='2'");
    snprintf(tc_->user_agent, sizeof tc_->user_agent, "agent/1");
    snprintf(tc_->request_rest, sizeof tc_->request_rest,
             "Accept: */*\r\nAuthorization: Basic c2VjcmV0\r\nproxy-authorization: Basic eA==\r\nX-A: <i>\r\n");
    tc_->stats.end_msg = "Forbidden <by rule>";
    NETDB_OPS ops = {fw_byname, nullptr};
    ops_ = ops;
    netdb_set_ops(&ops_);
  }
  void TearDown() override { netdb_set_ops(nullptr); }
  // The expansion of page with the extra text; what reached the socket.
  std::string expand(const std::string& page, const char* extra = nullptr) {
    int pair_[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) != 0) return "<no socket pair>";
    tc_->client_sock = pair_[0];
    std::string out;
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = read(pair_[1], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    });
    int sent = SendTemplate(tc_.get(), pair_[0], page.data(), static_cast<int>(page.size()), extra);
    shutdown(pair_[0], SHUT_WR);
    reader.join();
    close(pair_[0]);
    close(pair_[1]);
    EXPECT_EQ(sent, static_cast<int>(page.size()));
    return out;
  }
  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<TC, TcFree> tc_;
  NETDB_OPS ops_{};
};

TEST_F(Template, MarkersAreReplacedAndConnectionTextsEscaped) {
  char name[256] = "";
  gethostname(name, sizeof name);
  struct Case {
    std::string page, want;
  } cases[] = {
      {"%f:h%%f:P%", "www.example.test"},
      {"%f:p%|%f:e%", "/a&lt;b&gt;|.txt"},
      {"%f:u%", "http://www.example.test/a&lt;b&gt;.txt?x=&quot;1&quot;&amp;y=&#39;2&#39;"},
      {"%f:U% %f:N%", "agent/1 Forbidden &lt;by rule&gt;"},
      {"%f:D% %f:S% %f:H%", "fw.site.example.test example.test " + std::string(name)},
      {"[%f:x%][%f:Z%]", "[&lt;script&gt;][&lt;script&gt;]"},
      // Credential lines never reach a page.
      {"%f:r%", "Accept: */*\r\nX-A: &lt;i&gt;\r\n"},
      // Not markers: sent as they are.
      {"%f:%f:1% 100%f:", "%f:%f:1% 100%f:"},
      {"%f:h", "%f:h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand(c.page, "<script>"), c.want) << c.page;
  }
}

TEST_F(Template, PortShowsWhenNot80AndLookupsFailAsUnknown) {
  tc_->port = 8080;
  EXPECT_EQ(expand("%f:P%"), ":8080");
  NETDB_OPS none = {no_byname, nullptr};
  ops_ = none;
  // Not an IPv4 socket: no address either. A name with fewer than two
  // points is its own domain.
  EXPECT_EQ(expand("%f:A% %f:D% %f:S%"), "unknown unknown unknown");
}

TEST(ContentType, ExtensionsAreFoundInTheirRowsElseHtml) {
  struct Case {
    const char* extension;
    const char* type;
  } cases[] = {
      {"", "text/html"},          {".gif", "image/gif"},           {".eps", "application/postscript"},
      {".jpe", "image/jpeg"},     {".tif", "image/tiff"},          {".htm", "text/html"},
      {".txt", "text/plain"},     {".pac", "application/x-ns-proxy-autoconfig"},
      {".snd", "audio/basic"},    {".xyz", "text/html"},           {".mpe", "video/mpeg"},
  };
  for (const Case& c : cases) EXPECT_STREQ(ContentTypeFor(c.extension), c.type) << c.extension;
}

}  // namespace
}  // namespace ostrel
