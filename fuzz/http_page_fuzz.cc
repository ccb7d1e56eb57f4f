// The HTTP proxy's page template: a page (the input after its first byte)
// is expanded with connection texts taken from the input's start. The
// expansion must send all of it, leave text without markers unchanged, and
// never let a connection text put a raw '<' into the page. The page goes to
// one socket pair made for the run, whose other end one thread reads.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_root.h"

#include "lib/daemon/resolver.h"
#include "proxies/http/http.h"

namespace {

ostrel::TC g_tc;

int fixed_byname(const char*, ostrel::NETDB_HOST* host, int* error) {
  memset(host, 0, sizeof *host);
  snprintf(host->name, sizeof host->name, "%s", "fw.lab.example");
  *error = 0;
  return 1;
}

// The client's end of the connection: what the page sends to pair[0] is
// read from pair[1] and collected in out.
struct Client {
  int pair[2];
  std::mutex lock;
  std::condition_variable grew;
  std::string out;
};

Client* client() {
  static Client* c = [] {
    auto* c = new Client;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, c->pair) != 0) abort();
    std::thread([c] {
      static char buffer[65536];
      for (ssize_t n; (n = read(c->pair[1], buffer, sizeof buffer)) > 0;) {
        std::lock_guard<std::mutex> g(c->lock);
        c->out.append(buffer, static_cast<size_t>(n));
        c->grew.notify_all();
      }
    }).detach();
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  static const ostrel::NETDB_OPS ops = {fixed_byname, nullptr};
  if (!ready) {
    ostrel_fuzz::private_root();
    ostrel::netdb_set_ops(&ops);
    ready = true;
  }
  if (size < 1 || size > 8193) return 0;
  // The connection's texts: the first size[0] % 64 bytes of the page.
  size_t n_text = data[0] % 64;
  const char* page = reinterpret_cast<const char*>(data + 1);
  int length = static_cast<int>(size - 1);
  std::string text(page, n_text < static_cast<size_t>(length) ? n_text : static_cast<size_t>(length));
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  memset(&g_tc, 0, sizeof g_tc);
  snprintf(g_tc.host, sizeof g_tc.host, "%s", text.c_str());
  snprintf(g_tc.path, sizeof g_tc.path, "%s", text.c_str());
  snprintf(g_tc.user_agent, sizeof g_tc.user_agent, "%s", text.c_str());
  // The credential's value is a byte nothing else puts into a page unless
  // the input holds it, so the check below cannot be fooled by a page that
  // spells the line itself.
  snprintf(g_tc.request_rest, sizeof g_tc.request_rest, "Authorization: \x7f\r\n%s\r\n", text.c_str());
  g_tc.port = data[0];

  Client* c = client();
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->out.clear();
  }
  g_tc.client_sock = c->pair[0];
  int sent = ostrel::SendTemplate(&g_tc, c->pair[0], page, length, text.c_str());
  if (sent != length) abort();
  // Everything the page counted as sent arrives before the checks.
  std::string out;
  {
    std::unique_lock<std::mutex> g(c->lock);
    c->grew.wait(g, [&] { return c->out.size() >= g_tc.stats.to_client; });
    if (c->out.size() != g_tc.stats.to_client) abort();
    out.swap(c->out);
  }
  std::string input(page, static_cast<size_t>(length));
  if (input.find("%f:") == std::string::npos && out != input) abort();
  // Every '<' of the output comes from the page itself.
  size_t page_lt = static_cast<size_t>(std::count(input.begin(), input.end(), '<'));
  if (static_cast<size_t>(std::count(out.begin(), out.end(), '<')) > page_lt) abort();
  // The credential line of the request never shows.
  if (out.find('\x7f') != std::string::npos && input.find('\x7f') == std::string::npos) abort();
  return 0;
}
