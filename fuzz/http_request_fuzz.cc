// The HTTP proxy's request parser: each input is fed whole and again in
// splits chosen by its first bytes, and both must end the same; a parsed
// request is rebuilt for the server, or for an outside proxy when the first
// byte's top bit is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"

#include "proxies/http/http.h"

namespace {

ostrel::TC g_whole, g_split;

std::string outcome(const ostrel::TC& tc, int rc, int length) {
  std::string s = std::to_string(rc);
  if (rc != 0) return s;
  s += "|" + std::to_string(length) + "|" + tc.method + "|" + tc.scheme + "|" + tc.host + "|" +
       std::to_string(tc.port) + "|" + tc.path + "|" + tc.extension + "|" + tc.user + "|" + tc.password + "|" +
       tc.url + "|" + std::string(tc.request_rest, tc.rest_length) + "|" +
       std::string(tc.request, tc.request_received);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::private_root();
  if (size < 2) return 0;
  const uint8_t* splits = data;
  size_t nsplits = data[0] % 8 + 1;
  if (size <= nsplits) return 0;
  const char* text = reinterpret_cast<const char*>(data + nsplits);
  size_t n = size - nsplits;
  if (n > ostrel::HTTP_REQUEST_MAX) n = ostrel::HTTP_REQUEST_MAX;

  memset(&g_whole, 0, sizeof g_whole);
  int length = static_cast<int>(n);
  int rc = ostrel::ParseRequest(&g_whole, text, &length);
  std::string whole = outcome(g_whole, rc, length);

  // The same bytes arriving in pieces, in the request buffer as reads
  // would leave them.
  memset(&g_split, 0, sizeof g_split);
  size_t have = 0;
  int rc2 = ostrel::HTTP_NEED_MORE;
  int length2 = 0;
  for (size_t i = 0; rc2 == ostrel::HTTP_NEED_MORE && have < n; ++i) {
    size_t step = i < nsplits ? splits[i] % 64 + 1 : n - have;
    if (step > n - have) step = n - have;
    memcpy(g_split.request + have, text + have, step);
    have += step;
    length2 = static_cast<int>(have);
    rc2 = ostrel::ParseRequest(&g_split, g_split.request, &length2);
  }
  if (rc == ostrel::HTTP_NEED_MORE || rc2 == ostrel::HTTP_NEED_MORE) {
    if (rc != rc2) abort();
    return 0;
  }
  if (outcome(g_split, rc2, length2) != whole) abort();
  if (rc == 0) {
    // The path that was checked and goes on is canonical: a second pass
    // (what a server decoding it once would see) changes nothing.
    std::string path = std::string(g_whole.path) + g_whole.extension;
    path = path.substr(0, path.find('#'));  // the part a server resolves
    bool dot_dot = false;
    size_t n2 = ostrel::CanonicalPath(path.data(), path.size(), &dot_dot);
    if (n2 != path.size() || dot_dot) abort();
    // The first byte's top bit sends the request through an outside proxy,
    // which takes the full URL.
    g_whole.via_proxy = (data[0] & 0x80) != 0;
    if (ostrel::BuildServerRequest(&g_whole, g_whole.rest_length) == 0) {
      if (g_whole.request_length < 0 || g_whole.request_length >= ostrel::HTTP_REQUEST_BUFFER) abort();
      char* line = ostrel::FindHeader(g_whole.request, "proxy-authorization");
      if (line) {
        int to_end = static_cast<int>(g_whole.request + g_whole.request_length - line) + 1;
        ostrel::RemoveHeaderLine(line, to_end);
      }
    }
  }
  return 0;
}
