// The HTTP proxy's scan of a server's answer: each input is fed in the
// largest pieces the buffer takes and again in splits chosen by its first
// bytes; both must pass the same bytes to the client and end in the same
// state, and no piece may overrun the record's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"

#include "proxies/http/http.h"

namespace {

ostrel::TC g_tc;

// Feeds the text and returns what went to the client, with the state and
// the bytes still held after it; "stuck" when a line outgrew the buffer.
std::string run(const char* text, size_t n, const uint8_t* splits, size_t nsplits) {
  memset(&g_tc, 0, sizeof g_tc);
  g_tc.state = 3;
  g_tc.method_index = ostrel::HTTP_GET;
  std::string sent;
  size_t have = 0;
  for (size_t i = 0; have < n; ++i) {
    size_t room = static_cast<size_t>(ostrel::HTTP_IO_BUFFER - g_tc.held);
    if (room == 0) return "stuck";
    size_t step = splits && i < nsplits ? splits[i] % 97 + 1 : n - have;
    if (step > n - have) step = n - have;
    if (step > room) step = room;
    memcpy(g_tc.s2c + g_tc.held, text + have, step);
    g_tc.held += static_cast<int>(step);
    have += step;
    int out = -1;
    int rc = ostrel::ScanResponse(&g_tc, &out);
    if (g_tc.held < 0 || g_tc.held > ostrel::HTTP_IO_BUFFER) abort();
    if (out < 0 || out > static_cast<int>(sizeof g_tc.client_out)) abort();
    if (rc == ostrel::SCAN_BLOCK) return sent + "|blocked";
    if (rc == ostrel::SCAN_SEND) sent.append(g_tc.client_out, static_cast<size_t>(out));
    else if (out != 0) abort();
  }
  return sent + "|" + std::to_string(g_tc.state) + "|" + std::string(g_tc.s2c, static_cast<size_t>(g_tc.held)) + "|" +
         g_tc.status_text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    ostrel_fuzz::private_root();
    if (ostrel::HttpConfigInit() != 0) abort();
    ready = true;
  }
  if (size < 2) return 0;
  size_t nsplits = data[0] % 8 + 1;
  if (size <= nsplits) return 0;
  const char* text = reinterpret_cast<const char*>(data + nsplits);
  size_t n = size - nsplits;
  std::string whole = run(text, n, nullptr, 0);
  std::string split = run(text, n, data, nsplits);
  if (whole != "stuck" && split != "stuck" && whole != split) abort();
  return 0;
}
